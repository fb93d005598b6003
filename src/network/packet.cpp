/*
 * Converts between the header's wire bytes and its fields, and keeps the numbering of a
 * conversation. A request is numbered when its header is built, and a received packet must pass
 * every check against the same SequenceState before it advances that state. The tag test and the
 * header reader do no check on the received length, so a packet from the network goes through
 * acceptPacket first.
 */
#include "network/packet.h"

#include <cstdio>
#include <cstring>

#include "base/byte_order.h"

namespace qv {

// Needs 20 readable bytes at packet; the reserved field is skipped.
PacketHeader readPacketHeader(const uint8_t* packet) {
  PacketHeader h;
  std::memcpy(h.sender.data(), packet + kSenderOffset, kHwAddressSize);
  std::memcpy(h.receiver.data(), packet + kReceiverOffset, kHwAddressSize);
  h.bodyLength = loadLe16(packet + kBodyLengthOffset);
  h.seq = loadLe16(packet + kSeqOffset);
  h.ack = loadLe16(packet + kAckOffset);
  return h;
}

void writePacketHeader(uint8_t* packet, const PacketHeader& header) {
  std::memcpy(packet + kSenderOffset, header.sender.data(), kHwAddressSize);
  std::memcpy(packet + kReceiverOffset, header.receiver.data(), kHwAddressSize);
  storeLe16(packet + kReservedOffset, 0);
  storeLe16(packet + kBodyLengthOffset, header.bodyLength);
  storeLe16(packet + kSeqOffset, header.seq);
  storeLe16(packet + kAckOffset, header.ack);
}

// Compares against the length the header claims, so a body shorter than the tag never matches
// leftover buffer bytes.
bool bodyBeginsWith(const uint8_t* packet, std::string_view tag) {
  return loadLe16(packet + kBodyLengthOffset) >= tag.size() &&
         std::memcmp(packet + kBodyOffset, tag.data(), tag.size()) == 0;
}

bool isZeroHwAddress(const HwAddress& address) {
  for (uint8_t b : address)
    if (b != 0) return false;
  return true;
}

std::string formatHwAddress(const HwAddress& a) {
  // Six pairs of digits, five colons and the terminator make 18.
  char text[18];
  std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", a[0], a[1], a[2], a[3], a[4], a[5]);
  return text;
}

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Pair i starts at 3 * i, so the last takes characters 15 and 16 and has no colon after it. The
// result is stored only once all six pairs are read; a failure leaves address untouched.
bool parseHwAddress(std::string_view text, HwAddress& address) {
  if (text.size() != 17) return false;
  HwAddress parsed{};
  for (size_t i = 0; i < kHwAddressSize; ++i) {
    int high = hexDigit(text[3 * i]);
    int low = hexDigit(text[3 * i + 1]);
    if (high < 0 || low < 0 || (i < 5 && text[3 * i + 2] != ':')) return false;
    parsed[i] = static_cast<uint8_t>(high * 16 + low);
  }
  address = parsed;
  return true;
}

// Every call uses up a number, the first being 1, so a retransmission must resend the built packet
// instead of building it again.
void buildHeader(SequenceState& state, Packet& packet, size_t bodyLength) {
  PacketHeader h;
  h.bodyLength = static_cast<uint16_t>(bodyLength);
  h.ack = static_cast<uint16_t>(state.lastReceivedSeq);
  ++state.lastSentSeq;
  h.seq = static_cast<uint16_t>(state.lastSentSeq);
  h.sender = state.ownHwAddress;
  h.receiver = state.serverHwAddress;
  writePacketHeader(packet.data(), h);
}

bool acceptPacket(SequenceState& state, const Packet& packet, int n) {
  // Also catches -1 from a failed receive, and keeps the unsigned subtraction below from wrapping.
  if (n <= 19) return false;
  PacketHeader h = readPacketHeader(packet.data());
  // A 24-byte datagram must announce a body of exactly 4.
  if (static_cast<size_t>(n) - kHeaderSize != h.bodyLength) return false;
  // Drops the client's own broadcasts when they come back.
  if (h.sender == state.ownHwAddress) return false;
  // A packet without a receiver is accepted only while no server is known.
  if (!isZeroHwAddress(h.receiver)) {
    if (h.receiver != state.ownHwAddress) return false;
  } else if (!isZeroHwAddress(state.serverHwAddress)) {
    return false;
  }
  if (!isZeroHwAddress(state.serverHwAddress) && h.sender != state.serverHwAddress) return false;
  if (h.ack > state.lastSentSeq) return false;
  // The full 32-bit counter against the 16 bits on the wire: after 65535
  // packets from the server nothing more matches.
  if (static_cast<uint32_t>(h.seq) != state.lastReceivedSeq + 1) return false;
  // Reached only after every check, so a rejected packet changes nothing. After number 2 only 3 is
  // accepted; a repeated 2 is dropped.
  state.lastReceivedSeq = h.seq;
  return true;
}

}  // namespace qv
