// Start-up runs here only inside the sandbox, as PID 1 of its own PID
// namespace, so its restart request ends that namespace and never the
// machine. Its kernel mounts go through the test's own list: proc again, and
// tmpfs where the installation image has devtmpfs and sysfs, so the host's
// devices never show inside.
#include "init/start_up.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/process_state.h"
#include "pty_session.h"
#include "sandbox.h"
#include "test_support.h"
#include "ui/console.h"

namespace qv {
namespace {

using test::PtySession;

// What the stand-in flows do; set before the sandbox forks.
struct FlowScript {
  bool staging = false;
  bool network = false;
  bool discover = false;
  bool cdrom = false;
  bool details = false;      // print process ids, the child output device, the mounts
  bool waitInFlow = false;   // the flow waits for a key (an interrupt arrives meanwhile)
};
FlowScript script;

bool mounted(const char* target, const char* type) {
  std::ifstream in("/proc/self/mounts");
  std::string source, where, kind, rest;
  while (in >> source >> where >> kind && std::getline(in, rest))
    if (where == target && kind == type) return true;
  return false;
}

bool report(const char* name, bool result) {
  std::printf("[%s]\n", name);
  if (script.details) {
    std::printf("[pid %d parent %d output %s]\n", static_cast<int>(getpid()), static_cast<int>(getppid()),
                childOutputDevice.c_str());
    std::printf("[mounts %s]\n", mounted("/kernel-dev", "tmpfs") && mounted("/sys", "tmpfs") ? "ok" : "missing");
  }
  if (script.waitInFlow) {
    std::fflush(stdout);
    waitForEnter();
    std::puts("[flow resumed]");
  }
  return result;
}

bool stagingFlow(InstallContext&) { return report("staging", script.staging); }
bool networkFlow(InstallContext&) { return report("network", script.network); }
bool discoverFlow(InstallContext&) { return report("discover", script.discover); }
bool cdromFlow(InstallContext&) { return report("cdrom", script.cdrom); }

const InstallFlows kStandInFlows = {stagingFlow, networkFlow, discoverFlow, cdromFlow};
const KernelMount kSandboxMounts[] = {
    {"proc", "/proc", "proc", false},
    {"tmpfs", "/kernel-dev", "tmpfs", true},
    {"tmpfs", "/sys", "tmpfs", true},
};

struct Scenario {
  std::vector<std::string> argv{"installer"};
  std::optional<std::string> type;  // contents of /TYPE; none: no such file
  bool virtualTerminal = true;      // "/dev/tty0" opens
  bool mayRestart = true;           // false: the restart request is refused
};

void dropRestartCapability() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  syscall(SYS_capget, &header, data);
  data[CAP_SYS_BOOT / 32].effective &= ~(1u << (CAP_SYS_BOOT % 32));
  syscall(SYS_capset, &header, data);
}

int startUpInSandbox(const Scenario& s) {
  // Only the namespace's first process gets past here: the restart request
  // must never be able to reach the machine.
  if (getpid() != 1) return 99;
  if (s.type) test::writeText("/TYPE", *s.type);
  if (s.virtualTerminal) {
    if (symlink("/dev/null", "/dev/tty0") != 0) return 98;
  } else {
    // The terminal becomes the serial port; the inherited streams lead
    // nowhere, so everything seen must have come through "/dev/ttyS0".
    if (symlink(ttyname(0), "/dev/ttyS0") != 0) return 97;
    int null = open("/dev/null", O_RDWR);
    for (int fd = 0; fd <= 2; ++fd) dup2(null, fd);
    close(null);
  }
  if (!s.mayRestart) dropRestartCapability();
  std::vector<char*> argv;
  for (const std::string& a : s.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return runStartUp(static_cast<int>(s.argv.size()), argv.data(), {kSandboxMounts, &kStandInFlows});
}

// Starts the scenario on a pseudo-terminal; the caller talks to it.
std::unique_ptr<PtySession> start(const Scenario& s) {
  test::SandboxOptions options;
  options.flashSize = "1m";
  return std::make_unique<PtySession>([s, options] {
    std::string tty = ttyname(0) ? ttyname(0) : "";
    test::SandboxOptions o = options;
    if (!s.virtualTerminal) o.readOnlyBinds.push_back(tty);
    // Keys typed as Ctrl-C reach the sandbox's processes; only start-up's
    // own handler may act on them.
    signal(SIGINT, SIG_IGN);
    return test::runInSandbox(o, [&s] { return startUpInSandbox(s); });
  });
}

// The namespace's end through the restart request shows as SIGHUP.
constexpr int kRestarted = 128 + SIGHUP;
const std::string kReboot = "\033[?25h\nRebooting...\n";

// Runs to the end, pressing ENTER when asked.
std::pair<int, std::string> runThrough(const Scenario& s) {
  auto session = start(s);
  if (session->waitFor("Press ENTER to reboot\n", 3000)) session->send("\r");
  int status = session->finish();
  return {status, session->output()};
}

TEST(StartUp, DispatchesOnTheInstallationType) {
  QV_REQUIRE_SANDBOX();
  struct Case {
    const char* name;
    std::optional<std::string> type;
    FlowScript flows;
    std::string output;
  };
  const std::string enter = "Press ENTER to reboot\n";
  const std::string internal = "FATAL ERROR: internal error\n" + enter;
  const Case cases[] = {
      {"no /TYPE", std::nullopt, {}, internal},
      {"empty", "", {}, internal},
      {"net", "net", {}, "[network]\n" + enter},
      {"net and a newline", "net\nignored\n", {}, "[network]\n" + enter},
      {"net succeeded", "net\n", {.network = true}, "[network]\n"},
      {"net and a blank", "net ", {}, internal},
      {"cdrom, CR LF", "cdrom\r\n", {}, internal},
      {"80 characters", "net" + std::string(77, ' '), {}, internal},
      {"80 characters of cdrom", std::string(80, 'c'), {}, internal},
      {"cdrom without a drive", "cdrom\n", {}, "Loading drivers\n[discover]\n" + enter},
      // The CD-ROM flow's result is not used: ENTER is always asked for.
      {"cdrom with a drive", "cdrom", {.discover = true, .cdrom = true},
       "Loading drivers\n[discover]\n[cdrom]\n" + enter},
      {"cdrom, flow failed", "cdrom", {.discover = true}, "Loading drivers\n[discover]\n[cdrom]\n" + enter},
      {"other text", "floppy", {}, internal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script = c.flows;
    Scenario s;
    s.type = c.type;
    auto [status, output] = runThrough(s);
    EXPECT_EQ(status, kRestarted);
    EXPECT_EQ(output, c.output + kReboot);
  }
}

TEST(StartUp, StagingRequestedOnlyByTheExactArgument) {
  QV_REQUIRE_SANDBOX();
  struct Case {
    std::vector<std::string> argv;
    bool stagingSucceeds;
    std::string output;
  };
  const std::string enter = "Press ENTER to reboot\n";
  const Case cases[] = {
      {{"installer", "x", "-hdd-install"}, false, "[staging]\n" + enter},
      {{"installer", "-hdd-install"}, true, "[staging]\n"},
      {{"installer", "--hdd-install"}, true, "[network]\n" + enter},
      {{"installer", "-hdd-install=1"}, true, "[network]\n" + enter},
      // The program name itself is not an argument.
      {{"-hdd-install"}, true, "[network]\n" + enter},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv.back());
    script = {.staging = c.stagingSucceeds};
    Scenario s;
    s.argv = c.argv;
    s.type = "net";  // read in every mode, but staging wins
    auto [status, output] = runThrough(s);
    EXPECT_EQ(status, kRestarted);
    EXPECT_EQ(output, c.output + kReboot);
  }
}

TEST(StartUp, WorkerSplitWhenTheNameContainsInit) {
  QV_REQUIRE_SANDBOX();
  const std::pair<const char*, const char*> cases[] = {
      {"/sbin/init", "[pid 2 parent 1 output /dev/tty9]"},
      {"/init", "[pid 2 parent 1 output /dev/tty9]"},
      {"reinitialise", "[pid 2 parent 1 output /dev/tty9]"},
      {"installer", "[pid 1 parent 0 output /dev/tty9]"},
      {"/sbin/INIT", "[pid 1 parent 0 output /dev/tty9]"},
  };
  for (const auto& [name, processes] : cases) {
    SCOPED_TRACE(name);
    script = {.network = true, .details = true};
    Scenario s;
    s.argv = {name};
    s.type = "net";
    auto [status, output] = runThrough(s);
    // The worker's restart request ends the namespace, the waiting parent with it.
    EXPECT_EQ(status, kRestarted);
    EXPECT_EQ(output, std::string("[network]\n") + processes + "\n[mounts ok]\n" + kReboot);
  }
}

TEST(StartUp, SerialPortWhenThereIsNoVirtualTerminal) {
  QV_REQUIRE_SANDBOX();
  script = {.details = true};
  Scenario s;
  s.type = "net";
  s.virtualTerminal = false;
  auto [status, output] = runThrough(s);
  EXPECT_EQ(status, kRestarted);
  EXPECT_EQ(output, "[network]\n[pid 1 parent 0 output /dev/null]\n[mounts ok]\nPress ENTER to reboot\n" + kReboot);
}

TEST(StartUp, InterruptAbortsUntilTheFlowHasReturned) {
  QV_REQUIRE_SANDBOX();
  script = {.waitInFlow = true};
  Scenario s;
  s.type = "net";
  auto session = start(s);
  ASSERT_TRUE(session->waitFor("[network]\n")) << session->output();
  session->send("\003");  // Ctrl-C: SIGINT to the foreground processes
  ASSERT_TRUE(session->waitFor("Press ENTER to reboot\n")) << session->output();
  session->send("\r");
  EXPECT_EQ(session->finish(), kRestarted);
  // The flow never resumes.
  EXPECT_EQ(session->output(), "[network]\n\n\nInstallation aborted\nPress ENTER to reboot\n\033[?25h");
}

TEST(StartUp, InterruptAfterTheFlowReturnedHasNoEffect) {
  QV_REQUIRE_SANDBOX();
  script = {};
  Scenario s;
  s.type = "net";
  auto session = start(s);
  ASSERT_TRUE(session->waitFor("Press ENTER to reboot\n")) << session->output();
  session->send("\003");
  // Still waiting for ENTER.
  EXPECT_FALSE(session->waitFor("Rebooting", 500)) << session->output();
  session->send("\r");
  EXPECT_EQ(session->finish(), kRestarted);
  EXPECT_EQ(session->output(), "[network]\nPress ENTER to reboot\n" + kReboot);
}

TEST(StartUp, RefusedRestartReturnsZero) {
  QV_REQUIRE_SANDBOX();
  for (const char* name : {"installer", "/sbin/init"}) {
    SCOPED_TRACE(name);
    script = {};
    Scenario s;
    s.argv = {name};
    s.mayRestart = false;
    auto [status, output] = runThrough(s);
    // Without the worker split the entry returns 0; with it, the parent
    // returns the worker's wait status, which is exit status 0 as well.
    EXPECT_EQ(status, 0);
    EXPECT_EQ(output, "FATAL ERROR: internal error\nPress ENTER to reboot\n" + kReboot);
  }
}

}  // namespace
}  // namespace qv
