// install-server's conversations without sockets: datagrams in, replies out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "base/byte_order.h"
#include "frame_sender.h"
#include "install_server.h"
#include "server_log.h"
#include "server_command_line.h"
#include "server_settings.h"
#include "protocol_datagram.h"
#include "test_support.h"

namespace qv {
namespace {

// Drives install-server's protocol from the client's side: the ServerTest fixture feeds datagrams
// to an InstallServer on a simulated clock and collects the replies that are due. A request
// carries its own number and that of the last reply received; the tests rely on request N being
// answered by reply N+1, and on a repeated request getting the same reply. The remaining tests
// need no server: they check the broadcast frames against a plain reference checksum, and the
// errors of the command line and settings file.
const HwAddress kServer = {0x02, 0, 0, 0, 0x0a, 0x01};
const HwAddress kMachine = {0x02, 0, 0, 0, 0, 0x10};
const HwAddress kOtherMachine = {0x02, 0, 0, 0, 0, 0x20};
const HwAddress kOtherServer = {0x02, 0, 0, 0, 0x0c, 0x01};
const HwAddress kZero = {};

using test::datagram;

struct Reply {
  PacketHeader header;
  std::string body;
};

// Serves small files from a temporary directory. Tests change settings first and then send; the
// server is built by the first call that needs it, and a test can force a new one with
// server_.reset().
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::writeText(dir.file("drivers-6.1.lpk"), "drivers for 6.1");
    test::writeText(dir.file("drivers.lpk"), "default drivers");
    test::writeText(dir.file("system.lpk"), std::string(10000, 's'));
    test::writeText(dir.file("site.scr"), "script");
    // The release is looked up under the key given here, "6.1.0"; the file name plays no part in
    // the choice. Both driver files hold 15 bytes, so tests tell them apart by name or content,
    // not by size.
    ASSERT_TRUE(describeServedFile(dir.file("drivers-6.1.lpk"), settings.driversByRelease["6.1.0"], error));
    settings.defaultDrivers.emplace();
    ASSERT_TRUE(describeServedFile(dir.file("drivers.lpk"), *settings.defaultDrivers, error));
    settings.defaultPlan.packages.emplace_back();
    ASSERT_TRUE(describeServedFile(dir.file("system.lpk"), settings.defaultPlan.packages.back(), error));
    // The log goes to memory. logText and logSize are brought up to date by a flush or close, so
    // tests read them through log().
    logFile = open_memstream(&logText, &logSize);
  }
  void TearDown() override {
    // Closing comes first: it may still write to the buffer, which then has to be freed here.
    std::fclose(logFile);
    std::free(logText);
  }

  InstallServer& server() {
    // Built late so that settings made in the test body are in place. The log is created before
    // the server, which is handed a reference to it.
    if (!server_) {
      log_ = std::make_unique<ServerLog>(logFile, LogFormat::Text, false);
      server_ = std::make_unique<InstallServer>(settings, std::vector<HwAddress>{kServer}, *log_);
    }
    return *server_;
  }
  // Feeds one datagram and returns the replies it caused.
  std::vector<Reply> send(const std::vector<uint8_t>& d, size_t interface = 0) {
    // Each datagram arrives 1000 microseconds after the last, so time moves only when a test sends
    // something.
    now += 1000;
    server().handleDatagram(interface, d.data(), d.size(), now, 1700000000000000 + now);
    std::vector<Reply> replies;
    // Takes what is due at this same moment. A dropped reply shows as an empty list and a
    // duplicated one as two entries.
    for (const auto& out : server().takeDue(now)) {
      Reply r;
      r.header = readPacketHeader(out.bytes.data());
      r.body.assign(out.bytes.begin() + kHeaderSize, out.bytes.end());
      replies.push_back(r);
    }
    return replies;
  }
  // For requests that must get exactly one reply. With none, the check fails but an empty Reply
  // comes back, so the test goes on without reading past an empty vector.
  Reply one(const std::vector<uint8_t>& d) {
    auto replies = send(d);
    EXPECT_EQ(replies.size(), 1u);
    return replies.empty() ? Reply{} : replies[0];
  }
  std::string log() {
    // Without the flush, recent lines could still sit in the stream and logSize would be out of
    // date.
    std::fflush(logFile);
    return std::string(logText, logSize);
  }

