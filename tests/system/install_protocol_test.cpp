// The installation protocol end to end: the installer's client against
// install-server, each in network namespaces the test makes (veth pairs or a
// bridge), with losses, duplicates and delays injected by the server.
#include <gtest/gtest.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sched.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "net_namespace.h"
#include "network/install_server_session.h"
#include "network/net_interface.h"
#include "network/protocol_messages.h"
#include "sandbox.h"
#include "test_support.h"

namespace qv::test {
namespace {

// The client sends this string in "DRVR" and serverArgs uses it as the key of one drivers package.
// The two must agree, or the server has no reason to pick drivers-6.1.lpk over the package without
// a release.
constexpr char kRelease[] = "6.1.0-qv";

std::string serverPath() { return std::string(QV_BINARY_DIR) + "/tools/install-server/install-server"; }

// Transmitted packets of each interface, from /proc/net/dev.
std::map<std::string, unsigned long> transmitted() {
  // The counters are those of the calling process's network namespace, so this has to run inside
  // the client's.
  std::map<std::string, unsigned long> counts;
  std::ifstream in("/proc/net/dev");
  std::string line;
  // The first two lines are column headings.
  std::getline(in, line);
  std::getline(in, line);
  while (std::getline(in, line)) {
    // The colon may stand directly against the first number; as a space it lets the stream split
    // name and counters.
    std::replace(line.begin(), line.end(), ':', ' ');
    std::istringstream words(line);
    std::string name;
    unsigned long v[10] = {};
    words >> name;
    for (auto& x : v) words >> x;
    counts[name] = v[9];  // transmit packets follow the eight receive counters and transmit bytes
  }
  return counts;
}

void saveFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Reads the open file with readFileData, max 4096, noting every result.
bool readWholeTransfer(FileTransfer& t, std::vector<uint8_t>& bytes, std::string& reads) {
  // Appends to bytes and reads without clearing them, which is left to the caller. The final 0 or
  // negative result is noted too: a 10000-byte file gives "4076,4076,1848,0", since a block is at
  // most 4096 bytes less the 20 of the header.
  uint8_t chunk[4096];
  for (;;) {
    int n = readFileData(t, chunk, sizeof chunk);
    reads += (reads.empty() ? "" : ",") + std::to_string(n);
    if (n < 0) return false;
    if (n == 0) return true;
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
}

// One installing machine's conversation as the network flow drives it:
// drivers, search and offer, "STRT", every file, farewell. What it received
// goes to dir (inside the sandbox): files/NAME and a summary.
int converse(const std::string& dir, const std::string& label) {
  ::alarm(120);  // a conversation that hangs ends the sandboxed process
  ::mkdir(dir.c_str(), 0755);
  ::mkdir((dir + "/files").c_str(), 0755);
  std::ofstream summary(dir + "/summary");
  InstallServerSession client;
  client.interfaces = enumerateInterfaces();
  // Each step that can fail returns its own status, 20 to 26, so the status of a failed run tells
  // where the conversation stopped.
  if (client.interfaces.count == 0) return 20;

  Packet packet;
  // The server may still be starting, and requests or offers may be lost on purpose, so the search
  // is repeated. A round without an answer lasts about a second, which allows roughly a minute.
  bool drivers = false;
  for (int i = 0; i < 60 && !drivers; ++i) {
    // Rebuilt in each round because awaitTaggedReply uses the same packet for what it receives.
    clearPacket(packet);
    std::string body = std::string("DRVR\n") + kRelease;
    // One byte more than the text is copied and sent: the NUL that ends the release.
    std::memcpy(packetBody(packet), body.c_str(), body.size() + 1);
    broadcastToAll(client, packet, body.size() + 1);
    drivers = awaitTaggedReply(client, packet, "OFDR");
  }
  if (!drivers) return 21;
  // The drivers are fetched before any offer has been asked for, over the interface and sequence
  // state that the "OFDR" reply left in client.
  startTransfer(client);
  if (!openNextFile(*client.transfer)) return 22;
  std::vector<uint8_t> bytes;
  std::string reads;
  if (!readWholeTransfer(*client.transfer, bytes, reads)) return 23;
  summary << "drivers " << client.transfer->fileName << " " << bytes.size() << "\n";

  // Written by discoverServer. The summary records it so that expectReceived can compare it with
  // the server's settings.
  bool keep = false;
  discoverServer(client, discoverLineA(), discoverLineB(client.interfaces.count), label, keep);
  // Sampled once the offer is in, because the search before it rightly sends on every card. The
  // comparison after the farewell needs this starting point.
  auto sentAfterOffer = transmitted();
  summary << "keep " << keep << " selected " << client.selectedInterface << "\n";

  Packet request, reply;
  clearPacket(request);
  std::memcpy(packetBody(request), "STRT", 4);
  buildHeader(client.sequence, request, 4);
  NetInterface& selected = *client.interfaces.entries[static_cast<size_t>(client.selectedInterface)];
  // From here on requests go to one known server through exchange, which does the waiting and
  // repeating itself; the loops around the broadcasts above had to do that by hand.
  if (exchange(selected, client.sequence, request, reply, kRequestTimeoutMicros, kRequestAttempts) < 0) return 24;

  for (;;) {
    // A new transfer is made for each file, the last one included, where openNextFile returns
    // false and ends the loop. If it ended too soon, the missing "file" lines would make the
    // summary differ.
    startTransfer(client);
    FileTransfer& t = *client.transfer;
    if (!openNextFile(t)) break;
    // Needed because readWholeTransfer appends; otherwise a file would begin with the contents of
    // the one before it.
    bytes.clear();
    reads.clear();
    if (!readWholeTransfer(t, bytes, reads)) return 25;
    saveFile(dir + "/files/" + t.fileName, bytes);
    summary << "file " << t.fileName << " size " << t.fileSize << " reads " << reads << "\n";
  }

  clearPacket(request);
  std::memcpy(packetBody(request), "WTRM", 4);
  // Built once, outside the loop, so all the repeats below carry the same sequence number and the
  // server can tell them from a new request.
  buildHeader(client.sequence, request, 4);
  bool term = false;
  // Up to 20 sends, each followed by a wait of up to one second, since the farewell or its answer
  // may be dropped like any other packet.
  for (int i = 0; i < 20 && !term; ++i) {
    sendDatagram(selected, request.data(), kHeaderSize + 4);
    uint64_t deadline = currentMicroseconds() + 1000000;
    // A late or duplicated datagram does not cut the wait short: it is refused below and listening
    // goes on until the deadline.
    while (!term && currentMicroseconds() < deadline) {
      fd_set ready;
      FD_ZERO(&ready);
      FD_SET(selected.socketFd, &ready);
      // tv_usec has to stay below one million, so a full second is trimmed to 999999 microseconds.
      timeval wait{0, static_cast<suseconds_t>(std::min<uint64_t>(deadline - currentMicroseconds(), 999999))};
      if (::select(selected.socketFd + 1, &ready, nullptr, nullptr, &wait) <= 0) continue;
      int n = receiveDatagram(selected, reply);
      // The order counts: the length is checked first, then acceptPacket compares the packet with
      // the sequence state, and only then is the body looked at.
      term = n > 0 && acceptPacket(client.sequence, reply, n) && bodyBeginsWith(reply.data(), "TERM");
    }
  }
  summary << "term " << term << "\n";
  // After the offer only the selected interface sends (the cards are c0, c1, ...).
  std::string selectedName = "c" + std::to_string(client.selectedInterface);
  // Names not beginning with "c", such as the loopback interface, are left out. A line written
  // here follows "term", where expectReceived allows nothing more, so a single stray packet fails
  // the test.
  for (const auto& [name, count] : transmitted())
    if (name[0] == 'c' && name != selectedName && count != sentAfterOffer[name])
      summary << "sent on " << name << " after the offer\n";
  releaseClient(client);
  return term ? 0 : 26;
}

// The standard fixes the output of mt19937 for a given seed, so the contents are the same in every
// run.
std::vector<uint8_t> randomBytes(size_t n, uint32_t seed) {
  std::mt19937 generator(seed);
  std::vector<uint8_t> bytes(n);
  for (auto& b : bytes) b = static_cast<uint8_t>(generator());
  return bytes;
}

std::string text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The files a server serves and the conversation every client should see.
struct Served {
  TempDir dir;
  std::map<std::string, std::vector<uint8_t>> files;

  // The sizes are chosen for their reads: 10000 bytes end in a partial block, 70000 need many
  // blocks, and the empty file gives an end without data. The second drivers package is there to
  // be passed over.
  Served() {
    files["drivers-6.1.lpk"] = randomBytes(9000, 1);
    files["drivers-other.lpk"] = randomBytes(100, 2);
    files["base.lpk"] = randomBytes(10000, 3);
    files["extra.lpk"] = randomBytes(70000, 4);
    files["empty.lpk"] = {};
    std::string script = "/system identity set name=lab7\n";
    files["site.scr"] = std::vector<uint8_t>(script.begin(), script.end());
    for (const auto& [name, bytes] : files) writeFile(dir.file(name), bytes);
  }
  // The order after "--packages", followed by the script, is the order in which expectReceived
  // wants the files. once is the number of finished machines after which the server ends by
  // itself, so it must equal the number of clients or the wait for the server fails.
  std::vector<std::string> serverArgs(const std::string& interface, int once) const {
    return {serverPath(),
            "--interface", interface,
            "--drivers", std::string(kRelease) + "=" + dir.file("drivers-6.1.lpk"),
            "--drivers", dir.file("drivers-other.lpk"),
            "--packages", dir.file("base.lpk"), dir.file("extra.lpk"), dir.file("empty.lpk"),
            "--script", dir.file("site.scr"),
            "--once", std::to_string(once),
            "--idle-timeout", "30",
            "--log-format", "json"};
  }
};

// Checks what one client wrote against what was served.
void expectReceived(const Served& served, const std::string& clientDir, const std::string& keepAndSelected) {
  // The summary is compared as one text, which checks the order of the files, the size of every
  // read and the absence of extra lines together.
  std::string summary = text(readFile(clientDir + "/summary"));
  std::string expected = "drivers drivers-6.1.lpk 9000\n" + keepAndSelected +
                         "file base.lpk size 10000 reads 4076,4076,1848,0\n"
                         "file extra.lpk size 70000 reads ";
  // 17 full blocks of 4076 bytes make 69292, which leaves 708 of the 70000 for the last one.
  for (int i = 0; i < 17; ++i) expected += "4076,";
  std::string script = std::to_string(served.files.at("site.scr").size());
  expected += "708,0\nfile empty.lpk size 0 reads 0\nfile site.scr size " + script + " reads " + script + ",0\nterm 1\n";
  EXPECT_EQ(summary, expected) << clientDir;
  // The drivers package is missing from this list because converse does not save it; its name and
  // size are checked through the summary.
  for (const char* name : {"base.lpk", "extra.lpk", "empty.lpk", "site.scr"})
    EXPECT_EQ(readFile(clientDir + "/files/" + name), served.files.at(name)) << clientDir << " " << name;
}

// A constructor cannot use the fatal ASSERT macros, so it records success in ready, which the test
// has to assert before going on.
struct Wire {
  NetNamespace server, client;
  bool ready = false;
  Wire() {
    ready = server.valid() && client.valid() &&
            addVethPair(client, "c0", "02:00:00:00:00:10", server, "s0", "02:00:00:00:0a:01");
  }
};

// Returns the status of converse, so 0 means the conversation reached "TERM". The label is the
// machine's name as it appears in the server's log.
int runClient(const NetNamespace& ns, const TempDir& shared, const std::string& label = "lab7") {
  SandboxOptions o;
  o.networkNamespace = ns.name();
  o.sharedDirectory = shared.path();
  return runInSandbox(o, [label] { return converse("/shared/client", label); });
}

TEST(InstallProtocol, WholeConversationAgainstInstallServer) {
  QV_REQUIRE_SANDBOX();
  Wire wire;
  ASSERT_TRUE(wire.ready);
  Served served;
  TempDir shared;
  // Started before the client, but not waited for until it listens: the client's repeated "DRVR"
  // covers the gap.
  NamespaceProcess server(wire.server, served.serverArgs("s0", 1), shared.file("server.log"));
  ASSERT_TRUE(server.started());
  EXPECT_EQ(runClient(wire.client, shared), 0);
  EXPECT_EQ(server.wait(10), 0);
  expectReceived(served, shared.file("client"), "keep 0 selected 0\n");

  std::string log = text(readFile(shared.file("server.log")));
  // The offer is looked for in two pieces, because the text after "build " is not fixed here. The
  // 80031 bytes are 10000 + 70000 + 0 + 31 for the script; the drivers are not counted.
  for (const char* event :
       {"\"machine\":\"02:00:00:00:00:10\",\"event\":\"drivers\",\"release\":\"6.1.0-qv\",\"file\":\"drivers-6.1.lpk\"}",
        "\"event\":\"offer\",\"label\":\"lab7\",\"a\":\"build ", "\"b\":\"cards 1\",\"keep\":\"no\",\"files\":4}",
        "\"event\":\"file\",\"name\":\"base.lpk\",\"size\":10000}",
        "\"event\":\"file-done\",\"name\":\"extra.lpk\",\"bytes\":70000,", "\"event\":\"finished\",\"bytes\":80031,",
        "\"message\":\"1 finished, 0 stopped\"",
        "\"message\":\"listening on s0 (02:00:00:00:0A:01), replies to each machine's own address\""})
    EXPECT_NE(log.find(event), std::string::npos) << event << "\n" << log;
}

TEST(InstallProtocol, OfferToKeepFromTheSettingsFile) {
  QV_REQUIRE_SANDBOX();
  Wire wire;
  ASSERT_TRUE(wire.ready);
  Served served;
  TempDir shared;
  // The first entry belongs to another machine and says the opposite, so "keep 1" can only come
  // from the entry with this client's address. That entry names the same packages as the command
  // line, which keeps the expected files unchanged.
  writeText(served.dir.file("machines"),
            "# lab machines\n"
            "02:00:00:00:00:99 keep=no\n"
            "02:00:00:00:00:10 packages=base.lpk,extra.lpk,empty.lpk keep=yes  # the one under test\n");
  auto args = served.serverArgs("s0", 1);
  args.insert(args.end(), {"--settings", served.dir.file("machines")});
  NamespaceProcess server(wire.server, args, shared.file("server.log"));
  EXPECT_EQ(runClient(wire.client, shared), 0);
  EXPECT_EQ(server.wait(10), 0);
  expectReceived(served, shared.file("client"), "keep 1 selected 0\n");
}

TEST(InstallProtocol, AnOfferOnTheSecondInterfaceSelectsIt) {
  QV_REQUIRE_SANDBOX();
  NetNamespace server, client, elsewhere;
  ASSERT_TRUE(server.valid() && client.valid() && elsewhere.valid());
  // c0 leads to a segment without a server, c1 to the server.
  ASSERT_TRUE(addVethPair(client, "c0", "02:00:00:00:00:10", elsewhere, "e0", "02:00:00:00:0e:01"));
  // The server sees this card's address, so the machine appears in its log under the one ending in
  // 11.
  ASSERT_TRUE(addVethPair(client, "c1", "02:00:00:00:00:11", server, "s0", "02:00:00:00:0a:01"));
  Served served;
  TempDir shared;
  NamespaceProcess process(server, served.serverArgs("s0", 1), shared.file("server.log"));
  EXPECT_EQ(runClient(client, shared), 0);
  EXPECT_EQ(process.wait(10), 0);
  // Besides the selection, this confirms that c0 sent nothing after the offer, since such a packet
  // would add a line to the summary.
  expectReceived(served, shared.file("client"), "keep 0 selected 1\n");
  std::string log = text(readFile(shared.file("server.log")));
  EXPECT_NE(log.find("\"machine\":\"02:00:00:00:00:11\",\"event\":\"offer\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"b\":\"cards 2\""), std::string::npos) << log;
}

// The values are kept as text because they go unchanged onto the server's command line.
struct FaultCase {
  const char* name;
  const char* dropRate;
  const char* duplicateRate;
  const char* delayMs;
};

// googletest finds this overload by itself and uses it to show the case by name in its messages,
// where it would otherwise print raw bytes.
void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

class InstallProtocolFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(InstallProtocolFaults, ConversationSurvivesLossDuplicatesAndDelay) {
  QV_REQUIRE_SANDBOX();
  Wire wire;
  ASSERT_TRUE(wire.ready);
  Served served;
  TempDir shared;
  auto args = served.serverArgs("s0", 1);
  // The fixed seed gives the server's random choices the same starting point in each run.
  args.insert(args.end(), {"--drop-rate", GetParam().dropRate, "--duplicate-rate", GetParam().duplicateRate,
                           "--delay-ms", GetParam().delayMs, "--seed", "7"});
  NamespaceProcess server(wire.server, args, shared.file("server.log"));
  EXPECT_EQ(runClient(wire.client, shared), 0);
  EXPECT_EQ(server.wait(10), 0);
  // The same expectation as on a perfect wire: losses and duplicates may cost time, but must not
  // change the reads, sizes or contents.
  expectReceived(served, shared.file("client"), "keep 0 selected 0\n");
}

// The last argument turns the case's name into the test's suffix; googletest requires it to be
// unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(, InstallProtocolFaults,
                         ::testing::Values(FaultCase{"Loss10", "0.1", "0.1", "30"},
                                           FaultCase{"Loss30", "0.3", "0.3", "30"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Replies as frames to each machine's own address, or broadcast to all.
class InstallProtocolMany : public ::testing::TestWithParam<bool> {};

TEST_P(InstallProtocolMany, EightMachinesAtOnceOnOneBridge) {
  QV_REQUIRE_SANDBOX();
  constexpr int kClients = 8;
  NetNamespace sw, server;
  ASSERT_TRUE(sw.valid() && server.valid() && addBridge(sw));
  ASSERT_TRUE(addVethPair(server, "s0", "02:00:00:00:0a:01", sw, "ps", "02:00:00:00:0b:00", true));
  ASSERT_TRUE(attachToBridge(sw, "ps"));
  std::vector<std::unique_ptr<NetNamespace>> clients;
  std::vector<int> fds;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<NetNamespace>());
    char mac[18], peerMac[18];
    std::snprintf(mac, sizeof mac, "02:00:00:00:01:%02x", i);
    // Numbering starts at 1 because the bridge port of the server already has the address ending
    // in 00.
    std::snprintf(peerMac, sizeof peerMac, "02:00:00:00:0b:%02x", i + 1);
    ASSERT_TRUE(clients[i]->valid());
    ASSERT_TRUE(addVethPair(*clients[i], "c0", mac, sw, "p" + std::to_string(i), peerMac));
    ASSERT_TRUE(attachToBridge(sw, "p" + std::to_string(i)));
    // The descriptors are collected before the sandbox starts, so its child processes inherit them
    // and can enter the namespaces without looking them up by name.
    fds.push_back(clients[i]->fd());
    ASSERT_GE(fds.back(), 0);
  }
  Served served;
  TempDir shared;
  auto args = served.serverArgs("s0", kClients);
  if (GetParam()) args.push_back("--broadcast-replies");
  NamespaceProcess process(server, args, shared.file("server.log"));
  SandboxOptions o;
  o.sharedDirectory = shared.path();
  int rc = runInSandbox(o, [&fds] {
    std::vector<pid_t> children;
    for (int i = 0; i < kClients; ++i) {
      pid_t pid = ::fork();
      if (pid == 0) {
        // setns moves just the calling process, hence one child per machine. Status 30 lies
        // outside the 20 to 26 of converse and so points to this step.
        if (::setns(fds[static_cast<size_t>(i)], CLONE_NEWNET) != 0) ::_exit(30);
        ::_exit(converse("/shared/client" + std::to_string(i), "node" + std::to_string(i)));
      }
      children.push_back(pid);
    }
    int failed = 0;
    for (pid_t pid : children) {
      int status = 0;
      ::waitpid(pid, &status, 0);
      // Counts the machines that did not end with status 0. The count becomes the sandbox's
      // status, so 0 means that all eight finished.
      failed += !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    return failed;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(process.wait(10), 0);
  for (int i = 0; i < kClients; ++i)
    expectReceived(served, shared.file("client" + std::to_string(i)), "keep 0 selected 0\n");
  std::string log = text(readFile(shared.file("server.log")));
  EXPECT_NE(log.find("\"message\":\"8 finished, 0 stopped\""), std::string::npos) << log;
  // Confirms that the server really ran in the mode the parameter asks for; the files alone would
  // look the same in both.
  EXPECT_NE(log.find(GetParam() ? "), replies broadcast\"" : "), replies to each machine's own address\""),
            std::string::npos)
      << log;
}

INSTANTIATE_TEST_SUITE_P(, InstallProtocolMany, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Broadcast" : "Frames"); });

}  // namespace
}  // namespace qv::test
