// The client's socket filter in the kernel: datagrams from another namespace
// over a veth pair, and the client's own broadcast coming back, with the
// filter the kernel attached and, for comparison, with it taken off again.
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "net_namespace.h"
#include "network/net_interface.h"
#include "network/packet.h"
#include "sandbox.h"
#include "test_support.h"

namespace qv::test {
namespace {

const HwAddress kOwn = {0x02, 0x00, 0x00, 0x00, 0x00, 0x10};
const HwAddress kServer = {0x02, 0x00, 0x00, 0x00, 0x0a, 0x01};
const HwAddress kOther = {0x02, 0x00, 0x00, 0x00, 0x01, 0x07};
const HwAddress kZero = {};

struct Sent {
  HwAddress sender, receiver;
  const char* body;
};

// In order: three that the filter drops, then two that it keeps.
const Sent kBatch[] = {
    {kOwn, kZero, "MINE"},       // looks like our own broadcast
    {kOther, kServer, "RETR"},   // another machine's request
    {kServer, kOther, "DATA"},   // the server's answer to another machine
    {kServer, kOwn, "OURS"},     // the server's answer to us
    {kOther, kZero, "DSCV"},     // another machine's search
};

struct Batch {
  const Sent* first;
  size_t count;
};

// From the peer's namespace: the datagrams as broadcasts from port 5000.
int sendFromPeer(void* context) {
  auto* batch = static_cast<Batch*>(context);
  UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  int one = 1;
  ::setsockopt(s.get(), SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  ::setsockopt(s.get(), SOL_SOCKET, SO_BINDTODEVICE, "p0", 3);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(kInstallationPort);
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return 1;
  sockaddr_in to = local;
  to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  for (size_t i = 0; i < batch->count; ++i) {
    const Sent& d = batch->first[i];
    Packet p{};
    PacketHeader h;
    h.sender = d.sender;
    h.receiver = d.receiver;
    h.bodyLength = 4;
    h.seq = 1;
    writePacketHeader(p.data(), h);
    std::memcpy(packetBody(p), d.body, 4);
    if (::sendto(s.get(), p.data(), kHeaderSize + 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) !=
        static_cast<ssize_t>(kHeaderSize + 4))
      return 2;
  }
  return 0;
}

bool waitRunning(const NetInterface& ni) {
  for (int i = 0; i < 200; ++i) {
    ifreq request{};
    std::strncpy(request.ifr_name, "c0", IFNAMSIZ - 1);
    if (::ioctl(ni.socketFd, SIOCGIFFLAGS, &request) == 0 && (request.ifr_flags & IFF_RUNNING)) return true;
    ::usleep(10000);
  }
  return false;
}

// The bodies of what waits on the socket once the first datagram is there,
// as receiveDatagram hands them out, separated by blanks.
std::string drain(NetInterface& ni) {
  fd_set ready;
  FD_ZERO(&ready);
  FD_SET(ni.socketFd, &ready);
  timeval wait{2, 0};
  if (::select(ni.socketFd + 1, &ready, nullptr, nullptr, &wait) != 1) return "nothing";
  ::usleep(100000);  // the rest of the batch follows within microseconds
  std::string bodies;
  Packet buffer;
  int n;
  while ((n = receiveDatagram(ni, buffer)) >= 0)
    bodies += (bodies.empty() ? "" : " ") + std::string(reinterpret_cast<const char*>(packetBody(buffer)), 4);
  return bodies;
}

TEST(ClientSocketFilter, TheKernelDropsOwnAndOtherMachinesDatagrams) {
  QV_REQUIRE_SANDBOX();
  NetNamespace client, peer;
  ASSERT_TRUE(client.valid() && peer.valid());
  ASSERT_TRUE(addVethPair(client, "c0", formatHwAddress(kOwn), peer, "p0", "02:00:00:00:0a:01"));
  TempDir shared;
  SandboxOptions o;
  o.networkNamespace = client.name();
  o.sharedDirectory = shared.path();
  int peerFd = peer.fd();
  ASSERT_GE(peerFd, 0);
  int rc = runInSandbox(o, [peerFd] {
    InterfaceList list = enumerateInterfaces();
    if (list.count != 1) return 10;
    NetInterface& ni = *list.entries[0];
    if (!waitRunning(ni)) return 11;
    std::ofstream out("/shared/found");
    Batch batch{kBatch, std::size(kBatch)};
    if (runInNamespace(peerFd, sendFromPeer, &batch) != 0) return 12;
    out << "filtered: " << drain(ni) << "\n";

    // Our own broadcast loops back at once; the peer's marker comes after it.
    Packet own{};
    PacketHeader h;
    h.sender = ni.hwAddress;
    h.bodyLength = 4;
    h.seq = 1;
    writePacketHeader(own.data(), h);
    std::memcpy(packetBody(own), "DSCV", 4);
    if (sendDatagram(ni, own.data(), kHeaderSize + 4) != static_cast<int>(kHeaderSize + 4)) return 13;
    Batch marker{&kBatch[3], 1};
    if (runInNamespace(peerFd, sendFromPeer, &marker) != 0) return 14;
    out << "own broadcast: " << drain(ni) << "\n";

    // Without the filter everything reaches the socket.
    int unused = 0;
    if (::setsockopt(ni.socketFd, SOL_SOCKET, SO_DETACH_FILTER, &unused, sizeof unused) != 0) return 15;
    if (runInNamespace(peerFd, sendFromPeer, &batch) != 0) return 16;
    out << "unfiltered: " << drain(ni) << "\n";
    releaseInterfaces(list);
    return 0;
  });
  ASSERT_EQ(rc, 0);
  auto bytes = readFile(shared.file("found"));
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()),
            "filtered: OURS DSCV\n"
            "own broadcast: OURS\n"
            "unfiltered: MINE RETR DATA OURS DSCV\n");
}

}  // namespace
}  // namespace qv::test