  test::TempDir dir;
  ServerSettings settings;
  std::string error;
  uint64_t now = 1000000;
  FILE* logFile = nullptr;
  char* logText = nullptr;
  size_t logSize = 0;
  // Members are destroyed in reverse order, so server_ goes before the log it was given; keep this
  // order.
  std::unique_ptr<ServerLog> log_;
  std::unique_ptr<InstallServer> server_;
};

// The count 36 leaves out the literal's last newline: the body ends in "0.0" and the NUL added
// after it.
const std::string kDiscover = std::string("DSCV\nbuild 0.1\ncards 1\nlab7\ni386\n0.0\n", 36) + '\0';

TEST_F(ServerTest, BroadcastAnswersAreTheFirstPacketOfANewConversation) {
  // A zero receiver makes this a broadcast. It carries 1 and 0, and the offer answers with 1 and 0
  // as well; numbering by reply = request + 1 begins with the first directed request.
  Reply r = one(datagram(kMachine, kZero, 1, 0, std::string("DRVR\n6.1.0", 10) + '\0'));
  EXPECT_EQ(r.header.sender, kServer);
  EXPECT_EQ(r.header.receiver, kMachine);
  EXPECT_EQ(r.header.seq, 1);
  EXPECT_EQ(r.header.ack, 0);
  EXPECT_EQ(r.body, "OFDR\n");
  r = one(datagram(kMachine, kServer, 1, 1, "RETR"));
  EXPECT_EQ(r.header.seq, 2);
  EXPECT_EQ(r.header.ack, 1);
  EXPECT_EQ(r.body, "FILE\ndrivers-6.1.lpk\n15\n");
  EXPECT_EQ(one(datagram(kMachine, kServer, 2, 2, "RETR")).body, "drivers for 6.1");
  // An empty body ends a file, even after a block that was already short. The next RETR then asks
  // for the next file, or gets DONE when there is none.
  EXPECT_EQ(one(datagram(kMachine, kServer, 3, 3, "RETR")).body, "");
  EXPECT_EQ(one(datagram(kMachine, kServer, 4, 4, "RETR")).body, "DONE\n");

  // The search that follows starts over at 1, whatever came before.
  r = one(datagram(kMachine, kZero, 1, 0, kDiscover));
  EXPECT_EQ(r.header.seq, 1);
  EXPECT_EQ(r.header.ack, 0);
  EXPECT_EQ(r.body, "OFFR\nQuorvant install-server\nnew\n");
  EXPECT_NE(log().find("02:00:00:00:00:10 offer label=lab7 a=\"build 0.1\" b=\"cards 1\" keep=no files=1"),
            std::string::npos)
      << log();
}

TEST_F(ServerTest, DriversByReleaseTheDefaultOrNone) {
  EXPECT_EQ(one(datagram(kMachine, kZero, 1, 0, std::string("DRVR\n5.10.0\0", 12))).body, "OFDR\n");
  EXPECT_EQ(one(datagram(kMachine, kServer, 1, 1, "RETR")).body, "FILE\ndrivers.lpk\n15\n");
  settings.defaultDrivers.reset();
  // Drops the server with its conversations; the next send builds a new one without default
  // drivers. The log stream stays, so log() still shows the earlier lines too.
  server_.reset();
  EXPECT_TRUE(send(datagram(kMachine, kZero, 1, 0, std::string("DRVR\n5.10.0\0", 12))).empty());
  EXPECT_TRUE(send(datagram(kMachine, kZero, 1, 0, std::string("DRVR\n5.10.0\0", 12))).empty());
  std::string text = log();
  EXPECT_NE(text.find("refused reason=\"no drivers for release 5.10.0\"\n"), std::string::npos) << text;
  // The first and last "refused" being at one position proves there is a single such line after
  // two equal broadcasts.
  EXPECT_EQ(text.find("refused"), text.rfind("refused")) << "logged once, not per broadcast:\n" << text;
}

