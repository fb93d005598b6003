#pragma once
// A protocol datagram as a machine sends it: the header with the given
// addresses and numbers, then the body. For the server tests.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "network/packet.h"

namespace qv::test {

inline std::vector<uint8_t> datagram(const HwAddress& sender, const HwAddress& receiver, uint16_t seq, uint16_t ack,
                                     const std::string& body) {
  std::vector<uint8_t> d(kHeaderSize + body.size());
  PacketHeader h;
  h.sender = sender;
  h.receiver = receiver;
  h.bodyLength = static_cast<uint16_t>(body.size());
  h.seq = seq;
  h.ack = ack;
  writePacketHeader(d.data(), h);
  std::memcpy(d.data() + kHeaderSize, body.data(), body.size());
  return d;
}

}  // namespace qv::test
