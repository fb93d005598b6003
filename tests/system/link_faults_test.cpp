// Faults on the link, not in the server: several installing machines at
// once, each the installer's client in a network namespace of its own,
// against install-server through a bridge whose ports lose, double or hold
// back frames (nftables rules in the bridge's namespace, wirefilter between
// two vde_switches), a link cut for seconds, the server killed and started
// again. Every machine ends as the network flow would: every file received
// whole and the server's "TERM", or the failure message of the step it was
// in; never a hang, never a file taken for whole that was not.
//
// QV_LINK_FAULTS_LONG=1 (bench/run-link-faults) makes it the long variant:
// sixteen machines, a larger file, a cut of 20 s.
#include <gtest/gtest.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <sched.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <sstream>

#include "net_namespace.h"
#include "network/install_server_session.h"
#include "network/net_interface.h"
#include "network/protocol_messages.h"
#include "sandbox.h"
#include "test_support.h"

namespace qv::test {
namespace {

constexpr char kRelease[] = "6.1.0-qv";
constexpr size_t kBlock = 4076;  // install-server's default block
constexpr char kInstalled[] = "installed";
constexpr char kBadConnection[] = "FATAL ERROR: bad network connection";
constexpr char kRefused[] = "FATAL ERROR: server refused to install";

bool longVariant() {
  const char* v = std::getenv("QV_LINK_FAULTS_LONG");
  return v && std::strcmp(v, "1") == 0;
}
int machineCount() { return longVariant() ? 16 : 4; }
int outageSeconds() { return longVariant() ? 20 : 8; }

uint64_t monotonicMicros() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
}

std::string text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// --- One installing machine, as the network flow drives the protocol, with
// the flow's failure messages. It writes /shared/machineN/summary: the
// outcome, the monotonic time it came, and each file received whole.

struct MachineRun {
  std::ofstream summary;
  std::string dir;

