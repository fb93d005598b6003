#include "frame_sender.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/byte_order.h"
#include "network/net_interface.h"

namespace qv {

namespace {

constexpr size_t kIpHeaderSize = 20;
constexpr size_t kUdpHeaderSize = 8;
constexpr uint8_t kUdpProtocol = 17;

// The ones-complement sum of big-endian 16-bit words, four bytes at a time
// (the sum of 32-bit words folds to the same 16-bit sum).
uint64_t sumWords(const uint8_t* data, size_t length, uint64_t sum = 0) {
  size_t i = 0;
  for (; i + 4 <= length; i += 4) sum += loadBe32(data + i);
  for (; i + 2 <= length; i += 2) sum += loadBe16(data + i);
  if (i < length) sum += static_cast<uint64_t>(data[i]) << 8;
  return sum;
}

uint16_t foldChecksum(uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

}  // namespace

std::vector<std::vector<uint8_t>> buildBroadcastFragments(uint32_t sourceAddress, uint16_t id, const uint8_t* payload,
                                                          size_t length, size_t mtu) {
  // The UDP datagram, checksummed over the pseudo-header as a receiver checks it.
  std::vector<uint8_t> udp(kUdpHeaderSize + length);
  storeBe16(udp.data(), kInstallationPort);
  storeBe16(udp.data() + 2, kInstallationPort);
  storeBe16(udp.data() + 4, static_cast<uint16_t>(udp.size()));
  if (length) std::memcpy(udp.data() + kUdpHeaderSize, payload, length);
  uint8_t pseudo[12];
  storeBe32(pseudo, sourceAddress);
  storeBe32(pseudo + 4, INADDR_BROADCAST);
  pseudo[8] = 0;
  pseudo[9] = kUdpProtocol;
  storeBe16(pseudo + 10, static_cast<uint16_t>(udp.size()));
  uint16_t checksum = foldChecksum(sumWords(udp.data(), udp.size(), sumWords(pseudo, sizeof pseudo)));
  storeBe16(udp.data() + 6, checksum == 0 ? 0xffff : checksum);

  size_t piece = (mtu - kIpHeaderSize) & ~size_t{7};  // fragment offsets count 8-byte units
  std::vector<std::vector<uint8_t>> packets;
  for (size_t offset = 0; offset < udp.size(); offset += piece) {
    size_t n = std::min(piece, udp.size() - offset);
    bool more = offset + n < udp.size();
    std::vector<uint8_t> ip(kIpHeaderSize + n);
    ip[0] = 0x45;  // version 4, 20-byte header
    storeBe16(ip.data() + 2, static_cast<uint16_t>(ip.size()));
    storeBe16(ip.data() + 4, id);
    storeBe16(ip.data() + 6, static_cast<uint16_t>((more ? 0x2000 : 0) | (offset / 8)));
    ip[8] = 64;
    ip[9] = kUdpProtocol;
    storeBe32(ip.data() + 12, sourceAddress);
    storeBe32(ip.data() + 16, INADDR_BROADCAST);
    storeBe16(ip.data() + 10, foldChecksum(sumWords(ip.data(), kIpHeaderSize)));
    std::memcpy(ip.data() + kIpHeaderSize, udp.data() + offset, n);
    packets.push_back(std::move(ip));
  }
  return packets;
}

bool FrameSender::open(const std::string& interface, std::string& error) {
  // Protocol 0: the socket takes no frames in, it only sends.
  UniqueFd fd(::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    error = std::string("packet socket: ") + std::strerror(errno);
    return false;
  }
  ifreq request{};
  std::memcpy(request.ifr_name, interface.data(), std::min(interface.size(), size_t{IFNAMSIZ - 1}));
  if (::ioctl(fd.get(), SIOCGIFHWADDR, &request) != 0 || request.ifr_hwaddr.sa_family != ARPHRD_ETHER) {
    error = interface + ": not an Ethernet interface";
    return false;
  }
  if (::ioctl(fd.get(), SIOCGIFINDEX, &request) != 0) {
    error = interface + ": " + std::strerror(errno);
    return false;
  }
  interfaceIndex_ = request.ifr_ifindex;
  if (::ioctl(fd.get(), SIOCGIFMTU, &request) != 0 || request.ifr_mtu < 68) {
    error = interface + ": no usable MTU";
    return false;
  }
  mtu_ = static_cast<size_t>(request.ifr_mtu);
  sourceAddress_ = 0;
  if (::ioctl(fd.get(), SIOCGIFADDR, &request) == 0)
    sourceAddress_ = ntohl(reinterpret_cast<sockaddr_in*>(&request.ifr_addr)->sin_addr.s_addr);
  fd_ = std::move(fd);
  return true;
}

bool FrameSender::send(const HwAddress& to, const uint8_t* payload, size_t length) {
  sockaddr_ll destination{};
  destination.sll_family = AF_PACKET;
  destination.sll_protocol = htons(ETH_P_IP);
  destination.sll_ifindex = interfaceIndex_;
  destination.sll_halen = kHwAddressSize;
  std::memcpy(destination.sll_addr, to.data(), kHwAddressSize);
  auto fragments = buildBroadcastFragments(sourceAddress_, nextId_++, payload, length, mtu_);
  // All fragments in one call.
  std::vector<iovec> pieces(fragments.size());
  std::vector<mmsghdr> messages(fragments.size());
  for (size_t i = 0; i < fragments.size(); ++i) {
    pieces[i] = {fragments[i].data(), fragments[i].size()};
    messages[i] = {};
    messages[i].msg_hdr.msg_name = &destination;
    messages[i].msg_hdr.msg_namelen = sizeof destination;
    messages[i].msg_hdr.msg_iov = &pieces[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  return ::sendmmsg(fd_.get(), messages.data(), static_cast<unsigned>(messages.size()), 0) ==
         static_cast<int>(messages.size());
}

}  // namespace qv