TEST_F(ServerTest, ARetransmittedRequestGetsTheSameReplyAgain) {
  one(datagram(kMachine, kZero, 1, 0, kDiscover));
  one(datagram(kMachine, kServer, 1, 1, "YACK\n"));
  one(datagram(kMachine, kServer, 2, 2, "STRT"));
  Reply header = one(datagram(kMachine, kServer, 3, 3, "RETR"));
  Reply first = one(datagram(kMachine, kServer, 4, 4, "RETR"));
  EXPECT_EQ(first.body, std::string(4076, 's'));
  // The client repeats a request when the reply was lost. It must get the same block under the
  // same number; moving on to the next block would leave a hole in its file.
  Reply again = one(datagram(kMachine, kServer, 4, 4, "RETR"));
  EXPECT_EQ(again.header.seq, first.header.seq);
  EXPECT_EQ(again.body, first.body);
  // A stale request (an older seq) and one that skips ahead are not answered.
  EXPECT_TRUE(send(datagram(kMachine, kServer, 3, 3, "RETR")).empty());
  // Request 5 is the one expected now, so 6 is ahead of the conversation. Answering it would skip
  // a block.
  EXPECT_TRUE(send(datagram(kMachine, kServer, 6, 5, "RETR")).empty());
  Reply second = one(datagram(kMachine, kServer, 5, 5, "RETR"));
  EXPECT_EQ(second.header.seq, first.header.seq + 1);
  EXPECT_EQ(second.body.size(), 4076u);
  // 10000 bytes go out as 4076 + 4076 + 1848, then the empty block that ends the file.
  EXPECT_EQ(one(datagram(kMachine, kServer, 6, 6, "RETR")).body.size(), 10000u - 2 * 4076);
  EXPECT_EQ(one(datagram(kMachine, kServer, 7, 7, "RETR")).body, "");
  EXPECT_EQ(one(datagram(kMachine, kServer, 8, 8, "RETR")).body, "DONE\n");
  EXPECT_EQ(one(datagram(kMachine, kServer, 9, 9, "WTRM")).body, "TERM");
  // The last exchange can be lost as well, so WTRM is answered again, yet the installation counts
  // as finished once.
  EXPECT_EQ(one(datagram(kMachine, kServer, 9, 9, "WTRM")).body, "TERM");
  EXPECT_EQ(server().finishedCount(), 1u);
  EXPECT_EQ(header.body, "FILE\nsystem.lpk\n10000\n");
  std::string text = log();
  EXPECT_NE(text.find(" file name=system.lpk size=10000\n"), std::string::npos) << text;
  // The first block was sent twice, but bytes stays at 10000: repeats are not counted.
  EXPECT_NE(text.find(" file-done name=system.lpk bytes=10000 milliseconds="), std::string::npos) << text;
  EXPECT_NE(text.find(" finished bytes=10000 milliseconds="), std::string::npos) << text;
}

TEST_F(ServerTest, MalformedAndForeignDatagramsChangeNothing) {
  one(datagram(kMachine, kZero, 1, 0, kDiscover));
  std::vector<uint8_t> shortOne = datagram(kMachine, kServer, 1, 1, "YACK\n");
  shortOne.resize(19);
  std::vector<uint8_t> lengthWrong = datagram(kMachine, kServer, 1, 1, "YACK\n");
  lengthWrong.push_back(0);
  // All of these must leave the numbering alone: request 1 is still the expected one after the
  // loop, even though several entries carried that very number.
  const std::vector<uint8_t> ignored[] = {
      {},
      shortOne,
      lengthWrong,
      datagram(kMachine, kServer, 1, 1, "YA"),             // shorter than a tag
      datagram(kMachine, kOtherServer, 1, 1, "YACK\n"),    // for another server
      datagram(kServer, kZero, 1, 0, kDiscover),           // our own broadcast come back
      datagram(kZero, kServer, 1, 1, "YACK\n"),            // no sender
      datagram(kOtherMachine, kServer, 1, 1, "YACK\n"),    // no conversation
      datagram(kMachine, kZero, 1, 0, "RETR"),             // a broadcast that is no search
      datagram(kMachine, kServer, 1, 1, "HUH?"),           // unknown request
  };
  for (const auto& d : ignored) EXPECT_TRUE(send(d).empty()) << d.size();
  // The conversation goes on where it was.
  Reply r = one(datagram(kMachine, kServer, 1, 1, "YACK\n"));
  EXPECT_EQ(r.header.seq, 2);
  EXPECT_EQ(r.body, "OKAY");
  EXPECT_NE(log().find("refused reason=\"unknown request HUH?\""), std::string::npos) << log();
}

