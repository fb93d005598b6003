/*
 * Splits one UDP broadcast datagram into IPv4 fragments and sends them through a packet socket to
 * a single hardware address. open must succeed before send, because it finds the interface index,
 * MTU and source address that send uses. send has fragmentBroadcast fill the sender's
 * BroadcastFragments, then points one message at the two pieces of each fragment and hands the
 * batch to the kernel. These arrays are kept between calls, so a sender works on one datagram at a
 * time.
 */
#include "frame_sender.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "base/byte_order.h"
#include "network/net_interface.h"

namespace qv {

namespace {

constexpr uint8_t kUdpProtocol = 17;

// One round may carry again, hence the loop: 0x1ffff becomes 0xffff + 1 = 0x10000, and only the
// second round gives 1.
uint16_t fold(uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

uint16_t finishChecksum(uint64_t sum) { return static_cast<uint16_t>(~fold(sum)); }

}  // namespace

uint16_t onesComplementSum(const uint8_t* data, size_t length) {
  if constexpr (std::endian::native == std::endian::little) {
    // Eight bytes at a time in the machine's order, the carries added back
    // in; the folded sum is then the big-endian one with its bytes swapped.
    uint64_t sum = 0;
    size_t i = 0;
    for (; i + 8 <= length; i += 8) {
      uint64_t word;
      std::memcpy(&word, data + i, 8);
      sum += word;
      // The sum is below the word just added exactly when the addition wrapped; the lost 2^64
      // counts as 1 in ones-complement arithmetic.
      sum += sum < word;
    }
    uint64_t tail = 0;  // the last bytes, zero behind them
    if (i < length) std::memcpy(&tail, data + i, length - i);
    sum += tail;
    sum += sum < tail;
    // Adding the two halves first leaves at most 33 bits, so nothing overflows before the fold.
    uint16_t folded = fold((sum & 0xffffffffu) + (sum >> 32));
    // Bytes 12 34 were read as 0x3412 and come out as 0x1234.
    return static_cast<uint16_t>(folded << 8 | folded >> 8);
  } else {
    uint64_t sum = 0;
    size_t i = 0;
    for (; i + 2 <= length; i += 2) sum += loadBe16(data + i);
    if (i < length) sum += static_cast<uint64_t>(data[i]) << 8;
    return fold(sum);
  }
}

void fragmentBroadcast(uint32_t sourceAddress, uint16_t id, const uint8_t* payload, size_t length, size_t mtu,
                       BroadcastFragments& fragments) {
  const size_t datagram = kUdpHeaderSize + length;
  // With an MTU of 1500 a piece is 1480 bytes, so a 2000-byte payload makes a datagram of 2008 and
  // two fragments. The MTU must leave at least 8 bytes after the IP header, or the division below
  // is by zero.
  const size_t piece = (mtu - kIpHeaderSize) & ~size_t{7};  // fragment offsets count 8-byte units
  const size_t count = (datagram + piece - 1) / piece;
  // Grown before a pointer into the headers is taken, since resizing may move them. The arrays
  // never shrink, so count alone tells how many entries belong to this datagram.
  if (fragments.headers.size() < count * kFragmentHeaderRoom) fragments.headers.resize(count * kFragmentHeaderRoom);
  if (fragments.pieces.size() < 2 * count) fragments.pieces.resize(2 * count);
  fragments.count = count;

  // The UDP header, checksummed over the pseudo-header as a receiver checks it.
  uint8_t* udp = fragments.headers.data() + kIpHeaderSize;
  storeBe16(udp, kInstallationPort);
  storeBe16(udp + 2, kInstallationPort);
  storeBe16(udp + 4, static_cast<uint16_t>(datagram));
  // The checksum field must be zero while it is summed.
  storeBe16(udp + 6, 0);
  uint8_t pseudo[12];
  storeBe32(pseudo, sourceAddress);
  storeBe32(pseudo + 4, INADDR_BROADCAST);
  pseudo[8] = 0;
  pseudo[9] = kUdpProtocol;
  storeBe16(pseudo + 10, static_cast<uint16_t>(datagram));
  // Partial sums may be added in any order because the pseudo-header and UDP header have even
  // lengths; only the payload, which comes last, can need padding.
  uint64_t sum = uint64_t{onesComplementSum(payload, length)} + onesComplementSum(pseudo, sizeof pseudo) +
                 onesComplementSum(udp, kUdpHeaderSize);
  uint16_t checksum = finishChecksum(sum);
  // In UDP over IPv4 a zero field means "no checksum", so a computed zero is sent as its equal,
  // 0xffff.
  storeBe16(udp + 6, checksum == 0 ? 0xffff : checksum);

  // Offsets below are into the UDP datagram; the first fragment's piece
  // begins with the UDP header, kept beside its IP header.
  for (size_t i = 0, offset = 0; i < count; ++i, offset += piece) {
    size_t n = std::min(piece, datagram - offset);
    bool more = offset + n < datagram;
    uint8_t* ip = fragments.headers.data() + i * kFragmentHeaderRoom;
    ip[0] = 0x45;  // version 4, 20-byte header
    ip[1] = 0;
    storeBe16(ip + 2, static_cast<uint16_t>(kIpHeaderSize + n));
    storeBe16(ip + 4, id);
    // 0x2000 is the more-fragments flag; offset 1480 is stored as 185.
    storeBe16(ip + 6, static_cast<uint16_t>((more ? 0x2000 : 0) | (offset / 8)));
    ip[8] = 64;
    ip[9] = kUdpProtocol;
    storeBe16(ip + 10, 0);
    storeBe32(ip + 12, sourceAddress);
    storeBe32(ip + 16, INADDR_BROADCAST);
    storeBe16(ip + 10, finishChecksum(onesComplementSum(ip, kIpHeaderSize)));
    size_t headerBytes = kIpHeaderSize + (i == 0 ? kUdpHeaderSize : 0);
    // The first fragment spends 8 bytes of its piece on the UDP header, so a second one at
    // datagram offset 1480 starts at payload byte 1472.
    size_t payloadStart = i == 0 ? 0 : offset - kUdpHeaderSize;
    size_t payloadBytes = n - (i == 0 ? std::min(n, kUdpHeaderSize) : 0);
    fragments.pieces[2 * i] = {ip, headerBytes};
    fragments.pieces[2 * i + 1] = {const_cast<uint8_t*>(payload) + payloadStart, payloadBytes};
  }
}

bool FrameSender::open(const std::string& interface, std::string& error) {
  // Protocol 0: the socket takes no frames in, it only sends.
  UniqueFd fd(::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    error = std::string("packet socket: ") + std::strerror(errno);
    return false;
  }
  ifreq request{};
  // At most 15 characters are copied into the zeroed request, so the name stays terminated.
  std::memcpy(request.ifr_name, interface.data(), std::min(interface.size(), size_t{IFNAMSIZ - 1}));
  if (::ioctl(fd.get(), SIOCGIFHWADDR, &request) != 0 || request.ifr_hwaddr.sa_family != ARPHRD_ETHER) {
    error = interface + ": not an Ethernet interface";
    return false;
  }
  if (::ioctl(fd.get(), SIOCGIFINDEX, &request) != 0) {
    error = interface + ": " + std::strerror(errno);
    return false;
  }
  // Copied out before the next ioctl, because the results share one union in the request; the name
  // lies outside it and stays valid.
  interfaceIndex_ = request.ifr_ifindex;
  if (::ioctl(fd.get(), SIOCGIFMTU, &request) != 0 || request.ifr_mtu < 68) {
    error = interface + ": no usable MTU";
    return false;
  }
  mtu_ = static_cast<size_t>(request.ifr_mtu);
  sourceAddress_ = 0;
  if (::ioctl(fd.get(), SIOCGIFADDR, &request) == 0)
    sourceAddress_ = ntohl(reinterpret_cast<sockaddr_in*>(&request.ifr_addr)->sin_addr.s_addr);
  // Straight to the device: the frames need no queueing discipline's turn.
  int one = 1;
  ::setsockopt(fd.get(), SOL_PACKET, PACKET_QDISC_BYPASS, &one, sizeof one);
  // Set only after the checks above, so a first open that fails leaves valid() false.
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
  // The fragments share one id, by which the receiver puts them together; the counter wraps from
  // 65535 to 0.
  fragmentBroadcast(sourceAddress_, nextId_++, payload, length, mtu_, fragments_);
  // All fragments in one call.
  if (messages_.size() < fragments_.count) messages_.resize(fragments_.count);
  for (size_t i = 0; i < fragments_.count; ++i) {
    messages_[i] = {};
    messages_[i].msg_hdr.msg_name = &destination;
    messages_[i].msg_hdr.msg_namelen = sizeof destination;
    messages_[i].msg_hdr.msg_iov = &fragments_.pieces[2 * i];
    messages_[i].msg_hdr.msg_iovlen = 2;
  }
  // A short count means some fragments did not go out and the receiver cannot complete the
  // datagram, so it is reported as failure.
  return ::sendmmsg(fd_.get(), messages_.data(), static_cast<unsigned>(fragments_.count), 0) ==
         static_cast<int>(fragments_.count);
}

}  // namespace qv