  int end(const char* outcome) {
    summary << "outcome " << outcome << "\nat " << monotonicMicros() << "\n";
    summary.flush();
    return 0;
  }
};

// A whole file by readFileData; false when the server stopped answering.
bool readWhole(FileTransfer& t, std::vector<uint8_t>& bytes) {
  uint8_t chunk[4096];
  for (;;) {
    int n = readFileData(t, chunk, sizeof chunk);
    if (n < 0) return false;
    if (n == 0) return true;
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
}

int installingMachine(const std::string& dir, const std::string& label) {
  ::alarm(longVariant() ? 300 : 120);  // a machine that hangs ends here, without a summary
  ::mkdir(dir.c_str(), 0755);
  MachineRun run{std::ofstream(dir + "/summary"), dir};
  InstallServerSession client;
  client.interfaces = enumerateInterfaces();
  if (client.interfaces.count == 0) return run.end("FATAL ERROR: no network card found");

  Packet packet;
  for (bool offered = false; !offered;) {
    clearPacket(packet);
    std::string body = std::string("DRVR\n") + kRelease;
    std::memcpy(packetBody(packet), body.c_str(), body.size() + 1);
    broadcastToAll(client, packet, body.size() + 1);
    offered = awaitTaggedReply(client, packet, "OFDR");
  }
  startTransfer(client);
  std::vector<uint8_t> bytes;
  if (!openNextFile(*client.transfer)) return run.end("FATAL ERROR: could not retrieve disk drivers");
  if (!readWhole(*client.transfer, bytes)) return run.end(kBadConnection);
  run.summary << "drivers " << bytes.size() << "\n";
  // Loading the drivers and finding the disk take the installer a while.
  ::sleep(2);

  bool keep = false;
  discoverServer(client, discoverLineA(), discoverLineB(client.interfaces.count), label, keep);
  NetInterface& card = *client.interfaces.entries[static_cast<size_t>(client.selectedInterface)];
  Packet request, reply;
  clearPacket(request);
  std::memcpy(packetBody(request), "STRT", 4);
  buildHeader(client.sequence, request, 4);
  if (exchange(card, client.sequence, request, reply, kRequestTimeoutMicros, kRequestAttempts) < 0)
    return run.end(kRefused);

  for (;;) {
    startTransfer(client);
    FileTransfer& t = *client.transfer;
    const uint32_t answers = client.sequence.lastReceivedSeq;
    if (!openNextFile(t)) {
      // Only an answer ends the list.
      if (client.sequence.lastReceivedSeq == answers) return run.end(kBadConnection);
      break;
    }
    bytes.clear();
    if (!readWhole(t, bytes)) return run.end(kBadConnection);
    writeFile(dir + "/" + t.fileName, bytes);
    run.summary << "file " << t.fileName << "\n";
  }

  clearPacket(request);
  std::memcpy(packetBody(request), "WTRM", 4);
  buildHeader(client.sequence, request, 4);
  // The flow waits for "TERM" as long as it takes; here a minute is a hang.
  for (int second = 0; second < 60; ++second) {
    sendDatagram(card, request.data(), kHeaderSize + 4);
    const uint64_t deadline = currentMicroseconds() + 1000000;
    while (currentMicroseconds() < deadline) {
      fd_set ready;
      FD_ZERO(&ready);
      FD_SET(card.socketFd, &ready);
      timeval wait{0, static_cast<suseconds_t>(std::min<uint64_t>(deadline - currentMicroseconds(), 999999))};
      if (::select(card.socketFd + 1, &ready, nullptr, nullptr, &wait) <= 0) continue;
      const int n = receiveDatagram(card, reply);
      if (n > 0 && acceptPacket(client.sequence, reply, n) && bodyBeginsWith(reply.data(), "TERM"))
        return run.end(kInstalled);
    }
  }
  return run.end("no TERM within a minute");
}

// --- The LAN: a bridge in a namespace of its own; the server's port and
// one port per machine on it, each through a link.

std::vector<uint8_t> randomBytes(size_t n, uint32_t seed) {
  std::mt19937 generator(seed);
  std::vector<uint8_t> bytes(n);
  for (auto& b : bytes) b = static_cast<uint8_t>(generator());
  return bytes;
}

struct Served {
  TempDir dir;
  std::map<std::string, std::vector<uint8_t>> files;
  Served() {
    files["drivers.lpk"] = randomBytes(9000, 1);
    files["base.lpk"] = randomBytes(10000, 2);
    files["extra.lpk"] = randomBytes(longVariant() ? 1000000 : 70000, 3);
    for (const auto& [name, bytes] : files) writeFile(dir.file(name), bytes);
  }
  std::vector<std::string> serverArgs() const {
    // No --once: under loss the last "TERM" may need more than the few
    // seconds the server answers after its last machine.
    return {std::string(QV_BINARY_DIR) + "/tools/install-server/install-server",
            "--interface", "s0", "--drivers", std::string(kRelease) + "=" + dir.file("drivers.lpk"),
            "--packages", dir.file("base.lpk"), dir.file("extra.lpk"), "--idle-timeout", "60",
            "--log-format", "json"};
  }
  // The first bytes of block n of a file, as the server sends it.
  std::vector<uint8_t> block(const std::string& name, size_t n) const {
    const auto& bytes = files.at(name);
    return {bytes.begin() + static_cast<long>(n * kBlock), bytes.begin() + static_cast<long>(n * kBlock + 16)};
  }
};

// What the links do, the same on every machine's port.
struct LinkFaults {
  int lossPercent = 0;
  int duplicatePercent = 0;
  bool cut = false;
  std::vector<std::vector<uint8_t>> holds;  // body prefixes lost toward the machines
};

// A device of the switch's namespace joined to br0 through a far device:
// nftables rules (netdev family) on the ingress of both forward what comes
// in on one out of the other, and on the way lose or double each frame on
// its own, or drop it. The far device is one end of a veth pair whose other
// end is on br0, or a tap of a vde_switch that wirefilter joins to a second
// one whose tap is on br0.
struct Port {
  std::string device, far;
};

class Lan {
 public:
  explicit Lan(int machines) {
    ready_ = sw_.valid() && server_.valid() && addBridge(sw_) &&
             addVethPair(server_, "s0", "02:00:00:00:0a:01", sw_, "ps", "02:00:00:00:0b:00", true) &&
             attachToBridge(sw_, "ps");
    for (int i = 0; ready_ && i < machines; ++i) {
      machines_.push_back(std::make_unique<NetNamespace>());
      char mac[18], peer[18];
      std::snprintf(mac, sizeof mac, "02:00:00:00:01:%02x", i);
      std::snprintf(peer, sizeof peer, "02:00:00:00:0b:%02x", i + 1);
      const std::string p = "p" + std::to_string(i), near = "l" + std::to_string(i) + "b",
                        far = "l" + std::to_string(i) + "a";
      ready_ = machines_.back()->valid() && addVethPair(*machines_.back(), "c0", mac, sw_, p, peer) &&
               sw_.run("ip link add " + near + " type veth peer name " + far + " && ip link set " + far +
                       " master br0 && ip link set " + far + " up && ip link set " + near + " up && ip link set " +
                       p + " up") == 0;
      ports_.push_back({p, near});
    }
    ready_ = ready_ && load();
  }
  bool ready() const { return ready_; }
  const NetNamespace& server() const { return server_; }
  std::vector<int> machineNamespaces() const {
    std::vector<int> fds;
    for (const auto& ns : machines_) fds.push_back(ns->fd());
    return fds;
  }

  // The server's port held back by wirefilter, each way, by delay in its
  // form ("50+20": 50 ms give or take 20), frames out of order when their
  // delays are; its processes end with the LAN.
  bool delayServerPort(const std::string& delay) {
    const std::string fifo = dir_.file("console");
    if (runCommand("mkfifo " + fifo) != 0) return false;
    // vde_switch and wirefilter read commands on their standard input and
    // stop at its end: a FIFO opened for reading and writing has none.
    auto start = [&](const std::string& command, const std::string& log) {
      processes_.push_back(std::make_unique<NamespaceProcess>(
          sw_, std::vector<std::string>{"sh", "-c", "exec " + command + " <> " + fifo}, dir_.file(log)));
    };
    if (sw_.run("ip link set ps nomaster && ip tuntap add dev dw mode tap && ip tuntap add dev dv mode tap && "
                "ip link set dv master br0 && ip link set dw up && ip link set dv up") != 0)
      return false;
    start("vde_switch --hub --sock " + dir_.file("a") + " --tap dw", "a.log");
    start("vde_switch --hub --sock " + dir_.file("b") + " --tap dv", "b.log");
    for (const char* s : {"a/ctl", "b/ctl"})
      if (!waitFor(dir_.file(s))) return false;
    start("wirefilter --nofifo --delay " + delay + " --vde-plug " + dir_.file("a") + ":" + dir_.file("b") +
              " --mgmt " + dir_.file("m"),
          "w.log");
    if (!waitFor(dir_.file("m"))) return false;
    ports_.push_back({"ps", "dw"});
    delayed_ = true;
    return load();
  }

  // The rules for the machines' ports, replaced whole in one transaction.
  bool set(const LinkFaults& faults) {
    faults_ = faults;
    return load();
  }

  // Frames each machine's port lost to a hold since the rules were loaded.
  std::vector<int> held() const {
    std::vector<int> counts(machines_.size(), 0);
    std::string listing;
    sw_.run("nft list table netdev qvlink", &listing);
    std::istringstream lines(listing);
    std::string line;
    int port = -1;
    const std::regex chain(R"(chain to_p(\d+) )"), counter(R"(counter packets (\d+) .*comment "held")");
    std::smatch m;
    while (std::getline(lines, line)) {
      if (std::regex_search(line, m, chain)) port = std::stoi(m[1]);
      if (std::regex_search(line, m, counter) && port >= 0 && static_cast<size_t>(port) < counts.size())
        counts[static_cast<size_t>(port)] += std::stoi(m[1]);
    }
    return counts;
  }

 private:
  static bool waitFor(const std::string& path) {
    struct stat st;
    for (int tenth = 0; tenth < 100; ++tenth) {
      if (::stat(path.c_str(), &st) == 0) return true;
      ::usleep(100000);
    }
    return false;
  }

  bool load() {
    std::string script = "table netdev qvlink\ndelete table netdev qvlink\ntable netdev qvlink {\n";
    for (const Port& port : ports_) {
      const bool machine = port.device != "ps";
      for (int toward = 0; toward < 2; ++toward) {
        const std::string& in = toward ? port.far : port.device;
        const std::string& out = toward ? port.device : port.far;
        script += "  chain " + std::string(toward ? "to_" : "from_") + port.device + " {\n    type filter hook ingress device \"" +
                  in + "\" priority 0;\n";
        if (machine) {
          if (faults_.cut) script += "    counter drop comment \"cut\"\n";
          for (const auto& prefix : toward ? faults_.holds : std::vector<std::vector<uint8_t>>{})
            // The body follows the UDP header (8 bytes) and the protocol's
            // header (20), in a datagram's first fragment.
            script += "    udp sport 5000 @th,224," + std::to_string(8 * prefix.size()) + " 0x" +
                      hex(prefix.data(), prefix.size()) + " counter drop comment \"held\"\n";
          if (faults_.lossPercent)
            script += "    numgen random mod 100 < " + std::to_string(faults_.lossPercent) + " drop\n";
          if (faults_.duplicatePercent)
            script += "    numgen random mod 100 < " + std::to_string(faults_.duplicatePercent) + " dup to \"" +
                      out + "\"\n";
        }
        script += "    fwd to \"" + out + "\"\n  }\n";
      }
    }
    script += "}\n";
    writeText(dir_.file("rules.nft"), script);
    return sw_.run("nft -f " + dir_.file("rules.nft")) == 0;
  }

  TempDir dir_;
  NetNamespace sw_, server_;
  std::vector<std::unique_ptr<NetNamespace>> machines_;
  std::vector<Port> ports_;
  LinkFaults faults_;
  bool delayed_ = false;
  bool ready_ = false;
  std::vector<std::unique_ptr<NamespaceProcess>> processes_;
};

// --- A run: the machines at once in one sandbox, one child per machine in
// its namespace, while the test acts on the link and the server.

struct Outcome {
  std::string what;  // "installed", a failure message, or "no summary"
  uint64_t at = 0;   // monotonic microseconds
  std::vector<std::string> files;
};

Outcome readOutcome(const std::string& dir) {
  Outcome o{"no summary (the machine hung or crashed)", 0, {}};
  std::ifstream in(dir + "/summary");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("outcome ", 0) == 0) o.what = line.substr(8);
    if (line.rfind("at ", 0) == 0) o.at = std::stoull(line.substr(3));
    if (line.rfind("file ", 0) == 0) o.files.push_back(line.substr(5));
  }
  return o;
}

