// make-media disk inside the sandbox: the image read back by sfdisk, e2fsck
// and debugfs; its output on a file (no terminal); bad invocations, and what
// a failing run leaves (nothing).
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "disk_sandbox.h"
#include "sandbox.h"
#include "test_support.h"

namespace qv::test {
namespace {

const std::string kMakeMedia = std::string(QV_BINARY_DIR) + "/tools/make-media/make-media";

// make-media disk inside the sandbox, writing into shared, its standard
// output a pipe: /dev holds only the loop control device, so make-media
// makes the nodes of the loop devices it attaches itself.
SandboxRun makeDisk(const std::string& shared, const std::vector<std::string>& arguments) {
  SandboxOptions o;
  o.sharedDirectory = shared;
  o.readOnlyBinds = {"/usr", "/lib", "/lib64", kMakeMedia};
  return runWithOutput(o, [&] {
    if (::mknod("/dev/loop-control", S_IFCHR | 0600, makedev(10, 237)) != 0) return 120;
    std::vector<const char*> argv = {"make-media", "disk"};
    for (const std::string& a : arguments) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) return 121;
    std::fflush(nullptr);
    pid_t child = ::fork();
    if (child == 0) {
      ::dup2(pipeEnds[1], 1);
      ::close(pipeEnds[0]);
      ::close(pipeEnds[1]);
      ::execv(kMakeMedia.c_str(), const_cast<char* const*>(argv.data()));
      ::_exit(127);
    }
    ::close(pipeEnds[1]);
    char chunk[4096];
    for (ssize_t n; (n = ::read(pipeEnds[0], chunk, sizeof chunk)) > 0;)
      if (::write(1, chunk, static_cast<size_t>(n)) != n) return 122;
    ::close(pipeEnds[0]);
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

std::vector<std::string> lines(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The shared directory's entries but the sandbox's own files.
std::string leftIn(const ImageDirectory& shared) {
  std::string names;
  if (DIR* d = ::opendir(shared.path().c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != ".." && name != "out" && name != "err" && name != "report")
        names += name + "\n";
    }
    ::closedir(d);
  }
  return names;
}

// Into a pipe every step prints one line and no carriage return or escape
// sequence; the summary ends it.
TEST(MakeMediaDisk, LargeAndSmallImages) {
  QV_REQUIRE_SANDBOX();
  ASSERT_EQ(::access(kMakeMedia.c_str(), X_OK), 0) << kMakeMedia;
  struct Case {
    const char* size;
    uint64_t bytes;
    const char* partitions;
    const char* root;  // offset of the file system with the directories
    std::vector<std::string> output;
  } cases[] = {
      {"200M", 200 << 20,
       "IMG1 : start=           1, size=       65536, type=83, bootable\n"
       "IMG2 : start=       65537, size=      344063, type=83\n",
       "33554944",
       {"Creating partition...", "Formatting data partition 100%", "Formatting boot partition 100%",
        "  partition 1 (boot): sectors 1 to 65536, 32.0 MiB, ext2: ",
        "  partition 2 (data): sectors 65537 to 409599, 168.0 MiB, ext3: ", "  installed: no packages",
        "  post-installation step: not asked for",
        "/shared/disk.img: 209715200 bytes, an installation disk without packages"}},
      {"64M", 64 << 20,
       "IMG1 : start=           1, size=      131071, type=83, bootable\n",
       "512",
       {"Creating partition...", "Formatting disk 100%",
        "  partition 1 (the only one): sectors 1 to 131071, 64.0 MiB, ext3: ", "  installed: no packages",
        "  post-installation step: not asked for",
        "/shared/disk.img: 67108864 bytes, an installation disk without packages"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    ImageDirectory shared;
    ::chmod(shared.path().c_str(), 0755);
    SandboxRun run = makeDisk(shared.path(), {"--size", c.size, "-o", "/shared/disk.img"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out.find_first_of("\r\033"), std::string::npos) << run.out;
    const std::vector<std::string> printed = lines(run.out);
    ASSERT_EQ(printed.size(), c.output.size()) << run.out;
    for (size_t i = 0; i < printed.size(); ++i)
      EXPECT_EQ(printed[i].substr(0, c.output[i].size()), c.output[i]) << run.out;
    // The bytes used and free, by the file system's own count.
    EXPECT_NE(run.out.find(" used, "), std::string::npos);
    // /dev: the sandbox's four character devices and the loop control.
    EXPECT_EQ(run.report, "/tmp 0\n/dev 5\n");
    EXPECT_EQ(leftIn(shared), "disk.img\n") << "no temporary file stays";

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
    // The summary's figures are the file system's own (dumpe2fs counts them).
    std::string blocks;
    ASSERT_EQ(runCommand("dumpe2fs -h '" + root + "' 2>/dev/null | sed -n 's/^Free blocks: *//p'", &blocks), 0);
    const uint64_t freeBytes = std::stoull(blocks) * 4096;
    EXPECT_NE(run.out.find(" and " + std::to_string(freeBytes) + " bytes)"), std::string::npos) << run.out << blocks;
  }
}

// The smallest disk the help names is made and checks clean; --quiet prints
// nothing when all goes well.
TEST(MakeMediaDisk, SmallestImageQuietly) {
  QV_REQUIRE_SANDBOX();
  ImageDirectory shared;
  ::chmod(shared.path().c_str(), 0755);
  SandboxRun run = makeDisk(shared.path(), {"--size", "66048", "--quiet", "-o", "/shared/disk.img"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(runCommand("e2fsck -fn '" + shared.file("disk.img") + "?offset=512' >/dev/null 2>&1"), 0);
}

// Every bad invocation: its first line, "Try 'make-media disk --help'." for
// bad usage (status 2), and nothing made.
TEST(MakeMediaDisk, BadInvocationsMakeNothing) {
  QV_REQUIRE_SANDBOX();
  ImageDirectory shared;
  ::chmod(shared.path().c_str(), 0755);
  const std::string prefix = "make-media: disk: ";
  const std::vector<std::string> out = {"-o", "/shared/disk.img"};
  const std::string form = "give bytes, or a whole number with K, M, G or T (binary multiples): 64M, 1G";
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string first;
  } cases[] = {
      {{"-o", "/shared/disk.img"}, 2, prefix + "missing --size SIZE"},
      {{"--size", "64M"}, 2, prefix + "missing -o IMAGE"},
      {{"--size", "12X", "-o", "/shared/disk.img"}, 2, prefix + "--size '12X': unknown unit 'X'; " + form},
      {{"--size", "1.5G", "-o", "/shared/disk.img"}, 2, prefix + "--size '1.5G' is not a size: " + form},
      {{"--size", "-5M", "-o", "/shared/disk.img"}, 2, prefix + "--size '-5M' is not a size: " + form},
      {{"--size", "100000001", "-o", "/shared/disk.img"}, 2,
       prefix + "--size 100000001 is not whole 512-byte sectors; --size 100000256 is"},
      {{"--size", "64K", "-o", "/shared/disk.img"}, 2,
       prefix + "--size 64K is too small: the smallest disk image is 66048 bytes (--size 66048), a partition "
                "of 16 blocks of 4096 bytes after the first sector"},
      {{"--size", "3T", "-o", "/shared/disk.img"}, 2,
       prefix + "--size 3T is too large: the partition table's 32-bit sector numbers reach 2199023255040 bytes "
                "(--size 2199023255040)"},
      {{"--size", "99999999999999999999", "-o", "/shared/disk.img"}, 2,
       prefix + "--size '99999999999999999999' is too large: a size has at most 64 bits"},
      // The package list ends at the next option, so -o keeps its value and
      // a file after it is an operand.
      {{"--size", "64M", "--package", "/shared/a.lpk", "-o", "/shared/disk.img", "/shared/b.lpk"}, 2,
       prefix + "unexpected argument '/shared/b.lpk' (package files follow --package, before the next option)"},
      {{"--size", "64M", "--package", "-o", "/shared/disk.img"}, 2, prefix + "option '--package' needs at least one FILE"},
      {{"--size", "64M", "--post-install", "-o", "/shared/disk.img"}, 2,
       prefix + "--post-install without --package: no installed system has a step to run"},
      {{"--size", "64M", "--size", "65M", "-o", "/shared/disk.img"}, 2, prefix + "option '--size' given twice"},
      {{"--size", "64M", "--fast", "-o", "/shared/disk.img"}, 2, prefix + "unknown option '--fast'"},
      {{"--size", "64M", "--package", "/shared/none.lpk", "-o", "/shared/disk.img"}, 1,
       prefix + "/shared/none.lpk: No such file or directory"},
      {{"--size", "64M", "--package", "/shared", "-o", "/shared/disk.img"}, 1,
       prefix + "/shared is not a regular file (give package files)"},
      {{"--size", "64M", "-o", "/dev/loop-control"}, 1, prefix + "/dev/loop-control exists and is not a regular file"},
      {{"--size", "64M", "-o", "/shared/no/disk.img"}, 1, prefix + "/shared/no/disk.img: No such file or directory"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.arguments) shown += " " + a;
    SCOPED_TRACE(shown);
    SandboxRun run = makeDisk(shared.path(), c.arguments);
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    EXPECT_EQ(run.err.substr(0, run.err.find('\n')), c.first);
    if (c.status == 2) EXPECT_NE(run.err.find("\nTry 'make-media disk --help'.\n"), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(leftIn(shared), "");
    EXPECT_EQ(run.report, "/tmp 0\n/dev 5\n");
  }
}

}  // namespace
}  // namespace qv::test