TEST_F(ServerTest, MachinesHaveConversationsOfTheirOwn) {
  one(datagram(kMachine, kZero, 1, 0, kDiscover));
  one(datagram(kMachine, kServer, 1, 1, "YACK\n"));
  one(datagram(kOtherMachine, kZero, 1, 0, kDiscover));
  // The other machine's search came in between, yet this conversation goes on at 3 while the other
  // is at 2.
  Reply mine = one(datagram(kMachine, kServer, 2, 2, "STRT"));
  Reply theirs = one(datagram(kOtherMachine, kServer, 1, 1, "YACK\n"));
  EXPECT_EQ(mine.header.seq, 3);
  EXPECT_EQ(mine.header.receiver, kMachine);
  EXPECT_EQ(theirs.header.seq, 2);
  EXPECT_EQ(theirs.header.receiver, kOtherMachine);
  EXPECT_EQ(server().machineCount(), 2u);
}

TEST_F(ServerTest, SettingsFileChoosesWhoIsServedAndWhat) {
  test::writeText(dir.file("other.lpk"), "other");
  // File names in the text are taken relative to the directory passed in. keep=yes turns the
  // offer's last line from "new" into "keep".
  ASSERT_TRUE(parseSettingsText("02:00:00:00:00:10 packages=other.lpk script=site.scr keep=yes\n", dir.path(),
                                settings.defaultPlan, settings.machines, error))
      << error;
  settings.haveSettingsFile = true;
  EXPECT_EQ(one(datagram(kMachine, kZero, 1, 0, kDiscover)).body, "OFFR\nQuorvant install-server\nkeep\n");
  // With a settings file in use, a machine it does not list gets no answer unless settings.unknown
  // says Serve, as set further down.
  EXPECT_TRUE(send(datagram(kOtherMachine, kZero, 1, 0, kDiscover)).empty());
  EXPECT_NE(log().find("02:00:00:00:00:20 ignored reason=\"not in the settings file\""), std::string::npos) << log();
  one(datagram(kMachine, kServer, 1, 1, "YACK\n"));
  one(datagram(kMachine, kServer, 2, 2, "STRT"));
  EXPECT_EQ(one(datagram(kMachine, kServer, 3, 3, "RETR")).body, "FILE\nother.lpk\n5\n");
  one(datagram(kMachine, kServer, 4, 4, "RETR"));
  one(datagram(kMachine, kServer, 5, 5, "RETR"));
  // Request 4 fetched the 5 bytes of other.lpk and 5 its empty end block. The script follows the
  // packages as one more file of the plan.
  EXPECT_EQ(one(datagram(kMachine, kServer, 6, 6, "RETR")).body, "FILE\nsite.scr\n6\n");

  // Changed while the server is running: it has to see the new value for the next broadcast, so it
  // must not work from a copy of the settings.
  settings.unknown = UnknownMachines::Serve;
  EXPECT_EQ(one(datagram(kOtherMachine, kZero, 1, 0, kDiscover)).body, "OFFR\nQuorvant install-server\nnew\n");
}

