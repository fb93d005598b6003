#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "disk_sandbox.h"
#include "sandbox.h"
#include "test_support.h"

namespace qv::test {
namespace {

const std::string kMakeMedia = std::string(QV_BINARY_DIR) + "/tools/make-media/make-media";

// make-media disk inside the sandbox, writing into shared: /dev holds only
// the loop control device, so make-media makes the nodes of the loop devices
// it attaches itself.
SandboxRun makeDisk(const std::string& shared, const std::vector<std::string>& arguments) {
  SandboxOptions o;
  o.sharedDirectory = shared;
  o.readOnlyBinds = {"/usr", "/lib", "/lib64", kMakeMedia};
  return runWithOutput(o, [&] {
    if (::mknod("/dev/loop-control", S_IFCHR | 0600, makedev(10, 237)) != 0) return 120;
    std::vector<const char*> argv = {"make-media", "disk"};
    for (const std::string& a : arguments) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    pid_t child = ::fork();
    if (child == 0) {
      ::execv(kMakeMedia.c_str(), const_cast<char* const*>(argv.data()));
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // The nodes it made and its working directory are gone again.
    // (In /tmp only its own work directories count: the bound program may
    // itself live below /tmp, as in a build tree there.)
    for (const char* left : {"/tmp", "/dev"}) {
      int entries = 0;
      if (DIR* d = ::opendir(left)) {
        while (dirent* e = ::readdir(d))
          entries += e->d_name[0] != '.' &&
                     (std::string(left) != "/tmp" || std::string(e->d_name).rfind("make-media", 0) == 0);
        ::closedir(d);
      }
      std::ofstream("/shared/report", std::ios::app) << left << ' ' << entries << '\n';
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 126;
  });
}

std::string checked(const std::string& command) {
  std::string out;
  EXPECT_EQ(runCommand(command, &out), 0) << command << "\n" << out;
  return out;
}

std::string lastLine(const std::string& text) {
  size_t end = text.size() - (text.empty() || text.back() != '\n' ? 0 : 1);
  size_t start = text.rfind('\n', end - 1);
  return text.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1));
}

TEST(MakeMediaDisk, LargeAndSmallImages) {
  QV_REQUIRE_SANDBOX();
  ASSERT_EQ(::access(kMakeMedia.c_str(), X_OK), 0) << kMakeMedia;
  struct Case {
    const char* size;
    uint64_t bytes;
    const char* partitions;
    const char* root;  // offset of the file system with the directories
  } cases[] = {
      {"200M", 200 << 20,
       "IMG1 : start=           1, size=       65536, type=83, bootable\n"
       "IMG2 : start=       65537, size=      344063, type=83\n",
       "33554944"},
      {"64M", 64 << 20, "IMG1 : start=           1, size=      131071, type=83, bootable\n", "512"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    ImageDirectory shared;
    ::chmod(shared.path().c_str(), 0755);
    SandboxRun run = makeDisk(shared.path(), {"--size", c.size, "-o", "/shared/disk.img"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(lastLine(run.out), "make-media disk: /shared/disk.img is ready (" + std::to_string(c.bytes) + " bytes)");
    // /dev: the sandbox's four character devices and the loop control.
    EXPECT_EQ(run.report, "/tmp 0\n/dev 5\n");

    const std::string image = shared.file("disk.img");
    struct stat st;
    ASSERT_EQ(::stat(image.c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), c.bytes);
    std::string dump = checked("sfdisk --dump '" + image + "'");
    for (size_t at; (at = dump.find(image)) != std::string::npos;) dump.replace(at, image.size(), "IMG");
    EXPECT_EQ(dump.substr(dump.find("IMG1")), c.partitions);

    const std::string root = image + "?offset=" + c.root;
    EXPECT_EQ(runCommand("e2fsck -fn '" + root + "' >/dev/null 2>&1"), 0);
    if (std::string(c.root) != "512") EXPECT_EQ(runCommand("e2fsck -fn '" + image + "?offset=512' >/dev/null 2>&1"), 0);
    std::string listing = checked("debugfs -R 'ls -p /' '" + root + "' 2>/dev/null");
    for (const char* dir : {"/rw/", "/lume/", "/var/"}) EXPECT_NE(listing.find(dir), std::string::npos) << dir;
    EXPECT_NE(checked("debugfs -R 'ls -p /lume' '" + root + "' 2>/dev/null").find("/etc/"), std::string::npos);
    EXPECT_NE(checked("debugfs -R 'ls -p /var' '" + root + "' 2>/dev/null").find("/pdb/"), std::string::npos);
    EXPECT_NE(checked("debugfs -R 'stat /var/pdb' '" + root + "' 2>/dev/null").find("Mode:  0755"), std::string::npos);
  }
}

TEST(MakeMediaDisk, RefusesBadArgumentsAndDevices) {
  QV_REQUIRE_SANDBOX();
  ImageDirectory shared;
  ::chmod(shared.path().c_str(), 0755);
  SandboxRun run = makeDisk(shared.path(), {"--size", "12X", "-o", "/shared/disk.img"});
  EXPECT_EQ(run.status, 2);
  const std::string usage = "make-media disk: --size (a number of bytes) and -o are needed\nUsage: ";
  EXPECT_EQ(run.err.substr(0, usage.size()), usage);
  // A device named as the output is not touched.
  run = makeDisk(shared.path(), {"--size", "64M", "-o", "/dev/loop-control"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "make-media disk: /dev/loop-control is not a regular file\n");
}

}  // namespace
}  // namespace qv::test
