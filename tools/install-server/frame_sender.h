#pragma once
// Replies as Ethernet frames to the one machine they are for. The datagram
// is what the machine's socket expects (IPv4 to 255.255.255.255, UDP from
// port 5000 to port 5000), but the frame goes to the machine's hardware
// address instead of everyone's, so a switch or bridge carries it to that
// machine alone: with many machines on one segment, each no longer takes in
// every other machine's files. Fragmented to the interface's MTU as the IP
// layer does for a broadcast.
//
// A reply is sent from where it lies: the IP and UDP headers of its
// fragments are written into buffers the sender keeps, and each fragment
// goes out as its headers followed by a piece of the caller's bytes, so no
// reply is copied on its way to the kernel.
#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "network/packet.h"

namespace qv {

constexpr size_t kIpHeaderSize = 20;
constexpr size_t kUdpHeaderSize = 8;

// The fragments of one UDP datagram from source:5000 to 255.255.255.255:5000:
// for each, its headers (the IP header; the first also carries the UDP
// header) and where its piece of the payload lies. Built anew in place by
// fragmentBroadcast, which reuses the storage of the previous datagram.
struct BroadcastFragments {
  size_t count = 0;
  std::vector<uint8_t> headers;  // kFragmentHeaderRoom bytes per fragment
  std::vector<iovec> pieces;     // two per fragment: its headers, its payload piece
};
constexpr size_t kFragmentHeaderRoom = kIpHeaderSize + kUdpHeaderSize;

// Fills fragments for payload (which must outlive their use), each IP packet
// at most mtu bytes.
void fragmentBroadcast(uint32_t sourceAddress, uint16_t id, const uint8_t* payload, size_t length, size_t mtu,
                       BroadcastFragments& fragments);

// The ones-complement sum of data read as big-endian 16-bit words (a last
// odd byte padded with zero), folded to 16 bits and not complemented.
uint16_t onesComplementSum(const uint8_t* data, size_t length);

class FrameSender {
 public:
  // A packet socket on the interface; false (with error) where there is
  // none to be had (no CAP_NET_RAW, not an Ethernet interface).
  bool open(const std::string& interface, std::string& error);
  bool valid() const { return fd_.valid(); }
  bool send(const HwAddress& to, const uint8_t* payload, size_t length);

 private:
  UniqueFd fd_;
  int interfaceIndex_ = 0;
  size_t mtu_ = 1500;
  uint32_t sourceAddress_ = 0;  // the interface's IPv4 address, or 0.0.0.0
  uint16_t nextId_ = 1;
  BroadcastFragments fragments_;
  std::vector<mmsghdr> messages_;
};

}  // namespace qv
