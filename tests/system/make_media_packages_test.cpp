// make-media disk with packages, inside the sandbox: the packages end up in
// the image's data partition as an installation leaves them, read back with
// debugfs and checked with e2fsck, tools nobody here wrote.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include "disk_sandbox.h"
#include "engine_sandbox.h"
#include "package_shelf.h"
#include "sandbox.h"
#include "test_support.h"

namespace qv::test {
namespace {

const std::string kMakeMedia = std::string(QV_BINARY_DIR) + "/tools/make-media/make-media";
// The data partition of a 200 MiB image starts at sector 65537.
const char kDataPartition[] = "?offset=33554944";

SandboxRun makeMediaDisk(const std::string& shared, const PackageShelf& shelf,
                         const std::vector<std::string>& arguments) {
  SandboxOptions o;
  o.sharedDirectory = shared;
  o.readOnlyBinds = {"/usr", "/lib", "/lib64", kMakeMedia, shelf.path()};
  return runWithOutput(o, [&] {
    if (::mknod("/dev/loop-control", S_IFCHR | 0600, makedev(10, 237)) != 0) return 120;
    std::vector<const char*> argv = {"make-media", "disk"};
    for (const std::string& a : arguments) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    std::fflush(nullptr);
    pid_t child = ::fork();
    if (child == 0) {
      ::execv(kMakeMedia.c_str(), const_cast<char* const*>(argv.data()));
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 126;
  });
}

std::string debugfsCat(const std::string& partition, const std::string& path) {
  std::string out;
  runCommand("debugfs -R 'cat " + path + "' '" + partition + "' 2>/dev/null", &out);
  return out;
}

// The image's entries in the shared directory, but the sandbox's own files.
std::string leftIn(const ImageDirectory& shared) {
  std::string names;
  runCommand("ls -A '" + shared.path() + "' | grep -v -x -e out -e err -e report", &names);
  return names;
}

TEST(MakeMediaDiskPackages, InstalledIntoTheImageWithThePostInstallationStep) {
  QV_REQUIRE_SANDBOX();
  PackageShelf shelf;
  const std::string base = shelf.build("base", "1.0", {{"etc/base.conf", "base\n"}});
  const std::string sys = shelf.build("sys", "1.0", {{"bin/brev", fileText(QV_CHILD_PROBE)}},
                                      "--depends base --keep-image", {"bin/brev"});
  ImageDirectory shared;
  ::chmod(shared.path().c_str(), 0755);
  SandboxRun run = makeMediaDisk(shared.path(), shelf,
                                 {"--size", "200M", "--package", base, sys, "-o", "/shared/disk.img", "--post-install"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.err, "");
  const std::string data = shared.file("disk.img") + kDataPartition;
  EXPECT_EQ(runCommand("e2fsck -fn '" + data + "' >/dev/null 2>&1"), 0);
  EXPECT_EQ(debugfsCat(data, "/etc/base.conf"), "base\n");
  EXPECT_EQ(debugfsCat(data, "/var/pdb/base/version"), "16803328 1000\n");
  EXPECT_EQ(debugfsCat(data, "/image"), "") << "no copy of a stream is left";
  EXPECT_EQ(debugfsCat(data, "/var/pdb/sys/image"), fileText(sys));
  EXPECT_EQ(debugfsCat(data, "/probe.log").substr(0, 26), "probe argv /bin/brev|brev\n");
  // Not a terminal: lines, one a step, no carriage return or escape
  // sequence; the summary names the packages with their versions.
  EXPECT_EQ(run.out.find_first_of("\r\033"), std::string::npos) << run.out;
  for (const std::string& line :
       {"\ninstalling base-1.0\n", "\ninstalling sys-1.0\n", "\n  installed: base-1.0, sys-1.0\n",
        "\n  post-installation step: ran\n",
        "\n/shared/disk.img: 209715200 bytes, an installation disk with 2 package files installed\n"})
    EXPECT_NE(run.out.find(line), std::string::npos) << line << run.out;
  std::istringstream in(run.out);
  std::set<std::string> seen;
  for (std::string line; std::getline(in, line);) EXPECT_TRUE(seen.insert(line).second) << "twice: " << line;
  EXPECT_EQ(leftIn(shared), "disk.img\n");
}

// A run that fails leaves no image, and an image that was there before
// stays as it was.
TEST(MakeMediaDiskPackages, AFailedRunLeavesNoImage) {
  QV_REQUIRE_SANDBOX();
  PackageShelf shelf;
  const std::string base = shelf.build("base", "1.0", {{"etc/base.conf", "base\n"}});
  const std::string alien = shelf.build("alien", "1.0", {{"bin/alien", "a\n"}}, "--arch mips");
  for (bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "over an image made before" : "a new image");
    ImageDirectory shared;
    ::chmod(shared.path().c_str(), 0755);
    if (existing) writeText(shared.file("disk.img"), "made before");
    SandboxRun run = makeMediaDisk(shared.path(), shelf,
                                   {"--size", "200M", "-o", "/shared/disk.img", "--package", alien, base, "--post-install"});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_EQ(run.err, "make-media: disk: " + alien + " was not installed\nmake-media: disk: /shared/disk.img not written\n");
    EXPECT_EQ(run.out.find("post-installation"), std::string::npos) << run.out;
    EXPECT_EQ(leftIn(shared), existing ? "disk.img\n" : "");
    if (existing) EXPECT_EQ(fileText(shared.file("disk.img")), "made before");
  }
}

// The first child of pid, 0 when it has none.
pid_t firstChild(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  pid_t child = 0;
  in >> child;
  return child;
}

// Ctrl-C while the post-installation step runs: the build stops at once
// with 128 + the signal, and no image is left.
TEST(MakeMediaDiskPackages, AnInterruptedRunLeavesNoImage) {
  QV_REQUIRE_SANDBOX();
  PackageShelf shelf;
  // Its boot-loader tool waits for two minutes.
  const std::string sys =
      shelf.build("sys", "1.0", {{"bin/brev", fileText(QV_HOSTILE_POST_INSTALL)}}, "", {"bin/brev"});
  ImageDirectory shared;
  ::chmod(shared.path().c_str(), 0755);
  SandboxOptions o;
  o.sharedDirectory = shared.path();
  o.readOnlyBinds = {"/usr", "/lib", "/lib64", kMakeMedia, shelf.path()};
  SandboxRun run = runWithOutput(o, [&] {
    if (::mknod("/dev/loop-control", S_IFCHR | 0600, makedev(10, 237)) != 0) return 120;
    std::fflush(nullptr);
    const pid_t tool = ::fork();
    if (tool == 0) {
      ::execl(kMakeMedia.c_str(), "make-media", "disk", "--size", "200M", "-o", "/shared/disk.img",
              "--package", sys.c_str(), "--post-install", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // The building child has a child of its own: an install job or the step.
    bool working = false;
    for (int i = 0; i < 60000 && !working; ++i) {
      const pid_t builder = firstChild(tool);
      working = builder > 0 && firstChild(builder) > 0;
      if (!working) ::usleep(500);
    }
    ::kill(tool, SIGINT);
    int status = 0;
    ::waitpid(tool, &status, 0);
    return working && WIFEXITED(status) ? WEXITSTATUS(status) : 126;
  });
  EXPECT_EQ(run.status, 130) << run.out << run.err;
  EXPECT_NE(run.err.find("make-media: disk: stopped by signal 2\nmake-media: disk: /shared/disk.img not written\n"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(leftIn(shared), "");
}

}  // namespace
}  // namespace qv::test
