// install-server as its operator meets it, in a network namespace of the
// test's own: at start one line per interface (with a warning for a device
// that is down or without carrier) and what it serves; SIGTERM and SIGINT
// stop it with status 0, also before --once is reached; the status file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <nlohmann/json.hpp>

#include "net_namespace.h"
#include "sandbox.h"
#include "test_support.h"

namespace qv::test {
namespace {

std::string serverPath() { return std::string(QV_BINARY_DIR) + "/tools/install-server/install-server"; }

std::string text(const std::string& path) {
  auto bytes = readFile(path);
  return std::string(bytes.begin(), bytes.end());
}

struct Start {
  std::vector<std::string> argv;
  std::string log;
  const char* waitFor;  // the log line after which the signal goes
  int signal;
};

// In the namespace: starts the server, waits for its line, signals it and
// gives its exit status (or 100 + the signal that ended it, 99 on time-out).
int startAndSignal(void* context) {
  const Start& s = *static_cast<const Start*>(context);
  pid_t child = ::fork();
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    int log = ::open(s.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (log < 0 || null < 0) ::_exit(126);
    ::dup2(null, 0);
    ::dup2(log, 1);
    ::dup2(log, 2);
    std::vector<char*> args;
    for (const auto& a : s.argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  for (int tenth = 0; tenth < 100; ++tenth) {
    if (::waitpid(child, &status, WNOHANG) == child) return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
    if (text(s.log).find(s.waitFor) != std::string::npos) break;
    ::usleep(100000);
  }
  ::kill(child, s.signal);
  for (int tenth = 0; tenth < 100; ++tenth) {
    if (::waitpid(child, &status, WNOHANG) == child)
      return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
    ::usleep(100000);
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, &status, 0);
  return 99;
}

TEST(InstallServerStart, TellsWhatItServesAndStopsOnASignal) {
  QV_REQUIRE_SANDBOX();
  NetNamespace ns;
  ASSERT_TRUE(ns.valid());
  // s0 has a link to c0; d0 is down, and e0, its peer, has no carrier.
  ASSERT_TRUE(addVethPair(ns, "s0", "02:00:00:00:0a:01", ns, "c0", "02:00:00:00:00:10", true));
  ASSERT_TRUE(addVethPair(ns, "d0", "02:00:00:00:0a:02", ns, "e0", "02:00:00:00:0a:03", false));
  TempDir dir;
  writeText(dir.file("drivers-6.1.lpk"), "drivers");
  writeText(dir.file("drivers.lpk"), "default drivers");
  writeText(dir.file("base.lpk"), std::string(1000, 'b'));
  writeText(dir.file("extra.lpk"), std::string(20, 'e'));
  writeText(dir.file("site.scr"), "/system identity set name=x\n");
  writeText(dir.file("machines"), "02:00:00:00:00:10 packages=base.lpk keep=yes\n");
  const std::vector<std::string> argv = {serverPath(),
                                         "--interface", "s0", "--interface", "e0", "--interface", "d0",
                                         "--drivers", "6.1.0-qv=" + dir.file("drivers-6.1.lpk"),
                                         "--drivers", dir.file("drivers.lpk"),
                                         "--packages", dir.file("base.lpk"), dir.file("extra.lpk"),
                                         "--script", dir.file("site.scr"),
                                         "--settings", dir.file("machines"), "--unknown", "serve",
                                         "--status", dir.file("status.json"), "--once", "2"};
  const char* kLastSummaryLine = "machines it does not list are served as above\n";
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGINT");
    // A log of its own per run: the wait must not find the last run's line.
    Start start{argv, dir.file(std::string("server-") + std::to_string(signal) + ".log"), kLastSummaryLine, signal};
    EXPECT_EQ(runInNamespace(ns.fd(), startAndSignal, &start), 0) << text(start.log);
    const std::string log = text(start.log);
    const std::string lines[] = {
        "server install-server 0.1 starting",
        "server listening on s0 (02:00:00:00:0A:01), replies to each machine's own address",
        "server listening on e0 (02:00:00:00:0A:03), ",
        "server warning: e0 has no carrier (no cable or no link): no machine on it is heard until it has",
        "server listening on d0 (02:00:00:00:0A:02), ",
        "server warning: d0 is down: no machine on it is heard until it is up",
        "server drivers for kernel 6.1.0-qv: drivers-6.1.lpk (7 bytes)",
        "server drivers for other kernels: drivers.lpk (15 bytes)",
        "server packages: base.lpk (1000 bytes), extra.lpk (20 bytes)",
        "server script: site.scr (28 bytes)",
        "server keep the old configuration: no",
        "server settings file " + dir.file("machines") + ": 1 machine; machines it does not list are served as above",
        std::string("server stopping on ") + (signal == SIGTERM ? "SIGTERM" : "SIGINT"),
        "server 0 finished, 0 stopped",
    };
    size_t at = 0;
    for (const std::string& line : lines) {
      size_t found = log.find(line, at);
      EXPECT_NE(found, std::string::npos) << "in this order: " << line << "\n" << log;
      if (found != std::string::npos) at = found;
    }
    EXPECT_EQ(log.find('\033'), std::string::npos) << "no live view on a file";
    nlohmann::json status = nlohmann::json::parse(text(dir.file("status.json")));
    EXPECT_EQ(status["server"]["interfaces"].size(), 3u);
    EXPECT_EQ(status["machines"], nlohmann::json::array());
    EXPECT_EQ(status["finished"], 0);
  }
}

}  // namespace
}  // namespace qv::test