class MachinesRun {
 public:
  MachinesRun(Lan& lan, const Served& served) : lan_(lan), served_(served) { startServer(); }

  // The sandbox is started from a child of its own: the test goes on
  // running commands meanwhile, and the machines' processes must not
  // inherit the pipes those commands read (a forking thread would hand
  // them on, and each command would wait for the machines to end).
  void startMachines(int count) {
    const std::vector<int> fds = lan_.machineNamespaces();
    SandboxOptions o;
    o.sharedDirectory = shared_.path();
    std::fflush(nullptr);
    starter_ = ::fork();
    if (starter_ != 0) return;
    ::_exit(runInSandbox(o, [&fds, count] {
      std::vector<pid_t> children;
      for (int i = 0; i < count; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
          if (::setns(fds[static_cast<size_t>(i)], CLONE_NEWNET) != 0) ::_exit(30);
          ::_exit(installingMachine("/shared/machine" + std::to_string(i), "node" + std::to_string(i)));
        }
        children.push_back(pid);
      }
      for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
      return 0;
    }) & 0xff);
  }
  // The sandbox's status.
  int finish() {
    if (starter_ <= 0) return -1;
    int status = 0;
    while (::waitpid(starter_, &status, 0) < 0 && errno == EINTR) {
    }
    starter_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ~MachinesRun() { finish(); }

  Outcome outcome(int machine) const { return readOutcome(shared_.file("machine" + std::to_string(machine))); }
  std::vector<uint8_t> received(int machine, const std::string& name) const {
    return readFile(shared_.file("machine" + std::to_string(machine) + "/" + name));
  }

  // SIGKILL, and a new server that knows nothing of the machines.
  void restartServer(int pauseSeconds = 0) {
    server_->wait(0);
    if (pauseSeconds) ::sleep(static_cast<unsigned>(pauseSeconds));
    startServer();
  }
  std::string serverLog(size_t n) const { return text(readFile(shared_.file("server" + std::to_string(n) + ".log"))); }
  size_t servers() const { return servers_; }
  // How many times the current server's log has the event (JSON lines).
  int events(const std::string& event, const std::string& name) const {
    const std::string log = serverLog(servers_);
    const std::string needle = "\"event\":\"" + event + "\",\"name\":\"" + name + "\"";
    int n = 0;
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  }

 private:
  void startServer() {
    ++servers_;
    server_ = std::make_unique<NamespaceProcess>(lan_.server(), served_.serverArgs(),
                                                 shared_.file("server" + std::to_string(servers_) + ".log"));
  }

  Lan& lan_;
  const Served& served_;
  TempDir shared_;
  std::unique_ptr<NamespaceProcess> server_;
  size_t servers_ = 0;
  pid_t starter_ = -1;
};

