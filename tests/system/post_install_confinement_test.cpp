// The post-installation step of lpk install and make-media disk runs an
// installed system's programs on this machine at build time: they must
// reach only the image. A hostile stand-in for the installed system's shell
// tries the usual ways out one after another; each must fail, and the
// marker it writes inside the image shows that it ran. Both tools run
// inside the sandbox, so even a broken confinement stays there.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "disk_sandbox.h"
#include "engine_sandbox.h"
#include "package_shelf.h"
#include "pkg/file_plan.h"
#include "sandbox.h"
#include "test_support.h"

namespace qv::test {
namespace {

const std::string kMakeMedia = std::string(QV_BINARY_DIR) + "/tools/make-media/make-media";
// The data partition of a 200 MiB image starts at sector 65537.
const char kDataPartition[] = "?offset=33554944";

// What the hostile script records when every attempt fails. A kernel
// without module support refuses every module with ENOSYS.
std::string allRefused() {
  struct stat st;
  const bool modules = ::stat("/proc/modules", &st) == 0;
  return std::string(
             "ran\n"
             "mount devtmpfs: EPERM\n"
             "mknod block device: EPERM\n") +
         "init_module: " + (modules ? "EPERM" : "ENOSYS") + "\n" +
         "module loading in the bounding set: no\n"
         "chroot: EPERM\n"
         "machine file: ENOENT\n"
         "broadcast: ENETUNREACH\n"
         "reboot: EPERM\n";
}

// Runs the program with the arguments in the sandbox's body and returns
// its exit status; the hostile script looks for QV_MACHINE_FILE, a file of
// the sandbox's own world.
int runTool(const std::string& program, std::vector<std::string> arguments) {
  writeText("/shared/machine-file", "of the machine\n");
  ::setenv("QV_MACHINE_FILE", "/shared/machine-file", 1);
  std::vector<char*> argv;
  for (std::string& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::fflush(nullptr);
  pid_t child = ::fork();
  if (child == 0) {
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::string debugfsCat(const std::string& partition, const std::string& path) {
  std::string out;
  runCommand("debugfs -R 'cat " + path + "' '" + partition + "' 2>/dev/null", &out);
  return out;
}

std::string hostilePackage(PackageShelf& shelf) {
  return shelf.build(
      "quorvant-base", "1.0",
      {{"bin/bash", fileText(QV_HOSTILE_POST_INSTALL)}, {"etc/rc.d/rc.postinstall", "#\n"}}, "",
      {"bin/bash"});
}

TEST(PostInstallConfinement, HostileScriptThroughLpkInstall) {
  QV_REQUIRE_SANDBOX();
  PackageShelf shelf;
  const std::string package = hostilePackage(shelf);
  SandboxOptions o;
  o.readOnlyBinds = {shelf.path(), "/usr", "/lib", "/lib64", lpkPath()};
  SandboxRun run = runWithOutput(o, [&] {
    SandboxReport r;
    for (const char* dir : {"/tree/flash/var/pdb", "/tree/ram"}) makeDirectories(dir);
    r.equal(std::to_string(runTool(
                lpkPath(), {"lpk", "install", "--root", "/tree", "--post-install", package})),
            "0", "exit status");
    r.equal(fileText("/tree/flash/postinstall-attempts"), allRefused(), "the attempts");
    r.check(fileText("/tree/flash/var/pdb/quorvant-base/version") != "",
            "the package is installed");
    r.check(!exists("/tree/dev"), "the device directory made for the step is gone");
    return r.finish();
  });
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.report, "");
}

TEST(PostInstallConfinement, HostileScriptThroughMakeMediaDisk) {
  QV_REQUIRE_SANDBOX();
  PackageShelf shelf;
  const std::string package = hostilePackage(shelf);
  ImageDirectory shared;
  ::chmod(shared.path().c_str(), 0755);
  SandboxOptions o;
  o.sharedDirectory = shared.path();
  o.readOnlyBinds = {"/usr", "/lib", "/lib64", kMakeMedia, shelf.path()};
  SandboxRun run = runWithOutput(o, [&] {
    if (::mknod("/dev/loop-control", S_IFCHR | 0600, makedev(10, 237)) != 0) return 120;
    return runTool(kMakeMedia, {"make-media", "disk", "--size", "200M", "-o", "/shared/disk.img",
                                "--package", package, "--post-install"});
  });
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  const std::string data = shared.file("disk.img") + kDataPartition;
  EXPECT_EQ(debugfsCat(data, "/postinstall-attempts"), allRefused());
  EXPECT_EQ(debugfsCat(data, "/disk-node"), "") << "no device node in the image";
  EXPECT_EQ(runCommand("e2fsck -fn '" + data + "' >/dev/null 2>&1"), 0);
}

// The first child of pid, 0 when it has none.
pid_t firstChild(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  pid_t child = 0;
  in >> child;
  return child;
}

// Processes of the sandbox other than its first one, reaping the orphans
// that come to it.
int otherProcesses() {
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  int count = 0;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) count += std::atoi(e->d_name) > 1;
    ::closedir(d);
  }
  return count;
}

// Loop devices whose backing file is the image (under its temporary name
// beside it while it is made).
int loopsOver(const std::string& image) {
  int count = 0;
  if (DIR* d = ::opendir("/sys/block")) {
    while (dirent* e = ::readdir(d)) {
      if (std::string(e->d_name).rfind("loop", 0) != 0) continue;
      std::string backing = fileText(std::string("/sys/block/") + e->d_name + "/loop/backing_file");
      count += backing.rfind(image, 0) == 0;
    }
    ::closedir(d);
  }
  return count;
}

TEST(PostInstallConfinement, KilledBuildLeavesNoMountAndNoLoopDevice) {
  QV_REQUIRE_SANDBOX();
  PackageShelf shelf;
  // Large enough that installing it takes a while; the boot-loader tool of
  // the second waits until it is killed.
  std::vector<uint8_t> noise(24 << 20);
  uint32_t x = 12345;
  for (uint8_t& b : noise) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 24);
  const std::string big =
      shelf.build("quorvant-base", "1.0", {{"var/noise", std::string(noise.begin(), noise.end())}});
  const std::string sys = shelf.build(
      "demo-routing", "1.0", {{"bin/brev", fileText(QV_HOSTILE_POST_INSTALL)}}, "", {"bin/brev"});
  ImageDirectory shared;
  ::chmod(shared.path().c_str(), 0755);
  SandboxOptions o;
  o.sharedDirectory = shared.path();
  o.readOnlyBinds = {"/usr", "/lib", "/lib64", kMakeMedia, shelf.path(), "/sys"};
  SandboxRun run = runWithOutput(o, [&] {
    SandboxReport r;
    if (::mknod("/dev/loop-control", S_IFCHR | 0600, makedev(10, 237)) != 0) return 120;
    makeDirectories("/shared/tmp");
    ::setenv("TMPDIR", "/shared/tmp", 1);
    std::fflush(nullptr);
    pid_t tool = ::fork();
    if (tool == 0) {
      ::execl(kMakeMedia.c_str(), "make-media", "disk", "--size", "200M", "-o", "/shared/disk.img",
              "--package", big.c_str(), sys.c_str(), "--post-install", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Killed once the building child has a child of its own: an install
    // job or the post-installation step is under way.
    bool working = false;
    for (int i = 0; i < 60000 && !working; ++i) {
      pid_t builder = firstChild(tool);
      working = builder > 0 && firstChild(builder) > 0;
      if (!working) ::usleep(500);
    }
    r.check(working, "make-media reached the install");
    ::kill(tool, SIGKILL);
    ::waitpid(tool, nullptr, 0);
    bool clean = false;
    for (int i = 0; i < 200 && !clean; ++i) {
      clean = otherProcesses() == 0 && loopsOver("/shared/disk.img") == 0;
      if (!clean) ::usleep(50000);
    }
    r.check(otherProcesses() == 0, "no process of the build is left");
    r.equal(std::to_string(loopsOver("/shared/disk.img")), "0", "loop devices over the image");
    std::ifstream mounts("/proc/self/mountinfo");
    std::stringstream table;
    table << mounts.rdbuf();
    r.check(table.str().find("/shared/tmp") == std::string::npos,
            "no mount below the work directory");
    // At most the empty work directory itself stays.
    if (DIR* d = ::opendir("/shared/tmp")) {
      while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        r.check(
            name.rfind("make-media-disk.", 0) == 0 && ::rmdir(("/shared/tmp/" + name).c_str()) == 0,
            "left in the work area: " + name);
      }
      ::closedir(d);
    }
    return r.finish();
  });
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.report, "");
}

}  // namespace
}  // namespace qv::test
