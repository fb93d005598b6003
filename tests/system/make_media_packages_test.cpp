// make-media disk with packages, inside the sandbox: the packages end up in
// the image's data partition as an installation leaves them, read back with
// debugfs and checked with e2fsck, tools nobody here wrote.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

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

TEST(MakeMediaDiskPackages, InstalledIntoTheImageWithThePostInstallationStep) {
  QV_REQUIRE_SANDBOX();
  PackageShelf shelf;
  const std::string base = shelf.build("base", "1.0", {{"etc/base.conf", "base\n"}});
  const std::string sys = shelf.build("sys", "1.0", {{"bin/brev", fileText(QV_CHILD_PROBE)}},
                                      "--depends base --keep-image", {"bin/brev"});
  const std::string alien = shelf.build("alien", "1.0", {{"bin/alien", "a\n"}}, "--arch mips");
  struct Case {
    const char* what;
    std::vector<std::string> packages;
    bool postInstall;
    int status;
    std::string err;
  } cases[] = {
      {"packages and the post-installation step", {base, sys}, true, 0, ""},
      {"a package that is not installed",
       {alien, base},
       false,
       1,
       "make-media disk: " + alien + " was not installed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ImageDirectory shared;
    ::chmod(shared.path().c_str(), 0755);
    std::vector<std::string> arguments = {"--size", "200M", "-o", "/shared/disk.img", "--package"};
    arguments.insert(arguments.end(), c.packages.begin(), c.packages.end());
    if (c.postInstall) arguments.push_back("--post-install");
    SandboxRun run = makeMediaDisk(shared.path(), shelf, arguments);
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    EXPECT_EQ(run.err, c.err);
    const std::string data = shared.file("disk.img") + kDataPartition;
    EXPECT_EQ(runCommand("e2fsck -fn '" + data + "' >/dev/null 2>&1"), 0);
    EXPECT_EQ(debugfsCat(data, "/etc/base.conf"), "base\n");
    EXPECT_EQ(debugfsCat(data, "/var/pdb/base/version"), "16803328 1000\n");
    EXPECT_EQ(debugfsCat(data, "/image"), "") << "no copy of a stream is left";
    if (c.postInstall) {
      EXPECT_EQ(debugfsCat(data, "/var/pdb/sys/image"), fileText(sys));
      EXPECT_EQ(debugfsCat(data, "/probe.log").substr(0, 26), "probe argv /bin/brev|brev\n");
    } else {
      EXPECT_EQ(debugfsCat(data, "/bin/alien"), "");
      EXPECT_EQ(debugfsCat(data, "/probe.log"), "");
    }
  }
}

}  // namespace
}  // namespace qv::test