// Waits until check() holds, up to seconds; false when it never did.
template <typename Check>
bool waitUntil(int seconds, Check check) {
  const uint64_t end = monotonicMicros() + static_cast<uint64_t>(seconds) * 1000000;
  while (!check()) {
    if (monotonicMicros() > end) return false;
    ::usleep(20000);
  }
  return true;
}

// True once every machine's port has lost a held answer; heldAt gets the
// time each was first seen to.
bool allHeld(const Lan& lan, std::vector<uint64_t>& heldAt) {
  const std::vector<int> held = lan.held();
  bool all = true;
  for (size_t i = 0; i < heldAt.size(); ++i) {
    if (held[i] && !heldAt[i]) heldAt[i] = monotonicMicros();
    all = all && heldAt[i];
  }
  return all;
}

// What a case does while the machines run, and what it lets them end with.
enum class Action { None, DelayServerPort, CutMidFile, KillMidFile, KillBetweenFiles, KillAfterDrivers };

struct Case {
  const char* name;
  LinkFaults faults;
  Action action;
  std::vector<std::string> allowed;  // outcomes every machine may end with
  std::vector<std::string> whole;    // files a machine that failed has whole
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class LinkFaultsTest : public ::testing::TestWithParam<Case> {};

TEST_P(LinkFaultsTest, EveryMachineEndsWithTheFilesOrAMessage) {
  QV_REQUIRE_SANDBOX();
  for (const char* tool : {"nft", "vde_switch", "wirefilter"})
    if (runCommand(std::string("command -v ") + tool + " >/dev/null") != 0)
      QV_SKIP_FOR_ENVIRONMENT(std::string(tool) + " is not installed (scripts/install-deps)");
  const Case& c = GetParam();
  const int machines = machineCount();
  Served served;
  Lan lan(machines);
  ASSERT_TRUE(lan.ready());
  if (c.action == Action::DelayServerPort) ASSERT_TRUE(lan.delayServerPort("50+20"));
  ASSERT_TRUE(lan.set(c.faults));
  MachinesRun run(lan, served);
  // The fault begins at block 8 of extra.lpk (the machines' last file), or
  // at its announcement: the link loses that answer and its copies.
  LinkFaults held = c.faults;
  if (c.action == Action::CutMidFile || c.action == Action::KillMidFile)
    held.holds.push_back(served.block("extra.lpk", 8));
  if (c.action == Action::KillBetweenFiles) {
    const std::string header = "FILE\nextra.lpk\n";
    held.holds.emplace_back(header.begin(), header.end());
  }
  ASSERT_TRUE(lan.set(held));
  const uint64_t started = monotonicMicros();
  run.startMachines(machines);

  // When each machine's answers stopped coming.
  std::vector<uint64_t> heldAt(static_cast<size_t>(machines), 0);
  switch (c.action) {
    case Action::None:
    case Action::DelayServerPort:
      break;
    case Action::CutMidFile: {
      ASSERT_TRUE(waitUntil(60, [&] { return allHeld(lan, heldAt); })) << run.serverLog(1);
      LinkFaults cut = c.faults;
      cut.cut = true;
      ASSERT_TRUE(lan.set(cut));
      ::sleep(static_cast<unsigned>(outageSeconds()));
      ASSERT_TRUE(lan.set(c.faults));
      break;
    }
    case Action::KillMidFile:
    case Action::KillBetweenFiles:
      ASSERT_TRUE(waitUntil(60, [&] { return allHeld(lan, heldAt); })) << run.serverLog(1);
      run.restartServer();
      ASSERT_TRUE(lan.set(c.faults));
      break;
    case Action::KillAfterDrivers:
      ASSERT_TRUE(waitUntil(60, [&] { return run.events("file-done", "drivers.lpk") == machines; }))
          << run.serverLog(1);
      run.restartServer(1);
      break;
  }
  EXPECT_EQ(run.finish(), 0);
  const double seconds = static_cast<double>(monotonicMicros() - started) / 1e6;

  std::map<std::string, int> tally;
  for (int i = 0; i < machines; ++i) {
    SCOPED_TRACE("machine " + std::to_string(i));
    const Outcome o = run.outcome(i);
    ++tally[o.what];
    EXPECT_NE(std::find(c.allowed.begin(), c.allowed.end(), o.what), c.allowed.end()) << o.what;
    const std::vector<std::string> expected =
        o.what == kInstalled ? std::vector<std::string>{"base.lpk", "extra.lpk"}
                             : (o.what == kBadConnection ? c.whole : std::vector<std::string>{});
    EXPECT_EQ(o.files, expected);
    for (const std::string& name : o.files) EXPECT_EQ(run.received(i, name), served.files.at(name)) << name;
    if (heldAt[static_cast<size_t>(i)] && o.what == kBadConnection) {
      // A "RETR" gives up after 300 attempts of 20 ms.
      const double after = static_cast<double>(o.at - heldAt[static_cast<size_t>(i)]) / 1e6;
      EXPECT_GT(after, 5.0);
      EXPECT_LT(after, 8.0);
    }
  }
  if (run.servers() == 2) {
    // The first server was gone before any offer, or the second knew
    // nothing of the conversations it found going on.
    const bool again = c.action == Action::KillAfterDrivers;
    EXPECT_EQ(run.serverLog(again ? 1 : 2).find("\"event\":\"offer\""), std::string::npos)
        << run.serverLog(again ? 1 : 2);
    EXPECT_EQ(run.serverLog(2).find("\"event\":\"finished\"") != std::string::npos, again) << run.serverLog(2);
  }
  std::string summary;
  for (const auto& [what, n] : tally) summary += " " + std::to_string(n) + " " + what + ";";
  RecordProperty("outcomes", summary);
  std::printf("%s: %d machines in %.1f s:%s\n", c.name, machines, seconds, summary.c_str());
}

const std::vector<std::string> kWhole = {"base.lpk"};

INSTANTIATE_TEST_SUITE_P(
    , LinkFaultsTest,
    ::testing::Values(
        Case{"Loss10", {10, 10, false, {}}, Action::None, {kInstalled}, {}},
        // Five "STRT" exchanges can all be lost at this rate (one machine in
        // thirty): the refusal is then the flow's answer.
        Case{"Loss30", {30, 10, false, {}}, Action::None, {kInstalled, kRefused}, {}},
        Case{"Delay50ms", {}, Action::DelayServerPort, {kInstalled}, {}},
        Case{"LinkDownMidFile", {}, Action::CutMidFile, {kBadConnection}, kWhole},
        Case{"ServerKilledMidFile", {}, Action::KillMidFile, {kBadConnection}, kWhole},
        Case{"ServerKilledBetweenFiles", {}, Action::KillBetweenFiles, {kBadConnection}, kWhole},
        Case{"ServerRestartedAfterDrivers", {}, Action::KillAfterDrivers, {kInstalled}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qv::test
