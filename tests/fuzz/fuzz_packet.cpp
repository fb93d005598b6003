// Received packets are outside input: the client's checks and its reading of
// offers and "FILE" headers must survive anything. The first 16 bytes set the
// client's numbering and addresses, the rest is the datagram.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/byte_order.h"
#include "network/packet.h"
#include "network/protocol_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 16) return 0;
  qv::SequenceState state;
  std::memcpy(state.ownHwAddress.data(), data, 6);
  std::memcpy(state.serverHwAddress.data(), data + 6, 6);
  state.lastSentSeq = qv::loadLe16(data + 12);
  state.lastReceivedSeq = qv::loadLe16(data + 14) * ((data[15] & 0x80) ? 1u : 0u);
  data += 16;
  size -= 16;
  qv::Packet packet{};
  size_t n = std::min(size, packet.size());
  std::memcpy(packet.data(), data, n);
  bool accepted = qv::acceptPacket(state, packet, static_cast<int>(n));
  size_t bodyLength = n > qv::kHeaderSize ? n - qv::kHeaderSize : 0;
  if (accepted && qv::readPacketHeader(packet.data()).bodyLength != bodyLength) __builtin_trap();
  bool keep = false;
  qv::parseOffer(qv::packetBody(packet), bodyLength, keep);
  std::string name;
  int32_t fileSize = 0;
  if (qv::parseFileHeader(qv::packetBody(packet), bodyLength, name, fileSize) == qv::FileHeaderResult::Announced &&
      (fileSize < 0 || name.size() > qv::kMaxFileName || name.find('/') != std::string::npos))
    __builtin_trap();
  return 0;
}
