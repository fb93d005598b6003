// The network installation against a server that misbehaves: file names
// that would leave /flash, sizes that do not match, a package cut short,
// a server that stops answering in the middle of a file. A scripted peer in
// its own network namespace speaks the protocol, answering each request
// of the installing machine with the next reply of its script.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>

#include "disk_sandbox.h"
#include "engine_sandbox.h"
#include "net_namespace.h"
#include "flow_run.h"
#include "network/network_installation.h"
#include "network/packet.h"
#include "package_shelf.h"
#include "sandbox.h"
#include "test_support.h"

namespace qv::test {
namespace {

const HwAddress kServer = {0x02, 0, 0, 0, 0x0a, 0x01};
constexpr size_t kChunk = 4000;

using Body = std::optional<std::string>;  // none: the server stays silent from then on

// What the peer sends for one file: its "FILE" header and then its data
// blocks and the empty block that ends it.
void addFile(std::vector<Body>& replies, const std::string& name, long announced,
             const std::string& bytes, bool silentAfterHalf = false) {
  replies.push_back("FILE\n" + name + "\n" + std::to_string(announced) + "\n");
  for (size_t at = 0; at < bytes.size(); at += kChunk) {
    if (silentAfterHalf && at >= bytes.size() / 2) {
      replies.push_back(std::nullopt);
      return;
    }
    replies.push_back(bytes.substr(at, kChunk));
  }
  replies.push_back(std::string());
}

std::string fileBytes(const std::string& path) {
  auto bytes = readFile(path);
  return std::string(bytes.begin(), bytes.end());
}

// The peer, in a child that joined the server's namespace: one UDP socket
// on s0, port 5000, broadcasting its replies. "DRVR" and "DSCV" begin a
// conversation (its numbering starts again); a request repeated with the
// same number gets the same reply again.
pid_t startPeer(const NetNamespace& ns, const std::string& drivers,
                const std::vector<Body>& installation) {
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (::setns(ns.fd(), CLONE_NEWNET) != 0) ::_exit(100);
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  int on = 1;
  ::setsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  ::setsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, "s0", 3);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(5000);
  if (::bind(s, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) ::_exit(101);
  sockaddr_in everybody = any;
  everybody.sin_addr.s_addr = htonl(INADDR_BROADCAST);

  std::vector<Body> driverReplies = {"OFDR\n"};
  addFile(driverReplies, "drivers.lpk", static_cast<long>(drivers.size()), drivers);
  driverReplies.push_back("END\n");
  std::vector<Body> installReplies = {"OFFR\nscripted\n\n", "OK", "OK"};
  installReplies.insert(installReplies.end(), installation.begin(), installation.end());
  installReplies.push_back("END\n");

  const std::vector<Body>* script = nullptr;
  size_t next = 0;
  uint16_t seq = 0, lastRequest = 0;
  std::vector<uint8_t> lastReply;
  const time_t end = std::time(nullptr) + 90;
  while (std::time(nullptr) < end) {
    uint8_t in[4096];
    ssize_t n = ::recv(s, in, sizeof in, MSG_DONTWAIT);
    if (n < static_cast<ssize_t>(kHeaderSize)) {
      ::usleep(2000);
      continue;
    }
    const PacketHeader request = readPacketHeader(in);
    if (request.sender == kServer) continue;  // our own broadcast
    const std::string tag(reinterpret_cast<const char*>(in + kHeaderSize),
                          std::min<size_t>(4, n - kHeaderSize));
    // The answer to a broadcast acknowledges nothing: the client numbers
    // each broadcast's copies afresh.
    const bool broadcast = tag == "DRVR" || tag == "DSCV";
    if (broadcast) {
      script = tag == "DRVR" ? &driverReplies : &installReplies;
      next = 0;
      seq = 0;
    } else if (script && request.seq == lastRequest && !lastReply.empty()) {
      ::sendto(s, lastReply.data(), lastReply.size(), 0, reinterpret_cast<sockaddr*>(&everybody),
               sizeof everybody);
      continue;
    }
    if (!script) continue;
    Body body;
    if (tag == "WTRM") {
      body = "TERM";
    } else if (next < script->size()) {
      body = (*script)[next];
      if (body) ++next;
    }
    if (!body) continue;  // silent
    // The first request after a broadcast carries the broadcast's number
    // again: only requests within the conversation are repeats.
    lastRequest = broadcast ? 0 : request.seq;
    lastReply.assign(kHeaderSize + body->size(), 0);
    writePacketHeader(lastReply.data(),
                      {kServer, request.sender, static_cast<uint16_t>(body->size()), ++seq,
                       broadcast ? uint16_t{0} : request.seq});
    std::memcpy(lastReply.data() + kHeaderSize, body->data(), body->size());
    ::sendto(s, lastReply.data(), lastReply.size(), 0, reinterpret_cast<sockaddr*>(&everybody),
             sizeof everybody);
  }
  ::_exit(0);
}

// The flow, then what it left in the sandbox's root besides its own
// directories.
int flowInSandbox() {
  const int result = runNetworkFlow(false, 60);
  struct stat st;
  std::string left;
  for (const char* path : {"/evil.scr", "/empty", "/x.scr", "/rw", "/etc"})
    if (::stat(path, &st) == 0) left += std::string(path) + "\n";
  std::ofstream("/shared/report") << left;
  return result;
}

std::string debugfsCat(const std::string& partition, const std::string& path) {
  std::string out;
  runCommand("debugfs -R 'cat " + path + "' '" + partition + "' 2>/dev/null", &out);
  return out;
}

TEST(NetworkInstallationFaults, MisbehavingServer) {
  QV_REQUIRE_SANDBOX();
  PackageShelf shelf;
  const std::string drivers =
      fileBytes(shelf.build("quorvant-drivers", "1.0", {{"lib/qv-drivers/ok", "ok\n"}}));
  const std::string base =
      fileBytes(shelf.build("quorvant-base", "1.0", {{"etc/base.conf", "base\n"}}));
  // Incompressible, so that the package spans several blocks.
  std::string noise(20000, '\0');
  uint32_t x = 7;
  for (char& ch : noise) ch = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  const std::string big =
      fileBytes(shelf.build("demo-routing", "1.0", {{"etc/routing.conf", noise}}));
  const std::string kSoftwareInstalled = "\nSoftware installed.\n";
  const std::string kBadConnection = "\nFATAL ERROR: bad network connection\n";
  struct Case {
    const char* what;
    std::vector<Body> files;
    int status;                    // the flow's result: 0 true, 1 false
    std::string printed;           // a text the flow prints
    std::string baseConf, script;  // on the disk afterwards
  };
  std::vector<Case> cases;
  {
    Case c{"a name that climbs out of /flash ends the file list",
           {},
           0,
           kSoftwareInstalled,
           "base\n",
           ""};
    addFile(c.files, "quorvant-base.lpk", static_cast<long>(base.size()), base);
    addFile(c.files, "../evil.scr", 5, "evil\n");
    cases.push_back(c);
  }
  {
    Case c{"a name with a directory ends the file list", {}, 0, kSoftwareInstalled, "", ""};
    addFile(c.files, "rw/x.scr", 5, "evil\n");
    cases.push_back(c);
  }
  {
    // The size is only a hint: what arrives is written.
    Case c{"a script shorter than announced", {}, 0, kSoftwareInstalled, "", "ten bytes\n"};
    addFile(c.files, "site.scr", 100, "ten bytes\n");
    cases.push_back(c);
  }
  {
    Case c{
        "a package cut short installs nothing of itself", {}, 0, kSoftwareInstalled, "base\n", ""};
    addFile(c.files, "quorvant-base.lpk", static_cast<long>(base.size()), base);
    addFile(c.files, "demo-routing.lpk", static_cast<long>(big.size()),
            big.substr(0, big.size() / 2));
    cases.push_back(c);
  }
  {
    Case c{"silence in the middle of a package", {}, 1, kBadConnection, "base\n", ""};
    addFile(c.files, "quorvant-base.lpk", static_cast<long>(base.size()), base);
    addFile(c.files, "demo-routing.lpk", static_cast<long>(big.size()), big, true);
    cases.push_back(c);
  }
  {
    // No answer for the next file is no end of the list: the rest of it
    // would be left out of an installation reported as complete.
    Case c{"silence after a whole package", {}, 1, kBadConnection, "base\n", ""};
    addFile(c.files, "quorvant-base.lpk", static_cast<long>(base.size()), base);
    c.files.push_back(std::nullopt);
    cases.push_back(c);
  }
  {
    // What arrived of the script stays.
    Case c{"silence in the middle of a script", {}, 1, kBadConnection, "", std::string(4000, 's')};
    c.files.push_back(std::string("FILE\nsite.scr\n9000\n"));
    c.files.push_back(std::string(4000, 's'));
    c.files.push_back(std::nullopt);
    cases.push_back(c);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NetNamespace server, client;
    ASSERT_TRUE(server.valid() && client.valid() &&
                addVethPair(client, "c0", "02:1a:2b:3c:4d:5e", server, "s0", "02:00:00:00:0a:01"));
    TestDrive drive(200ull << 20);
    ASSERT_TRUE(drive.valid());
    const pid_t peer = startPeer(server, drivers, c.files);
    ASSERT_GT(peer, 0);
    SandboxOptions o;
    o.networkNamespace = client.name();
    o.devices = drive.nodes("/dev/sda");
    SandboxRun run = runWithOutput(o, [] { return flowInSandbox(); });
    ::kill(peer, SIGKILL);
    ::waitpid(peer, nullptr, 0);
    EXPECT_EQ(run.status, c.status) << run.out.substr(0, 2000);
    EXPECT_NE(run.out.find(c.printed), std::string::npos) << run.out.substr(0, 2000);
    if (c.status != 0) EXPECT_EQ(run.out.find(kSoftwareInstalled), std::string::npos) << run.out.substr(0, 2000);
    EXPECT_EQ(run.report, "") << "written outside /flash";
    EXPECT_EQ(drive.tableOnImage(), drive.partitionDeviceRanges());
    const std::string data = drive.partition(2)->path();
    EXPECT_EQ(debugfsCat(data, "/etc/base.conf"), c.baseConf);
    EXPECT_TRUE(debugfsCat(data, "/etc/routing.conf").empty())
        << "nothing of a broken package installed";
    EXPECT_EQ(debugfsCat(data, "/var/pdb/demo-routing/version"), "")
        << "nothing of a broken package recorded";
    EXPECT_TRUE(debugfsCat(data, "/site.scr") == c.script);
    EXPECT_EQ(debugfsCat(data, "/evil.scr"), "");
  }
}

}  // namespace
}  // namespace qv::test
