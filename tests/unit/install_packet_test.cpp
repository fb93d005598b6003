// The installation protocol's packets on buffers: the header, the client's
// numbering and checks, and the text bodies it writes and reads.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "network/install_server_session.h"
#include "network/packet.h"
#include "network/protocol_messages.h"
#include "test_support.h"

namespace qv {
namespace {

const HwAddress kOwn = {0x02, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
const HwAddress kServer = {0x02, 0x00, 0x00, 0x00, 0x0a, 0x01};
const HwAddress kOther = {0x02, 0x00, 0x00, 0x00, 0x0b, 0x02};
const HwAddress kZero = {};

// Builds a packet as the other side would send it, with the header's body length always matching
// the body. Tests of wrong lengths therefore change the received length passed to acceptPacket,
// not the packet. The body must fit the packet, since it is copied without a check.
Packet packetWith(const HwAddress& sender, const HwAddress& receiver, uint16_t seq, uint16_t ack,
                  const std::string& body) {
  Packet p{};
  PacketHeader h;
  h.sender = sender;
  h.receiver = receiver;
  h.bodyLength = static_cast<uint16_t>(body.size());
  h.seq = seq;
  h.ack = ack;
  writePacketHeader(p.data(), h);
  std::memcpy(packetBody(p), body.data(), body.size());
  return p;
}

TEST(InstallPacket, HeaderFieldsAreLittleEndianAtTheirOffsets) {
  SequenceState state;
  state.ownHwAddress = kOwn;
  state.serverHwAddress = kServer;
  state.lastSentSeq = 0x1233;
  state.lastReceivedSeq = 0x0304;
  Packet p;
  // The filler shows which bytes buildHeader writes: the reserved field must come out as 0, while
  // the first body byte must still be 0xee afterwards.
  p.fill(0xee);
  buildHeader(state, p, 0x0102);
  EXPECT_EQ(test::hex(p.data(), kHeaderSize),
            "021a2b3c4d5e"  // sender: own address
            "02000000" "0a01"  // receiver: the server
            "0000"          // reserved: 0
            "0201"          // body length
            "3412"          // seq: lastSentSeq + 1
            "0403");        // ack: lastReceivedSeq
  // buildHeader advances the counter itself, so each call uses up a sequence number and a caller
  // must not count again.
  EXPECT_EQ(state.lastSentSeq, 0x1234u);
  EXPECT_EQ(p[kBodyOffset], 0xee);
}

TEST(InstallPacket, OnlyTheLow16BitsOfTheCountersTravel) {
  SequenceState state;
  // The state counts in more than 16 bits: 0xffff becomes 0x10000, which travels as 0, and 0x12345
  // travels as 0x2345.
  state.lastSentSeq = 0xffff;
  state.lastReceivedSeq = 0x12345;
  Packet p{};
  buildHeader(state, p, 0);
  PacketHeader h = readPacketHeader(p.data());
  EXPECT_EQ(h.seq, 0);
  EXPECT_EQ(h.ack, 0x2345);
  EXPECT_EQ(state.lastSentSeq, 0x10000u);
}

// One received packet and the verdict on it. The own address and both counters are the same for
// all rows and are set in the loop.
struct AcceptCase {
  const char* what;
  HwAddress serverKnown;  // serverHwAddress of the state
  HwAddress sender, receiver;
  uint16_t seq, ack;
  int lengthDelta;  // received length minus 20 + body length
  // Since 0 selects the computed length, a received length of exactly 0 can not be expressed here;
  // -1 stands for nothing received.
  int length;       // when not 0: the received length itself
  bool accepted;
};

TEST(InstallPacket, AcceptPacketChecksInOrder) {
  // The state: own address kOwn, 3 packets sent, 6 accepted.
  const AcceptCase cases[] = {
      {"in order from the known server", kServer, kServer, kOwn, 7, 3, 0, 0, true},
      {"nothing received", kServer, kServer, kOwn, 7, 3, 0, -1, false},
      {"19 bytes", kServer, kServer, kOwn, 7, 3, 0, 19, false},
      {"datagram longer than its body length", kServer, kServer, kOwn, 7, 3, 1, 0, false},
      {"datagram shorter than its body length", kServer, kServer, kOwn, 7, 3, -1, 0, false},
      {"our own packet come back", kZero, kOwn, kZero, 7, 3, 0, 0, false},
      {"for another machine", kServer, kServer, kOther, 7, 3, 0, 0, false},
      {"zero receiver once the server is known", kServer, kServer, kZero, 7, 3, 0, 0, false},
      {"zero receiver while no server is known", kZero, kServer, kZero, 7, 3, 0, 0, true},
      {"any sender while no server is known", kZero, kOther, kOwn, 7, 3, 0, 0, true},
      {"another sender once the server is known", kServer, kOther, kOwn, 7, 3, 0, 0, false},
      {"ack of a packet never sent", kServer, kServer, kOwn, 7, 4, 0, 0, false},
      {"ack of an older packet", kServer, kServer, kOwn, 7, 0, 0, 0, true},
      {"seq repeated", kServer, kServer, kOwn, 6, 3, 0, 0, false},
      {"seq skipped", kServer, kServer, kOwn, 8, 3, 0, 0, false},
  };
  // Each row starts from a fresh state, because an accepted packet changes it. With 6 packets
  // accepted only seq 7 is in order, so 6 and 8 are refused. With 3 sent, ack may be 3 or less: 0
  // passes, 4 does not.
  for (const auto& c : cases) {
    SequenceState state;
    state.ownHwAddress = kOwn;
    state.serverHwAddress = c.serverKnown;
    state.lastSentSeq = 3;
    state.lastReceivedSeq = 6;
    Packet p = packetWith(c.sender, c.receiver, c.seq, c.ack, "data");
    // The body "data" has 4 bytes, so the matching length is 24. A delta of 1 passes 25 and a
    // delta of -1 passes 23, both of which contradict the header.
    int n = c.length ? c.length : static_cast<int>(kHeaderSize) + 4 + c.lengthDelta;
    EXPECT_EQ(acceptPacket(state, p, n), c.accepted) << c.what;
    // A refused packet must leave the counter at 6. If it moved, the proper packet 7 arriving
    // later would be taken for a repeat.
    EXPECT_EQ(state.lastReceivedSeq, c.accepted ? 7u : 6u) << c.what;
  }
}

TEST(InstallPacket, AnEmptyBodyIsAccepted) {
  SequenceState state;
  state.ownHwAddress = kOwn;
  // The counters are at their initial values, so the first packet of a conversation carries seq 1
  // and ack 0. Its 20 bytes are the header alone.
  Packet p = packetWith(kServer, kOwn, 1, 0, "");
  EXPECT_TRUE(acceptPacket(state, p, 20));
}

TEST(InstallPacket, The65536thPacketOfAConversationIsNeverAccepted) {
  SequenceState state;
  state.ownHwAddress = kOwn;
  state.serverHwAddress = kServer;
  // Nothing is sent in between, so ack stays 0 while the receive counter climbs to 65535, the
  // largest number the 16-bit field can carry.
  for (uint32_t n = 1; n <= 65535; ++n) {
    Packet p = packetWith(kServer, kOwn, static_cast<uint16_t>(n), 0, "");
    ASSERT_TRUE(acceptPacket(state, p, 20)) << n;
  }
  // The next number due is 65536, which the wire can only show as 0. The wrapped 0, a repeated
  // 65535 and a restart at 1 must all be refused, and the counter must stay where it is.
  for (uint32_t wire : {0u, 65535u, 1u}) {
    Packet p = packetWith(kServer, kOwn, static_cast<uint16_t>(wire), 0, "");
    EXPECT_FALSE(acceptPacket(state, p, 20)) << wire;
  }
  EXPECT_EQ(state.lastReceivedSeq, 65535u);
}

TEST(InstallPacket, HardwareAddressText) {
  EXPECT_EQ(formatHwAddress(kOwn), "02:1A:2B:3C:4D:5E");
  HwAddress parsed{};
  EXPECT_TRUE(parseHwAddress("02:1a:2B:3c:4D:5e", parsed));
  EXPECT_EQ(parsed, kOwn);
  // In turn: only five groups, a trailing colon, dashes as separators, a digit that is not
  // hexadecimal, and empty text. Lower and upper case digits may be mixed on input, while the
  // output is upper case.
  for (const char* bad : {"02:1A:2B:3C:4D", "02:1A:2B:3C:4D:5E:", "02-1A-2B-3C-4D-5E", "02:1A:2B:3C:4D:5G", ""})
    EXPECT_FALSE(parseHwAddress(bad, parsed)) << bad;
}

// A transfer can be started before an interface is chosen. Opening a file and reading data then
// report failure through their results, and releasing the client must still drop the transfer.
TEST(FileTransfer, WithoutASelectedInterfaceNothingIsAskedFor) {
  InstallServerSession client;
  startTransfer(client);
  ASSERT_TRUE(client.transfer);
  EXPECT_EQ(client.transfer->interface, nullptr);
  // The transfer points at the session's own counters instead of keeping a copy, so the session
  // has to stay in place for as long as the transfer exists.
  EXPECT_EQ(client.transfer->sequence, &client.sequence);
  EXPECT_FALSE(openNextFile(*client.transfer));
  uint8_t buffer[16];
  EXPECT_EQ(readFileData(*client.transfer, buffer, sizeof buffer), -1);
  releaseClient(client);
  EXPECT_FALSE(client.transfer);
}

TEST(DiscoverBody, LinesAndTerminatingZero) {
  uint8_t body[kMaxBodyLength];
  std::memset(body, 0xee, sizeof body);
  int n = writeDiscoverBody(body, "", "", "X");
  ASSERT_EQ(n, 19);
  // The length 19 is given explicitly because the text ends in a zero byte, which is part of the
  // body and counted in n. The lines take 5 + 1 + 1 + 2 + 5 + 4 = 18 bytes and the zero is the
  // 19th.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(body), 19), std::string("DSCV\n\n\nX\ni386\n0.0\n\0", 19));
  EXPECT_EQ(body[19], 0xee);

  n = writeDiscoverBody(body, discoverLineA(), discoverLineB(2), "lab7");
  // The string is built up to the terminating zero, which is why n is one more than its size
  // below.
  std::string text(reinterpret_cast<char*>(body));
  EXPECT_EQ(text.substr(0, 11), "DSCV\nbuild ");
  EXPECT_NE(text.find("\ncards 2\nlab7\ni386\n0.0\n"), std::string::npos) << text;
  EXPECT_EQ(n, static_cast<int>(text.size() + 1));

  // With 4060 characters in the first text the body would need 19 + 4060 = 4079 bytes, counting
  // the zero. A body that does not fit is reported as -1.
  EXPECT_EQ(writeDiscoverBody(body, std::string(4060, 'a'), "", "X"), -1);
}

// An offer is well formed once its second line ends in a newline, and that line may hold up to 512
// characters. The flag is set only by a third line that is exactly "keep" in lower case and ends
// in a newline; otherwise the offer still counts, without the flag.
TEST(OfferBody, LineTwoAndTheKeepFlag) {
  struct Case {
    std::string body;
    bool wellFormed;
    bool keep;
  } cases[] = {
      {"OFFR\n\nkeep\n", true, true},
      {"OFFR\nserver one\nkeep\nmore", true, true},
      {"OFFR\n\nKEEP\n", true, false},
      {"OFFR\n\nkeep", true, false},  // no newline after keep
      {"OFFR\n\nkeeps\n", true, false},
      {"OFFR\n\n", true, false},
      {"OFFR\n" + std::string(512, 'x') + "\nkeep\n", true, true},
      {"OFFR\n" + std::string(513, 'x') + "\nkeep\n", false, false},
      {"OFFR\nno second newline", false, false},
      {"OFFR", false, false},
  };
  for (const auto& c : cases) {
    // Starts as the opposite of what is expected, so the check fails if parseOffer leaves the flag
    // unset, also for malformed bodies.
    bool keep = !c.keep;
    EXPECT_EQ(parseOffer(reinterpret_cast<const uint8_t*>(c.body.data()), c.body.size(), keep), c.wellFormed)
        << c.body.substr(0, 40);
    EXPECT_EQ(keep, c.keep) << c.body.substr(0, 40);
  }
}

TEST(OfferBody, OnlyTheBodyLengthIsRead) {
  std::string bytes = "OFFR\n\nkeep\n";
  bool keep = true;
  // The newline after keep lies beyond the body.
  EXPECT_TRUE(parseOffer(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size() - 1, keep));
  // The text has 11 bytes and 10 were passed, so the third line counts as unfinished. With 5 bytes
  // only the first line is left, which is not an offer at all.
  EXPECT_FALSE(keep);
  EXPECT_FALSE(parseOffer(reinterpret_cast<const uint8_t*>(bytes.data()), 5, keep));
}

// A body that does not begin with "FILE" ends the list, even an empty one. After that marker the
// name and size lines must both end in a newline. A size without digits counts as 0, one above
// 2147483647 is malformed, and a negative one has a result of its own. Names with a path, the name
// ".." and names with a zero byte are malformed.
TEST(FileHeader, Cases) {
  struct Case {
    std::string body;
    FileHeaderResult result;
    std::string name;
    int32_t size;
  } cases[] = {
      {"FILE\nsystem.lpk\n10000\n", FileHeaderResult::Announced, "system.lpk", 10000},
      {"FILE and more\nsystem.lpk\n12 bytes\n", FileHeaderResult::Announced, "system.lpk", 12},
      {"FILE\nsite.scr\n\n", FileHeaderResult::Announced, "site.scr", 0},   // empty size line
      {"FILE\nsite.scr\nabc\n", FileHeaderResult::Announced, "site.scr", 0},  // no digits
      {"FILE\n\n5\n", FileHeaderResult::Announced, "", 5},
      {"FILE\nold.lpk\n-1\n", FileHeaderResult::Negative, "old.lpk", -1},
      {"FILE\nsystem.lpk\n10000", FileHeaderResult::Malformed, "", 0},  // missing newline
      {"FILE\nsystem.lpk", FileHeaderResult::Malformed, "", 0},
      {"FILE", FileHeaderResult::Malformed, "", 0},
      {"FILE\nbig.lpk\n2147483648\n", FileHeaderResult::Malformed, "", 0},
      {"FILE\n../etc/rc.scr\n5\n", FileHeaderResult::Malformed, "", 0},
      {"FILE\n..\n5\n", FileHeaderResult::Malformed, "", 0},
      {std::string("FILE\nab\0c.scr\n5\n", 16), FileHeaderResult::Malformed, "", 0},
      {"DONE\n", FileHeaderResult::EndOfList, "", 0},
      {"", FileHeaderResult::EndOfList, "", 0},
      {"FIL", FileHeaderResult::EndOfList, "", 0},
  };
  for (const auto& c : cases) {
    // Start values that no row expects. The rows that end the list want an empty name and size 0,
    // so the parser has to clear both there as well.
    std::string name = "unchanged";
    int32_t size = 77;
    FileHeaderResult r = parseFileHeader(reinterpret_cast<const uint8_t*>(c.body.data()), c.body.size(), name, size);
    EXPECT_EQ(r, c.result) << c.body;
    if (r == FileHeaderResult::Malformed) continue;  // name and size are not used then
    EXPECT_EQ(name, c.name) << c.body;
    EXPECT_EQ(size, c.size) << c.body;
  }
}

TEST(FileHeader, NameIsCutTo79Characters) {
  // The cut applies to the stored name only: the whole line of 100 characters is still passed
  // over, so the size line behind it is found.
  std::string body = "FILE\n" + std::string(100, 'n') + "\n1\n";
  std::string name;
  int32_t size = 0;
  ASSERT_EQ(parseFileHeader(reinterpret_cast<const uint8_t*>(body.data()), body.size(), name, size),
            FileHeaderResult::Announced);
  EXPECT_EQ(name, std::string(79, 'n'));
}

}  // namespace
}  // namespace qv
