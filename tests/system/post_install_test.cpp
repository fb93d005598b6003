// Programs of the installed system and the post-installation steps, in the
// sandbox: "/flash" is a tmpfs holding the static child probe under the
// names the steps run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "base/process_state.h"
#include "process/post_install.h"
#include "process/program_runner.h"
#include "sandbox.h"
#include "test_support.h"

namespace qv {
namespace {

bool mounted(const std::string& target) {
  std::ifstream in("/proc/self/mounts");
  std::string source, where, rest;
  while (in >> source >> where && std::getline(in, rest))
    if (where == target) return true;
  return false;
}

struct FlashSandbox {
  test::TempDir shared;
  std::string output() const {
    auto bytes = test::readFile(shared.file("child-output"));
    return std::string(bytes.begin(), bytes.end());
  }
  // body runs with the probe installed as /flash/bin/NAME for each name and
  // childOutputDevice on "/shared/child-output".
  int run(const std::vector<std::string>& names, const std::function<int()>& body) {
    test::SandboxOptions o;
    o.flashSize = "16m";
    o.sharedDirectory = shared.path();
    o.readOnlyBinds = {QV_CHILD_PROBE};
    return test::runInSandbox(o, [&] {
      ::mkdir("/flash/bin", 0755);
      auto probe = test::readFile(QV_CHILD_PROBE);
      for (const std::string& name : names) {
        test::writeFile("/flash/bin/" + name, probe);
        ::chmod(("/flash/bin/" + name).c_str(), 0755);
      }
      test::writeText("/shared/child-output", "");
      childOutputDevice = "/shared/child-output";
      return body();
    });
  }
};

TEST(RunProgram, RunsInsideFlashWithItsOwnDescriptors) {
  QV_REQUIRE_SANDBOX();
  FlashSandbox box;
  EXPECT_EQ(box.run({"probe"}, [] {
    // A descriptor of the installer far above the first sixteen must not
    // reach the installed system's program.
    if (::dup2(1, 40) != 40) return 11;
    int status = runProgram("/bin/probe", "a", "b c");
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 10;
  }), 0);
  struct stat st {};
  ASSERT_EQ(stat(box.shared.file("child-output").c_str(), &st), 0);
  std::string file = "file " + std::to_string(st.st_ino);
  // Standard input on /dev/null (1:3), output and error both on the output
  // device, nothing else open, the working directory inside the new root.
  EXPECT_EQ(box.output(), "probe argv /bin/probe|a|b c\nprobe fd0 char 1:3\nprobe fd1 " + file + "\nprobe fd2 " +
                              file + "\nprobe fd3 closed\nprobe cwd /\n");
}

TEST(RunProgram, FourteenArgumentsAndMissingPrograms) {
  QV_REQUIRE_SANDBOX();
  FlashSandbox box;
  EXPECT_EQ(box.run({"probe"}, [] {
    int status = runProgram("/bin/probe", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12", "13", "14");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 10;
    // Resolved inside the new root: the sandbox's own programs are not there.
    status = runProgram("/bin/missing");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 127) return 11;
    status = runProgram(QV_CHILD_PROBE);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 127) return 12;
    return 0;
  }), 0);
  EXPECT_EQ(box.output().substr(0, box.output().find('\n')),
            "probe argv /bin/probe|1|2|3|4|5|6|7|8|9|10|11|12|13|14");
}

TEST(RunProgram, NoRootToChangeTo) {
  QV_REQUIRE_SANDBOX();
  FlashSandbox box;
  EXPECT_EQ(box.run({}, [] {
    ::umount("/flash");
    ::rmdir("/flash");
    int status = runProgram("/bin/probe");
    return WIFEXITED(status) && WEXITSTATUS(status) == 127 ? 0 : 10;
  }), 0);
}

TEST(PostInstall, BootLoaderToolWithoutTheScript) {
  QV_REQUIRE_SANDBOX();
  FlashSandbox box;
  EXPECT_EQ(box.run({"brev", "bash"}, [] {
    ::mkdir("/flash/boot", 0755);
    if (::mount("tmpfs", "/flash/boot", "tmpfs", 0, "size=1m") != 0) return 9;
    test::writeText("/flash/SHOW_LICENSE", "old contents");
    runPostInstall();
    if (mounted("/flash/boot") || mounted("/flash")) return 10;
    return 0;
  }), 0);
  EXPECT_EQ(box.output().substr(0, box.output().find('\n')), "probe argv /bin/brev|brev");
  EXPECT_EQ(box.output().find("/bin/bash"), std::string::npos);
}

TEST(PostInstall, ScriptInsteadOfTheBootLoaderTool) {
  QV_REQUIRE_SANDBOX();
  FlashSandbox box;
  EXPECT_EQ(box.run({"brev", "bash"}, [] {
    ::mkdir("/flash/etc", 0755);
    ::mkdir("/flash/etc/rc.d", 0755);
    test::writeText("/flash/etc/rc.d/rc.postinstall", "");
    runPostInstall();
    return 0;
  }), 0);
  EXPECT_EQ(box.output().substr(0, box.output().find('\n')), "probe argv /bin/bash|-c|/etc/rc.d/rc.postinstall");
  EXPECT_EQ(box.output().find("brev"), std::string::npos);
}

TEST(PostInstall, LicenceMarkerIsEmptyAndPrivate) {
  QV_REQUIRE_SANDBOX();
  for (bool existed : {false, true}) {
    SCOPED_TRACE(existed ? "over an old file" : "new");
    FlashSandbox box;
    EXPECT_EQ(box.run({"brev"}, [existed] {
      if (existed) test::writeText("/flash/SHOW_LICENSE", "old contents");
      // A bind of /flash onto itself: once the steps unmount it, the tmpfs
      // underneath still shows what they wrote.
      if (::mount("/flash", "/flash", nullptr, MS_BIND, nullptr) != 0) return 9;
      ::umask(0);
      runPostInstall();
      struct stat st {};
      if (::stat("/flash/SHOW_LICENSE", &st) != 0) return 10;
      if (st.st_size != 0) return 11;
      if (!existed && (st.st_mode & 07777) != 0600) return 12;
      return 0;
    }), 0);
  }
}

}  // namespace
}  // namespace qv