TEST_F(ServerTest, AnInstallationThatStopsAskingHasStopped) {
  settings.idleTimeoutSeconds = 5;
  one(datagram(kMachine, kZero, 1, 0, kDiscover));
  one(datagram(kMachine, kServer, 1, 1, "YACK\n"));
  one(datagram(kMachine, kServer, 2, 2, "STRT"));
  // The limit is 5 s without a request: 4 s after the last datagram the installation still counts
  // as running, at 6 s it is stopped.
  server().tick(now + 4000000, 0);
  EXPECT_EQ(server().stoppedCount(), 0u);
  server().tick(now + 6000000, 0);
  EXPECT_EQ(server().stoppedCount(), 1u);
  EXPECT_NE(log().find("stopped reason=\"no request for 5 s\" bytes=0"), std::string::npos) << log();
  // A stopped conversation is over; even the request that would have been next gets no reply.
  EXPECT_TRUE(send(datagram(kMachine, kServer, 3, 3, "RETR")).empty());
}

TEST_F(ServerTest, FaultsAreSeededAndNeverAdvanceTheConversation) {
  settings.dropRate = 0.5;
  settings.duplicateRate = 0.5;
  settings.seed = 11;
  // The offer can be dropped too, so the search is repeated until one arrives. The fixed seed
  // makes the run of faults the same each time.
  while (send(datagram(kMachine, kZero, 1, 0, kDiscover)).empty()) {
  }
  size_t answered = 0, lostOrDuplicated = 0;
  for (uint16_t seq = 1; seq <= 40;) {
    auto replies = send(datagram(kMachine, kServer, seq, seq, seq == 1 ? "YACK\n" : "STRT"));
    // Counts sends that lost their reply or got more than one, to prove below that faults really
    // happened.
    lostOrDuplicated += replies.size() != 1;
    for (const auto& r : replies) EXPECT_EQ(r.header.seq, seq + 1) << "seq " << seq;
    // Acts like a client: it repeats the same number until a reply arrives and only then moves on.
    // A dropped reply must not have moved the server past the request, or this loop would never
    // end.
    if (!replies.empty()) {
      ++answered;
      ++seq;
    }
  }
  EXPECT_EQ(answered, 40u);
  EXPECT_GT(lostOrDuplicated, 10u);
}

