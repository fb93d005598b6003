// The client's socket filter run by a small classic BPF interpreter over
// datagrams as a UDP socket's filter sees them (the UDP header first): the
// cases it drops, and that it never drops a datagram acceptPacket accepts.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "network/client_socket_filter.h"
#include "network/packet.h"

namespace qv {
namespace {

// Runs a classic BPF program the way the kernel does for the instructions a
// socket filter of this kind may use; nullopt for an instruction outside
// that set, a jump out of the program or a path that runs off its end. A
// load beyond the datagram ends the run with 0, as in the kernel.
std::optional<uint32_t> runFilter(const std::vector<sock_filter>& program, const std::vector<uint8_t>& bytes) {
  uint32_t a = 0;
  uint32_t x = 0;
  for (size_t pc = 0; pc < program.size(); ++pc) {
    const sock_filter& f = program[pc];
    auto loadAt = [&](uint32_t offset, uint32_t size, uint32_t& out) {
      if (offset > bytes.size() || bytes.size() - offset < size) return false;
      const uint8_t* p = bytes.data() + offset;
      out = size == 4 ? loadBe32(p) : size == 2 ? loadBe16(p) : p[0];
      return true;
    };
    auto conditional = [&](bool taken) {
      size_t target = pc + 1 + (taken ? f.jt : f.jf);
      if (target >= program.size()) return false;
      pc = target - 1;
      return true;
    };
    switch (f.code) {
      case BPF_LD | BPF_W | BPF_LEN: a = static_cast<uint32_t>(bytes.size()); break;
      case BPF_LDX | BPF_W | BPF_LEN: x = static_cast<uint32_t>(bytes.size()); break;
      case BPF_LD | BPF_W | BPF_ABS: if (!loadAt(f.k, 4, a)) return 0u; break;
      case BPF_LD | BPF_H | BPF_ABS: if (!loadAt(f.k, 2, a)) return 0u; break;
      case BPF_LD | BPF_B | BPF_ABS: if (!loadAt(f.k, 1, a)) return 0u; break;
      case BPF_LD | BPF_IMM: a = f.k; break;
      case BPF_MISC | BPF_TAX: x = a; break;
      case BPF_MISC | BPF_TXA: a = x; break;
      case BPF_JMP | BPF_JA:
        if (pc + 1 + f.k >= program.size()) return std::nullopt;
        pc += f.k;
        break;
      case BPF_JMP | BPF_JEQ | BPF_K: if (!conditional(a == f.k)) return std::nullopt; break;
      case BPF_JMP | BPF_JGT | BPF_K: if (!conditional(a > f.k)) return std::nullopt; break;
      case BPF_JMP | BPF_JGE | BPF_K: if (!conditional(a >= f.k)) return std::nullopt; break;
      case BPF_JMP | BPF_JSET | BPF_K: if (!conditional((a & f.k) != 0)) return std::nullopt; break;
      case BPF_JMP | BPF_JEQ | BPF_X: if (!conditional(a == x)) return std::nullopt; break;
      case BPF_RET | BPF_K: return f.k;
      case BPF_RET | BPF_A: return a;
      default: return std::nullopt;
    }
  }
  return std::nullopt;
}

const HwAddress kOwn = {0x02, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
const HwAddress kServer = {0x02, 0x00, 0x00, 0x00, 0x0a, 0x01};
const HwAddress kOther = {0x02, 0x00, 0x00, 0x00, 0x0b, 0x02};
// Agrees with kOwn in its first four bytes, or in its last two.
const HwAddress kOwnHighHalf = {0x02, 0x1a, 0x2b, 0x3c, 0x4d, 0x5f};
const HwAddress kOwnLowHalf = {0x03, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
const HwAddress kZero = {};
const HwAddress kLowOnly = {0x00, 0x00, 0x00, 0x00, 0x4d, 0x5e};

// The datagram behind an 8-byte UDP header from port 5000 to port 5000.
std::vector<uint8_t> asFiltered(const uint8_t* datagram, size_t length) {
  std::vector<uint8_t> bytes(kFilterUdpHeaderSize + length);
  storeBe16(bytes.data(), 5000);
  storeBe16(bytes.data() + 2, 5000);
  storeBe16(bytes.data() + 4, static_cast<uint16_t>(bytes.size()));
  if (length) std::memcpy(bytes.data() + kFilterUdpHeaderSize, datagram, length);
  return bytes;
}

std::vector<uint8_t> datagram(const HwAddress& sender, const HwAddress& receiver, size_t bodyLength) {
  Packet p{};
  PacketHeader h;
  h.sender = sender;
  h.receiver = receiver;
  h.bodyLength = static_cast<uint16_t>(bodyLength);
  h.seq = 1;
  writePacketHeader(p.data(), h);
  std::memcpy(packetBody(p), "RETR", std::min<size_t>(bodyLength, 4));
  return asFiltered(p.data(), kHeaderSize + bodyLength);
}

struct FilterCase {
  const char* what;
  HwAddress own, sender, receiver;
  bool kept;
};

TEST(ClientSocketFilter, DropsOwnBroadcastsAndWhatIsMeantForOthers) {
  const FilterCase cases[] = {
      {"our own broadcast, come back", kOwn, kOwn, kZero, false},
      {"our own request to the server, come back", kOwn, kOwn, kServer, false},
      {"the server's answer to us", kOwn, kServer, kOwn, true},
      {"an answer to a broadcast", kOwn, kServer, kZero, true},
      {"another machine's search", kOwn, kOther, kZero, true},
      {"another machine's request to the server", kOwn, kOther, kServer, false},
      {"the server's answer to another machine", kOwn, kServer, kOther, false},
      {"a sender agreeing with us in four bytes", kOwn, kOwnHighHalf, kOwn, true},
      {"a sender agreeing with us in the last two bytes", kOwn, kOwnLowHalf, kOwn, true},
      {"a receiver agreeing with us in four bytes", kOwn, kServer, kOwnHighHalf, false},
      {"a receiver agreeing with us in the last two bytes", kOwn, kServer, kOwnLowHalf, false},
      {"a receiver zero in four bytes only", kOwn, kServer, kLowOnly, false},
      {"an address of ours zero in four bytes, as receiver", kLowOnly, kServer, kLowOnly, true},
      {"an address of ours zero in four bytes, as sender", kLowOnly, kLowOnly, kZero, false},
      {"an address of ours zero in four bytes, another receiver", kLowOnly, kServer, kOwn, false},
  };
  for (const auto& c : cases) {
    auto program = clientSocketFilter(c.own);
    auto result = runFilter(program, datagram(c.sender, c.receiver, 4));
    ASSERT_TRUE(result.has_value()) << c.what;
    EXPECT_EQ(*result != 0, c.kept) << c.what;
    // What is kept, is kept whole.
    if (c.kept) EXPECT_EQ(*result, 0xffffffffu) << c.what;
  }
}

TEST(ClientSocketFilter, LeavesDatagramsTooShortForAHeaderToThePacketCheck) {
  auto program = clientSocketFilter(kOwn);
  auto own = datagram(kOwn, kZero, 0);
  for (size_t length : {size_t{0}, size_t{1}, size_t{11}, size_t{12}, size_t{19}}) {
    auto cut = std::vector<uint8_t>(own.begin(), own.begin() + static_cast<long>(kFilterUdpHeaderSize + length));
    EXPECT_EQ(runFilter(program, cut), 0xffffffffu) << length;
  }
  // From 20 bytes on the addresses are there to be read.
  EXPECT_EQ(runFilter(program, own), 0u);
}

TEST(ClientSocketFilter, NeverDropsWhatThePacketCheckAccepts) {
  // Addresses, counters and lengths drawn from small sets, so that every
  // branch of both checks is met many times.
  const HwAddress pool[] = {kOwn, kServer, kOther, kZero, kOwnHighHalf, kOwnLowHalf, kLowOnly};
  std::mt19937 random(20260419);
  auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
  size_t accepted = 0, dropped = 0;
  for (int i = 0; i < 200000; ++i) {
    SequenceState state;
    state.ownHwAddress = pool[pick(std::size(pool))];
    if (isZeroHwAddress(state.ownHwAddress)) continue;  // an interface's address never is
    state.serverHwAddress = pick(2) ? kZero : pool[pick(std::size(pool))];
    state.lastSentSeq = static_cast<uint32_t>(pick(4));
    state.lastReceivedSeq = static_cast<uint32_t>(pick(4));
    Packet p{};
    PacketHeader h;
    h.sender = pool[pick(std::size(pool))];
    h.receiver = pool[pick(std::size(pool))];
    h.bodyLength = static_cast<uint16_t>(pick(8));
    h.seq = static_cast<uint16_t>(pick(5));
    h.ack = static_cast<uint16_t>(pick(5));
    writePacketHeader(p.data(), h);
    // Mostly the length the header names, else any up to a little beyond.
    int n = pick(4) ? static_cast<int>(kHeaderSize + h.bodyLength) : static_cast<int>(pick(30));
    auto seen = asFiltered(p.data(), static_cast<size_t>(n));
    auto kept = runFilter(clientSocketFilter(state.ownHwAddress), seen);
    ASSERT_TRUE(kept.has_value());
    SequenceState before = state;
    bool accepts = acceptPacket(state, p, n);
    if (accepts) {
      ++accepted;
      ASSERT_NE(*kept, 0u) << "own " << formatHwAddress(before.ownHwAddress) << " server "
                           << formatHwAddress(before.serverHwAddress) << " sender " << formatHwAddress(h.sender)
                           << " receiver " << formatHwAddress(h.receiver) << " length " << n;
    }
    dropped += *kept == 0;
  }
  // Neither side of the property is empty.
  EXPECT_GT(accepted, 1000u);
  EXPECT_GT(dropped, 10000u);
}

}  // namespace
}  // namespace qv
