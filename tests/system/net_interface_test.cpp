// The installer's network cards, found and prepared inside network
// namespaces the tests make: nothing here touches the host's interfaces.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "net_namespace.h"
#include "network/net_interface.h"
#include "sandbox.h"
#include "test_support.h"

namespace qv::test {
namespace {

// What the sandboxed enumeration saw, one line per usable card:
// "name-in-/proc/net/dev-order MAC port bound-device flags address".
std::string describeInterface(const NetInterface& ni) {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  ::getsockname(ni.socketFd, reinterpret_cast<sockaddr*>(&local), &length);
  char device[IFNAMSIZ + 1] = {};
  socklen_t deviceLength = IFNAMSIZ;
  ::getsockopt(ni.socketFd, SOL_SOCKET, SO_BINDTODEVICE, device, &deviceLength);
  ifreq request{};
  unsigned flags = 0;
  // The kernel reports a veth as running once its link watch has seen the peer up.
  for (int i = 0; i < 200 && !(flags & IFF_RUNNING); ++i) {
    if (i) ::usleep(10000);
    std::strncpy(request.ifr_name, device, IFNAMSIZ - 1);
    ::ioctl(ni.socketFd, SIOCGIFFLAGS, &request);
    flags = static_cast<unsigned short>(request.ifr_flags);
  }
  std::string text = formatHwAddress(ni.hwAddress) + " port=" + std::to_string(ntohs(local.sin_port)) +
                     " device=" + device;
  text += (flags & IFF_UP) ? " up" : "";
  text += (flags & IFF_RUNNING) ? " running" : "";
  text += (flags & IFF_PROMISC) ? " promisc" : "";
  std::strncpy(request.ifr_name, device, IFNAMSIZ - 1);
  if (::ioctl(ni.socketFd, SIOCGIFADDR, &request) == 0) {
    char address[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&request.ifr_addr)->sin_addr, address, sizeof address);
    text += std::string(" address=") + address;
  } else {
    text += " address=none";
  }
  char destination[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &ni.destination.sin_addr, destination, sizeof destination);
  text += " to=" + std::string(destination) + ":" + std::to_string(ntohs(ni.destination.sin_port));
  return text;
}

// Enumerates inside the namespace and writes what it found to /shared/found.
int enumerateInto(const NetNamespace& ns, const std::string& shared) {
  SandboxOptions o;
  o.networkNamespace = ns.name();
  o.sharedDirectory = shared;
  return runInSandbox(o, [] {
    InterfaceList list = enumerateInterfaces();
    std::ofstream out("/shared/found");
    out << "count " << list.count << " slots " << list.entries.size() << "\n";
    for (uint32_t i = 0; i < list.count; ++i) out << describeInterface(*list.entries[i]) << "\n";
    releaseInterfaces(list);
    return 0;
  });
}

std::string found(const TempDir& shared) {
  auto bytes = readFile(shared.file("found"));
  return std::string(bytes.begin(), bytes.end());
}

TEST(NetworkCards, OnlyLoopbackGivesAnEmptyList) {
  QV_REQUIRE_SANDBOX();
  NetNamespace ns;
  ASSERT_TRUE(ns.valid());
  TempDir shared;
  ASSERT_EQ(enumerateInto(ns, shared.path()), 0);
  EXPECT_EQ(found(shared), "count 0 slots 1\n");
}

TEST(NetworkCards, TwoCardsInProcNetDevOrderOneKeepingItsAddressAndOneLeftOut) {
  QV_REQUIRE_SANDBOX();
  NetNamespace client, peer;
  ASSERT_TRUE(client.valid() && peer.valid());
  // Made in the order eth1, eth0: /proc/net/dev lists them that way round.
  ASSERT_TRUE(addVethPair(client, "eth1", "02:00:00:00:00:11", peer, "p1", "02:00:00:00:01:11"));
  ASSERT_TRUE(addVethPair(client, "eth0", "02:00:00:00:00:10", peer, "p0", "02:00:00:00:01:10"));
  // A documentation-range address that eth1 must keep (nothing is ever sent to it).
  ASSERT_EQ(client.run("ip addr add 192.0.2.7/24 dev eth1"), 0);
  // An IPv4 address cannot be set on a device whose MTU is below 68: that card is left out.
  ASSERT_EQ(client.run("ip link add ifb9 type ifb && ip link set ifb9 mtu 60"), 0);
  // The carrier of a veth end comes up a moment after the link: bring both up
  // and wait for it, so that "running" does not depend on timing.
  ASSERT_EQ(client.run("ip link set eth1 up && ip link set eth0 up"), 0);
  for (int i = 0; i < 100; ++i) {
    if (client.run("ip -o link show eth0 | grep -q LOWER_UP && ip -o link show eth1 | grep -q LOWER_UP") == 0)
      break;
    ::usleep(20000);
  }
  TempDir shared;
  ASSERT_EQ(enumerateInto(client, shared.path()), 0);
  EXPECT_EQ(found(shared),
            "count 2 slots 4\n"
            "02:00:00:00:00:11 port=5000 device=eth1 up running promisc address=192.0.2.7 "
            "to=255.255.255.255:5000\n"
            "02:00:00:00:00:10 port=5000 device=eth0 up running promisc address=none to=255.255.255.255:5000\n");
  std::string flags;
  client.run("ip -o link show ifb9", &flags);
  EXPECT_NE(flags.find("PROMISC"), std::string::npos) << "flags are set before the address fails: " << flags;
}

struct PortCase {
  uint16_t sourcePort;
  bool received;
};

struct SendContext {
  uint16_t port;
};

// From the peer's namespace: one broadcast datagram from the given source port.
int sendFromPeer(void* context) {
  auto* c = static_cast<SendContext*>(context);
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  ::setsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, "p0", 3);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(c->port);
  if (::bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return 1;
  sockaddr_in to = local;
  to.sin_port = htons(5000);
  to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  const char text[] = "hello";
  return ::sendto(s, text, sizeof text, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == sizeof text ? 0 : 2;
}

TEST(NetworkCards, DatagramsFromAnyPortButTheInstallationPortAreDropped) {
  QV_REQUIRE_SANDBOX();
  NetNamespace client, peer;
  ASSERT_TRUE(client.valid() && peer.valid());
  ASSERT_TRUE(addVethPair(client, "eth0", "02:00:00:00:00:10", peer, "p0", "02:00:00:00:01:10"));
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
    Packet buffer;
    std::ofstream out("/shared/found");
    out << "idle " << receiveDatagram(ni, buffer) << "\n";
    for (uint16_t port : {uint16_t{5001}, uint16_t{5000}}) {
      SendContext context{port};
      if (runInNamespace(peerFd, sendFromPeer, &context) != 0) return 11;
      int n = -1;
      for (int i = 0; i < 100 && ni.lastSender.sin_port != htons(port); ++i) {
        n = receiveDatagram(ni, buffer);
        ::usleep(10000);
      }
      out << "from " << port << ": " << n << "\n";
    }
    releaseInterfaces(list);
    return 0;
  });
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(found(shared), "idle -1\nfrom 5001: -1\nfrom 5000: 6\n");
}

}  // namespace
}  // namespace qv::test
