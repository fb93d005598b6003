// The installation protocol's messages round-tripped through whole
// conversations: install-server's own code answers a client made of the
// installer's message code (numbering and packet checks, the "DSCV" body,
// the offer, the "FILE" header, the data blocks), without sockets. For
// random servable settings (files with any names the server can serve, of
// any size, at any block size, with lost, duplicated and late packets, an
// offer text, the keep flag) the client must receive the drivers, then
// every file in order with its name, size and bytes, and the keep flag, and
// the server must see the label it was sent and the installation finish.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "install_server.h"
#include "network/network_installation.h"
#include "network/packet.h"
#include "network/protocol_messages.h"
#include "round_trip_cases.h"
#include "server_log.h"
#include "server_settings.h"
#include "test_support.h"

namespace qv {
namespace {

using test::CaseRandom;

constexpr uint64_t kSecond = 1000000;

// The server's interfaces and the client's, one wire each, and the time.
class Wire {
 public:
  Wire(InstallServer& server, size_t interfaces) : server_(server), inboxes_(interfaces) {}

  void send(size_t interface, const Packet& packet) {
    const size_t length = kHeaderSize + readPacketHeader(packet.data()).bodyLength;
    server_.handleDatagram(interface, packet.data(), length, now, now);
  }
  // The next datagram that arrives on interface by until, into packet;
  // its length, or -1 (the time is then until).
  int receive(size_t interface, Packet& packet, uint64_t until) {
    for (;;) {
      auto& inbox = inboxes_[interface];
      if (!inbox.empty()) {
        const std::vector<uint8_t> bytes = std::move(inbox.front());
        inbox.pop_front();
        clearPacketBuffer(packet);
        std::memcpy(packet.data(), bytes.data(), std::min(bytes.size(), packet.size()));
        return static_cast<int>(std::min(bytes.size(), packet.size()));
      }
      if (!deliverBy(until)) return -1;
    }
  }
  // Whether any interface has a datagram by until.
  int anyWaiting(uint64_t until) {
    for (;;) {
      for (size_t i = 0; i < inboxes_.size(); ++i)
        if (!inboxes_[i].empty()) return static_cast<int>(i);
      if (!deliverBy(until)) return -1;
    }
  }

  uint64_t now = 5 * kSecond;

 private:
  static void clearPacketBuffer(Packet& packet) { packet.fill(0); }
  bool deliverBy(uint64_t until) {
    const uint64_t next = server_.nextDue();
    if (next > until) {
      now = std::max(now, until);
      return false;
    }
    now = std::max(now, next);
    for (auto& d : server_.takeDue(now)) inboxes_[d.interface].push_back(std::move(d.bytes));
    return true;
  }

  InstallServer& server_;
  std::vector<std::deque<std::vector<uint8_t>>> inboxes_;
};

// The installer's side of the conversation, step for step as its client
// does it, on the emulated wire.
class Client {
 public:
  Client(Wire& wire, std::vector<HwAddress> addresses) : wire_(wire), addresses_(std::move(addresses)) {}

  // A new conversation on every interface; answers count until a second
  // has passed.
  void broadcast(Packet& packet, size_t bodyLength) {
    replyDeadline_ = wire_.now + kSecond;
    for (size_t i = 0; i < addresses_.size(); ++i) {
      forget(i);
      buildHeader(state_, packet, bodyLength);
      state_.lastSentSeq = state_.lastReceivedSeq = 0;
      wire_.send(i, packet);
    }
  }
  bool awaitTaggedReply(Packet& packet, const char* tag) {
    for (;;) {
      const int interface = wire_.anyWaiting(replyDeadline_);
      if (interface < 0) return false;
      forget(static_cast<size_t>(interface));
      const int n = wire_.receive(static_cast<size_t>(interface), packet, replyDeadline_);
      const PacketHeader h = readPacketHeader(packet.data());
      if (acceptPacket(state_, packet, n) && !isZeroHwAddress(h.receiver) && h.bodyLength != 0 &&
          bodyBeginsWith(packet.data(), tag)) {
        selected_ = static_cast<size_t>(interface);
        state_.serverHwAddress = h.sender;
        return true;
      }
    }
  }
  int exchange(const Packet& request, Packet& reply, uint64_t timeout, int attempts) {
    for (int attempt = 0; attempt < attempts; ++attempt) {
      wire_.send(selected_, request);
      const uint64_t deadline = wire_.now + timeout;
      for (;;) {
        const int n = wire_.receive(selected_, reply, deadline);
        if (n < 0) break;
        if (acceptPacket(state_, reply, n)) return n;
      }
    }
    return -1;
  }
  int request(const char* text, Packet& reply, uint64_t timeout, int attempts) {
    Packet packet{};
    const size_t length = std::strlen(text);
    std::memcpy(packetBody(packet), text, length);
    buildHeader(state_, packet, length);
    return exchange(packet, reply, timeout, attempts);
  }

