#pragma once
// Replies as Ethernet frames to the one machine they are for. The datagram
// is what the machine's socket expects (IPv4 to 255.255.255.255, UDP from
// port 5000 to port 5000), but the frame goes to the machine's hardware
// address instead of everyone's, so a switch or bridge carries it to that
// machine alone: with many machines on one segment, each no longer takes in
// every other machine's files. Fragmented to the interface's MTU as the IP
// layer does for a broadcast.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "network/packet.h"

namespace qv {

// The IPv4 packets (header and piece) of one UDP datagram from source:5000 to
// 255.255.255.255:5000 with the given payload, each at most mtu bytes.
std::vector<std::vector<uint8_t>> buildBroadcastFragments(uint32_t sourceAddress, uint16_t id, const uint8_t* payload,
                                                          size_t length, size_t mtu);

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
};

}  // namespace qv