// Sums 16-bit words one by one: a packet whose checksum is right sums to 0xffff.
uint32_t referenceSum(const uint8_t* data, size_t n, uint32_t sum = 0) {
  // Reads big-endian words. An odd last byte counts as the high half of a word padded with zero,
  // so a sum can be continued through the third argument only after a piece of even length.
  for (size_t i = 0; i + 1 < n; i += 2) sum += loadBe16(data + i);
  if (n & 1) sum += static_cast<uint32_t>(data[n - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  // Carries have been folded back in, so the result fits 16 bits.
  return sum;
}

// Rebuilds each datagram from its fragments as a receiver would, then checks headers, offsets and
// both checksums. The MTUs go up and down so that leftovers of a longer fragment list would show
// in a shorter one.
TEST(ReplyFrames, FragmentsReassembleIntoOneChecksummedBroadcastDatagram) {
  std::vector<uint8_t> payload(4096);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
  const uint32_t source = 0xc0000201;  // 192.0.2.1
  BroadcastFragments fragments;  // one for all cases: its storage is used again
  for (size_t mtu : {size_t{1500}, size_t{68}, size_t{576}, size_t{9000}}) {
    for (size_t length : {size_t{0}, size_t{1}, size_t{20}, size_t{1472}, size_t{1473}, size_t{4095}, size_t{4096}}) {
      fragmentBroadcast(source, 0x1234, payload.data(), length, mtu, fragments);
      // Fragment offsets count in units of 8 bytes, so the room after the 20-byte IP header is
      // rounded down to a multiple of 8: MTU 576 leaves 556, of which 552 are used.
      size_t piece = (mtu - 20) & ~size_t{7};
      // Rounds up, with 8 bytes for the UDP header. At MTU 1500 a piece is 1480 bytes, so a length
      // of 1472 fits one fragment and 1473 needs two.
      EXPECT_EQ(fragments.count, (length + 8 + piece - 1) / piece) << mtu << " " << length;
      std::vector<uint8_t> udp;
      for (size_t i = 0; i < fragments.count; ++i) {
        // Pieces come in pairs: headers first, then a stretch of the payload. The first pair's
        // head must hold the UDP header as well, since the body points into the caller's payload.
        const iovec& head = fragments.pieces[2 * i];
        const iovec& body = fragments.pieces[2 * i + 1];
        std::vector<uint8_t> ip(static_cast<uint8_t*>(head.iov_base), static_cast<uint8_t*>(head.iov_base) + head.iov_len);
        ip.insert(ip.end(), static_cast<uint8_t*>(body.iov_base), static_cast<uint8_t*>(body.iov_base) + body.iov_len);
        // The payload goes out from where it lies.
        if (body.iov_len) {
          EXPECT_GE(static_cast<uint8_t*>(body.iov_base), payload.data());
          EXPECT_LE(static_cast<uint8_t*>(body.iov_base) + body.iov_len, payload.data() + length);
        }
        ASSERT_LE(ip.size(), mtu);
        EXPECT_EQ(ip[0], 0x45);
        EXPECT_EQ(loadBe16(ip.data() + 2), ip.size());
        EXPECT_EQ(loadBe16(ip.data() + 4), 0x1234);
        uint16_t flags = loadBe16(ip.data() + 6);
        // 0x2000 is the "more fragments" bit, set on all but the last one.
        EXPECT_EQ((flags & 0x2000) != 0, i + 1 < fragments.count) << length << " " << i;
        // The offset must equal what has been gathered so far, which rules out gaps, overlaps and
        // a wrong order.
        EXPECT_EQ((flags & 0x1fff) * 8u, udp.size());
        EXPECT_EQ(ip[9], 17);
        EXPECT_EQ(loadBe32(ip.data() + 12), source);
        EXPECT_EQ(loadBe32(ip.data() + 16), 0xffffffffu);
        EXPECT_EQ(referenceSum(ip.data(), 20), 0xffffu);
        udp.insert(udp.end(), ip.begin() + 20, ip.end());
      }
      ASSERT_EQ(udp.size(), length + 8);
      EXPECT_EQ(loadBe16(udp.data()), 5000);
      EXPECT_EQ(loadBe16(udp.data() + 2), 5000);
      EXPECT_EQ(loadBe16(udp.data() + 4), length + 8);
      // The UDP checksum also covers a pseudo header that is not sent: both addresses, a zero,
      // protocol 17 and the UDP length. Its 12 bytes are even, so the sum can run on into the
      // datagram.
      uint8_t pseudo[12] = {0xc0, 0, 2, 1, 0xff, 0xff, 0xff, 0xff, 0, 17};
      storeBe16(pseudo + 10, static_cast<uint16_t>(length + 8));
      EXPECT_EQ(referenceSum(udp.data(), udp.size(), referenceSum(pseudo, 12)), 0xffffu) << mtu << " " << length;
      EXPECT_TRUE(std::equal(udp.begin() + 8, udp.end(), payload.begin()));
    }
  }
}

// Compares the fast sum with referenceSum at eight start offsets, for lengths up to 40 one by one
// and then in steps of 97, which alternate between odd and even.
TEST(ReplyFrames, TheWideChecksumSumAgreesWithTheWordByWordOne) {
  std::mt19937 random(5);
  std::vector<uint8_t> bytes(5000);
  for (auto& b : bytes) b = static_cast<uint8_t>(random());
  std::vector<uint8_t> ones(5000, 0xff);  // carries on every word
  for (const auto* data : {&bytes, &ones})
    for (size_t start = 0; start < 8; ++start)
      for (size_t length = 0; length + start <= data->size(); length += length < 40 ? 1 : 97)
        ASSERT_EQ(onesComplementSum(data->data() + start, length), referenceSum(data->data() + start, length))
            << start << " " << length;
}

// Feeds in one mistake at a time and looks for its message as part of the error, because messages
// may contain the temporary directory's path.
TEST(ServerSettings, CommandLineAndSettingsFileErrors) {
  test::TempDir dir;
  test::writeText(dir.file("a.lpk"), "a");
  test::writeText(dir.file("site.scr"), "s");
  test::writeText(dir.file(".scr"), "s");
  struct Case {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{}, "name at least one --interface"},
      {{"--interface", "s0", "--block-size", "4077"}, "--block-size takes 1 to 4076"},
      {{"--interface", "s0", "--block-size", "0"}, "--block-size takes 1 to 4076"},
      {{"--interface", "s0", "--unknown", "maybe"}, "--unknown takes serve or ignore"},
      {{"--interface", "s0", "--packages", dir.file("missing.lpk")}, "missing.lpk: No such file or directory"},
      {{"--interface", "s0", "--packages", dir.path()}, ": not a plain file"},
      {{"--interface", "s0", "--script", dir.file("a.lpk")}, "its name must be NAME.scr with 5 to 31 characters"},
      {{"--interface", "s0", "--script", dir.file(".scr")}, "its name must be NAME.scr with 5 to 31 characters"},
      {{"--interface", "s0", "--packages", dir.file("site.scr")}, "is taken for a configuration script"},
      {{"--interface", "s0", "--drop-rate", "1.5"}, "--drop-rate and --duplicate-rate take a number from 0 to 1"},
      {{"--interface", "s0", "--log-format", "xml"}, "--log-format takes text or json"},
      {{"--interface", "s0", "--wat"}, "unknown option '--wat'"},
      {{"--interface", "s0", dir.file("a.lpk")}, "unexpected argument"},
      {{"--interface", "s0", "--packages", dir.file("a.lpk"), dir.file("a.lpk"), "--block-size", "x"},
       "--block-size takes 1 to 4076"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    std::vector<char*> argv;
    // The pointers lead into args, which therefore has to outlive the call. No program name is put
    // in front: parsing starts at the first element.
    for (auto& a : args) argv.push_back(a.data());
    ServerSettings settings;
    bool help = false;
    std::string error;
    EXPECT_FALSE(parseServerCommandLine(static_cast<int>(argv.size()), argv.data(), settings, help, error));
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }

  MachinePlan defaults;
  std::map<HwAddress, MachinePlan> machines;
  std::string error;
  struct FileCase {
    const char* text;
    const char* error;
  } fileCases[] = {
      {"02:00:00:00:00:1 keep=yes\n", "line 1: '02:00:00:00:00:1' is not a hardware address"},
      {"\n# c\n02:00:00:00:00:10 keep=maybe\n", "line 3: keep must be yes or no"},
      {"02:00:00:00:00:10 colour=red\n", "line 1: unknown setting 'colour'"},
      {"02:00:00:00:00:10 keep\n", "line 1: 'keep' is not KEY=VALUE"},
      {"02:00:00:00:00:10\n02:00:00:00:00:10\n", "line 2: 02:00:00:00:00:10 is listed twice"},
      {"02:00:00:00:00:10 packages=a.lpk,none.lpk\n", "none.lpk: No such file or directory"},
  };
  for (const auto& c : fileCases) {
    // Several cases list the same address. An entry left from an earlier case could be reported as
    // a duplicate and hide the expected error.
    machines.clear();
    EXPECT_FALSE(parseSettingsText(c.text, dir.path(), defaults, machines, error)) << c.text;
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

// A file of 100000000 bytes takes 24534 blocks of 4076 bytes, which fits, but 97657 blocks of
// 1024, which is more than 65535.
TEST(ServerSettings, OneInstallationFitsInto65535Packets) {
  test::TempDir dir;
  // truncate sets the size without writing data, so the big file takes hardly any disk space.
  ASSERT_EQ(test::runCommand("truncate -s 100000000 '" + dir.file("big.lpk") + "'"), 0);
  for (const auto& [blockSize, fits] : {std::pair{"4076", true}, std::pair{"1024", false}}) {
    std::vector<std::string> args = {"--interface", "s0", "--packages", dir.file("big.lpk"), "--block-size",
                                     blockSize};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    ServerSettings settings;
    bool help = false;
    std::string error;
    EXPECT_EQ(parseServerCommandLine(static_cast<int>(argv.size()), argv.data(), settings, help, error), fits)
        << blockSize;
    if (!fits) EXPECT_EQ(error, "the files of one installation need more than 65535 packets at this block size");
  }
}

}  // namespace
}  // namespace qv