  // The drivers: "DRVR" and the release until "OFDR", then one file.
  bool fetchDrivers(const std::string& release, std::string& name, std::string& bytes) {
    Packet packet{};
    for (;;) {
      packet.fill(0);
      const std::string body = "DRVR\n" + release;
      std::memcpy(packetBody(packet), body.c_str(), body.size() + 1);
      broadcast(packet, body.size() + 1);
      if (awaitTaggedReply(packet, "OFDR")) break;
    }
    int32_t size = 0;
    return openNextFile(name, size) && readFile(size, bytes);
  }
  // The search until an offer is well formed and "YACK" is answered.
  bool discover(const std::string& label, bool& keep) {
    Packet packet{};
    for (;;) {
      packet.fill(0);
      const int length = writeDiscoverBody(packetBody(packet), discoverLineA(), discoverLineB(2), label);
      if (length < 0) return false;
      broadcast(packet, static_cast<size_t>(length));
      bool offered = false;
      while (!offered && awaitTaggedReply(packet, "OFFR"))
        offered = parseOffer(packetBody(packet), readPacketHeader(packet.data()).bodyLength, keep);
      if (!offered) continue;
      Packet reply{};
      if (request("YACK\n", reply, 1000000, 5) >= 0) return true;
    }
  }
  bool start() {
    Packet reply{};
    return request("STRT", reply, 1000000, 5) >= 0;
  }
  bool openNextFile(std::string& name, int32_t& size) {
    blockLength_ = blockPosition_ = 0;
    if (request("RETR", reply_, 20000, 300) < 0) return false;
    const size_t length = readPacketHeader(reply_.data()).bodyLength;
    return parseFileHeader(packetBody(reply_), length, name, size) == FileHeaderResult::Announced;
  }
  // readFileData until it gives 0, then the bytes against the size.
  bool readFile(int32_t size, std::string& bytes) {
    for (;;) {
      if (blockPosition_ == blockLength_) {
        if (request("RETR", reply_, 20000, 300) < 0) return false;
        blockLength_ = readPacketHeader(reply_.data()).bodyLength;
        blockPosition_ = 0;
        if (blockLength_ == 0) return bytes.size() == static_cast<size_t>(size);
      }
      const size_t n = std::min<size_t>(4096, blockLength_ - blockPosition_);
      bytes.append(reinterpret_cast<const char*>(packetBody(reply_)) + blockPosition_, n);
      blockPosition_ += n;
    }
  }
  // "WTRM", sent again every second, until "TERM".
  bool finish() {
    Packet reply{};
    return request("WTRM", reply, kSecond, 30) >= 0 && bodyBeginsWith(reply.data(), "TERM");
  }

 private:
  void forget(size_t interface) {
    state_.lastSentSeq = state_.lastReceivedSeq = 0;
    state_.serverHwAddress = HwAddress{};
    state_.ownHwAddress = addresses_[interface];
  }

