#pragma once
// The installation protocol's packet: a 20-byte header (sender and receiver
// hardware addresses, body length, sequence and acknowledgement numbers, all
// numbers little-endian) followed by the body. Both ends of the wire use the
// header helpers; the client's numbering and its checks on every received
// packet live here too.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qv {

constexpr size_t kHwAddressSize = 6;
using HwAddress = std::array<uint8_t, kHwAddressSize>;

// Largest datagram received; the size of every packet buffer.
constexpr size_t kPacketSize = 4096;
using Packet = std::array<uint8_t, kPacketSize>;

// Header fields.
constexpr size_t kSenderOffset = 0;
constexpr size_t kReceiverOffset = 6;
constexpr size_t kReservedOffset = 12;
constexpr size_t kBodyLengthOffset = 14;
constexpr size_t kSeqOffset = 16;
constexpr size_t kAckOffset = 18;
constexpr size_t kHeaderSize = 20;
constexpr size_t kBodyOffset = kHeaderSize;
// The largest body that fits a packet buffer.
constexpr size_t kMaxBodyLength = kPacketSize - kHeaderSize;
static_assert(kMaxBodyLength == 4076);

struct PacketHeader {
  HwAddress sender{};
  HwAddress receiver{};
  uint16_t bodyLength = 0;
  uint16_t seq = 0;
  uint16_t ack = 0;
};

PacketHeader readPacketHeader(const uint8_t* packet);
// Writes all 20 header bytes (the reserved field as 0).
void writePacketHeader(uint8_t* packet, const PacketHeader& header);

inline uint8_t* packetBody(Packet& packet) { return packet.data() + kBodyOffset; }
inline const uint8_t* packetBody(const Packet& packet) { return packet.data() + kBodyOffset; }
// True when the header's body length is at least 4 and the body begins with tag.
bool bodyBeginsWith(const uint8_t* packet, std::string_view tag);

bool isZeroHwAddress(const HwAddress& address);
// "02:1A:2B:3C:4D:5E": upper-case hexadecimal, colons between.
std::string formatHwAddress(const HwAddress& address);
// Reads that form (either case); false for anything else.
bool parseHwAddress(std::string_view text, HwAddress& address);

// The numbering of one conversation as the client sees it.
struct SequenceState {
  uint32_t lastSentSeq = 0;      // number of the last packet built; 0 before the first
  uint32_t lastReceivedSeq = 0;  // number of the last packet accepted; 0 before the first
  HwAddress ownHwAddress{};      // the interface in use
  HwAddress serverHwAddress{};   // all zero while no server is known
};

// Fills bytes 0 to 19 of a request whose body is in place, numbering it.
void buildHeader(SequenceState& state, Packet& packet, size_t bodyLength);
// The checks on a received packet of length n (negative: nothing received).
// An accepted packet advances lastReceivedSeq.
bool acceptPacket(SequenceState& state, const Packet& packet, int n);

}  // namespace qv