  Wire& wire_;
  std::vector<HwAddress> addresses_;
  SequenceState state_;
  size_t selected_ = 0;
  uint64_t replyDeadline_ = 0;
  Packet reply_{};
  size_t blockLength_ = 0, blockPosition_ = 0;
};

// A name install-server can serve: 1 to 79 bytes of anything a file name
// holds but a newline, not "." or "..".
std::string servableName(CaseRandom& random, bool script) {
  static const std::string kAny = CaseRandom::range(1, 9) + CaseRandom::range(11, 46) + CaseRandom::range(48, 255);
  static const std::string kPlain =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.+ ";
  const std::string& characters = random.chance(50) ? kPlain : kAny;
  for (;;) {
    std::string name;
    if (script) {
      name = random.textOf(characters, random.between(1, 27)) + ".scr";
    } else {
      name = random.textOf(characters, random.between(1, 79));
      if (name.size() >= 5 && name.size() <= 31 && name.compare(name.size() - 4, 4, ".scr") == 0) continue;
    }
    if (name != "." && name != "..") return name;
  }
}

std::string jsonEscaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

struct ServedCase {
  test::TempDir dir;
  ServerSettings settings;
  std::vector<std::pair<std::string, std::string>> files;  // name, content, in serving order
  std::pair<std::string, std::string> drivers;
  std::string release;
  std::string label;
};

void addServed(ServedCase& c, CaseRandom& random, bool script, size_t blockSize, std::string& name,
               std::string& content, ServedFile& served) {
  for (;;) {
    const std::string candidate = servableName(random, script);
    bool taken = !c.drivers.first.empty() && candidate == c.drivers.first;
    for (const auto& f : c.files) taken |= f.first == candidate;
    if (!taken) {
      name = candidate;
      break;
    }
  }
  // Up to about 2,000 blocks a file; now and then an exact number of blocks.
  size_t size = random.below(std::min<size_t>(2000 * blockSize, 30000) + 1);
  if (random.chance(20)) size = blockSize * random.below(4);
  content = random.bytes(size);
  test::writeText(c.dir.file(name), content);
  std::string error;
  ASSERT_TRUE(describeServedFile(c.dir.file(name), served, error)) << error;
}

TEST(ProtocolRoundTrip, WholeConversationsDeliverEveryFileUnchanged) {
  const HwAddress machine = {0x02, 0x5e, 0x10, 0x00, 0x00, 0x07};
  const std::vector<HwAddress> serverAddresses = {{0x02, 0, 0, 0, 0x0a, 0x01}, {0x02, 0, 0, 0, 0x0a, 0x02}};
  const std::vector<HwAddress> clientAddresses = {machine, {0x02, 0x5e, 0x10, 0x00, 0x00, 0x08}};
  uint64_t unanswered = 0;
  for (uint64_t seed : test::roundTripSeeds(200)) {
    SCOPED_TRACE(test::replayHint(seed));
    CaseRandom random(seed);
    ServedCase c;
    ServerSettings& s = c.settings;
    s.blockSize = random.chance(30) ? random.between(1, 64) : random.between(65, kMaxBodyLength);
    if (random.chance(40)) {
      s.dropRate = static_cast<double>(random.between(1, 20)) / 100;
      s.duplicateRate = static_cast<double>(random.below(20)) / 100;
      s.delayMs = static_cast<uint32_t>(random.below(30));
    }
    s.seed = random.u64();
    // The offer's line 2: one line of up to 512 characters.
    s.offerText = random.textOf(CaseRandom::range(1, 9) + CaseRandom::range(11, 255), random.below(513));
    s.defaultPlan.keepConfig = random.chance(50);
    c.release = random.textOf("0123456789.-abcdefgh", random.between(1, 30));
    ServedFile drivers;
    ASSERT_NO_FATAL_FAILURE(addServed(c, random, false, s.blockSize, c.drivers.first, c.drivers.second, drivers));
    if (random.chance(50))
      s.driversByRelease[c.release] = drivers;
    else
      s.defaultDrivers = drivers;
    for (uint64_t n = random.below(5); n > 0; --n) {
      std::pair<std::string, std::string> f;
      s.defaultPlan.packages.emplace_back();
      ASSERT_NO_FATAL_FAILURE(addServed(c, random, false, s.blockSize, f.first, f.second, s.defaultPlan.packages.back()));
      c.files.push_back(f);
    }
    if (random.chance(50)) {
      std::pair<std::string, std::string> f;
      s.defaultPlan.script.emplace();
      ASSERT_NO_FATAL_FAILURE(addServed(c, random, true, s.blockSize, f.first, f.second, *s.defaultPlan.script));
      c.files.push_back(f);
    }
    ASSERT_LE(packetsForPlan(s.defaultPlan, s.blockSize), kMaxConversationPackets);
    c.label = cleanMachineLabel(random.textOf(CaseRandom::range(32, 126), random.between(1, 70)));

    char* logText = nullptr;
    size_t logSize = 0;
    FILE* logFile = open_memstream(&logText, &logSize);
    ASSERT_NE(logFile, nullptr);
    {
      ServerLog log(logFile, LogFormat::Json, false);
      InstallServer server(s, serverAddresses, log);
      Wire wire(server, serverAddresses.size());
      Client client(wire, clientAddresses);

      std::string name, bytes;
      ASSERT_TRUE(client.fetchDrivers(c.release, name, bytes));
      EXPECT_EQ(name, c.drivers.first);
      EXPECT_TRUE(bytes == c.drivers.second) << "the drivers' bytes differ";
      bool keep = !s.defaultPlan.keepConfig;
      ASSERT_TRUE(client.discover(c.label, keep));
      EXPECT_EQ(keep, s.defaultPlan.keepConfig);
      if (!client.start()) {
        // Five answers lost in a row: the installation stops there, as the
        // installer's does.
        ASSERT_GT(s.dropRate, 0);
        ++unanswered;
      } else {
        for (const auto& [expectedName, expectedContent] : c.files) {
          int32_t size = -1;
          std::string got;
          ASSERT_TRUE(client.openNextFile(name, size)) << "no FILE header for " << expectedName;
          EXPECT_EQ(name, expectedName);
          EXPECT_EQ(static_cast<size_t>(size), expectedContent.size()) << expectedName;
          ASSERT_TRUE(client.readFile(size, got)) << expectedName;
          EXPECT_TRUE(got == expectedContent) << "the bytes of " << expectedName << " differ";
        }
        int32_t size = -1;
        EXPECT_FALSE(client.openNextFile(name, size)) << "the list goes on after the last file";
        EXPECT_TRUE(client.finish());
        EXPECT_EQ(server.finishedCount(), 1u);
      }
    }
    std::fclose(logFile);
    const std::string text(logText, logSize);
    std::free(logText);
    EXPECT_NE(text.find("\"event\":\"offer\",\"label\":\"" + jsonEscaped(c.label) + "\",\"a\":\"" +
                        jsonEscaped(discoverLineA()) + "\",\"b\":\"cards 2\""),
              std::string::npos)
        << text.substr(0, 2000);
    if (HasFailure()) break;
  }
  // Losing five answers in a row is rare; a case that does shows nothing.
  EXPECT_LE(unanswered, 5u);
}

// A name that does not fit one line of the "FILE" header would reach the
// client as another name and a wrong size, and one holding a zero byte (from
// a settings file) would be refused by the client as malformed, ending the
// file list there: the server refuses to serve either.
TEST(ProtocolRoundTrip, NamesTheClientWouldReadOtherwiseAreNotServed) {
  test::TempDir dir;
  test::writeText(dir.file("two\nlines.lpk"), "package");
  test::writeText(dir.file("a.lpk"), "package");
  ServedFile served;
  std::string error;
  EXPECT_FALSE(describeServedFile(dir.file("two\nlines.lpk"), served, error));
  EXPECT_NE(error.find("the file name holds a newline"), std::string::npos) << error;
  MachinePlan defaults;
  std::map<HwAddress, MachinePlan> machines;
  const std::string settings("02:00:00:00:00:10 packages=a.lpk\0.scr\n", 38);
  EXPECT_FALSE(parseSettingsText(settings, dir.path(), defaults, machines, error));
  EXPECT_NE(error.find("line 1: " + dir.file("a.lpk") + ": the path holds a zero byte"), std::string::npos) << error;
}

}  // namespace
}  // namespace qv
