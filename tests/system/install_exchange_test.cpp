// The client's waiting and retransmission against a scripted peer, on
// loopback inside a network namespace of the test's own: the client's
// sockets are made by hand (127.0.0.1:5000, 127.0.0.3:5000) and its
// destination is the peer at 127.0.0.2:5000.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>

#include "network/install_server_session.h"
#include "network/net_interface.h"
#include "network/protocol_messages.h"
#include "sandbox.h"
#include "test_support.h"

namespace qv::test {
namespace {

// Loopback has no hardware addresses of its own, so these travel only inside the protocol header.
// The expected texts further down spell them out, with formatHwAddress giving upper-case hex:
// kPeer reads "02:00:00:00:0A:01".
const HwAddress kCard0 = {0x02, 0, 0, 0, 0, 0x10};
const HwAddress kCard1 = {0x02, 0, 0, 0, 0, 0x11};
const HwAddress kPeer = {0x02, 0, 0, 0, 0x0a, 0x01};
// Stands for "no particular receiver": it is what a broadcast request carries, and a reply
// addressed this way must be refused.
const HwAddress kZero = {};

sockaddr_in loopback(const char* address) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kInstallationPort);
  ::inet_pton(AF_INET, address, &a.sin_addr);
  return a;
}

// The socket is non-blocking, so recv gives -1 at once when nothing has arrived; the polling loop
// in startPeer relies on that. A failed bind gives -1.
int boundSocket(const char* address) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  sockaddr_in a = loopback(address);
  return ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? s : -1;
}

// Fills in by hand the three fields these tests need. The destination is the peer's plain loopback
// address, so even what the client broadcasts arrives at that one socket.
std::unique_ptr<NetInterface> card(const HwAddress& address, const char* local) {
  auto ni = std::make_unique<NetInterface>();
  ni->hwAddress = address;
  ni->socketFd = boundSocket(local);
  ni->destination = loopback("127.0.0.2");
  return ni;
}

// The length field is taken from body, so an empty body makes a valid datagram that is nothing but
// a header.
std::vector<uint8_t> packet(const HwAddress& sender, const HwAddress& receiver, uint16_t seq, uint16_t ack,
                            const std::string& body) {
  std::vector<uint8_t> d(kHeaderSize + body.size());
  writePacketHeader(d.data(), {sender, receiver, static_cast<uint16_t>(body.size()), seq, ack});
  std::memcpy(d.data() + kHeaderSize, body.data(), body.size());
  return d;
}

// The scripted peer at 127.0.0.2:5000, in a child process: for each request it
// receives, the step of that number may send answers to one of the cards.
// What it received goes to /shared/peer, one line per datagram.
struct PeerStep {
  std::vector<std::pair<const char*, std::vector<uint8_t>>> answers;  // to address, bytes
};

// The socket is bound before the fork, so a request sent before the child gets to run waits in the
// socket's queue instead of being lost. The parent closes its own copy and gets the pid, which it
// must hand to finishPeer. The child ends after the expected number of datagrams, or earlier if
// one fails to come.
pid_t startPeer(const std::vector<PeerStep>& steps, int expected) {
  int s = boundSocket("127.0.0.2");
  pid_t pid = ::fork();
  if (pid != 0) {
    ::close(s);
    return pid;
  }
  std::ofstream log("/shared/peer");
  for (int n = 0; n < expected; ++n) {
    uint8_t buffer[4096];
    ssize_t got = -1;
    // At most 1000 polls with 10 ms between them, so the peer gives up after roughly ten seconds
    // of silence and a client that sends too little cannot hang the test.
    for (int waited = 0; got < 0 && waited < 1000; ++waited) {
      got = ::recv(s, buffer, sizeof buffer, 0);
      if (got < 0) ::usleep(10000);
    }
    if (got < 0) break;
    PacketHeader h = readPacketHeader(buffer);
    // c_str() cuts the body at its first NUL, so a terminator sent by the client does not show in
    // the log. std::endl matters here: the child leaves through _exit, which flushes no streams,
    // and an unflushed line would be lost.
    log << formatHwAddress(h.sender) << " to " << formatHwAddress(h.receiver) << " seq " << h.seq << " ack "
        << h.ack << " " << std::string(reinterpret_cast<char*>(buffer) + kHeaderSize, h.bodyLength).c_str()
        << std::endl;
    // Requests beyond the script are logged but get no answer; an empty script therefore makes a
    // silent peer.
    if (static_cast<size_t>(n) < steps.size())
      for (const auto& [to, bytes] : steps[static_cast<size_t>(n)].answers) {
        sockaddr_in a = loopback(to);
        ::sendto(s, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
      }
  }
  ::_exit(0);
}

// Waiting here means /shared/peer is complete before the sandbox ends and the test reads it. The
// result becomes the body's own status, so a peer killed by a signal (-1) fails the run.
int finishPeer(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The division rounds down, so 199,999 microseconds count as 199 ms and a check for 200 does not
// pass early.
uint64_t elapsedMillis(uint64_t since) { return (currentMicroseconds() - since) / 1000; }

// Runs body in a sandbox (in a network namespace of its own, as every
// sandbox is); body writes its findings to /shared/client.
std::pair<std::string, std::string> inSandbox(const std::function<int()>& body) {
  // Declared first because the directory must outlive the run: both files are read back from it
  // after the sandbox has ended.
  TempDir shared;
  SandboxOptions o;
  o.sharedDirectory = shared.path();
  int rc = runInSandbox(o, body);
  EXPECT_EQ(rc, 0);
  auto client = readFile(shared.file("client"));
  auto peer = readFile(shared.file("peer"));
  return {std::string(client.begin(), client.end()), std::string(peer.begin(), peer.end())};
}

TEST(ClientExchange, ADuplicateReplyIsIgnoredAndTheSameRequestSentAgain) {
  QV_REQUIRE_SANDBOX();
  auto [client, peer] = inSandbox([] {
    auto ni = card(kCard0, "127.0.0.1");
    SequenceState state;
    state.ownHwAddress = kCard0;
    state.serverHwAddress = kPeer;
    // With 4 as the last number in both directions, the request built below goes out as seq 5, ack
    // 4, and only a reply numbered 5 counts as new.
    state.lastSentSeq = 4;
    state.lastReceivedSeq = 4;
    // First request: the peer repeats its last packet (seq 4). Second, the
    // same request again after the time-out: the peer answers with seq 5.
    pid_t pid = startPeer({{{{"127.0.0.1", packet(kPeer, kCard0, 4, 4, "old")}}},
                           {{{"127.0.0.1", packet(kPeer, kCard0, 5, 5, "new")}}}},
                          2);
    Packet request, reply;
    clearPacket(request);
    std::memcpy(packetBody(request), "RETR", 4);
    buildHeader(state, request, 4);
    uint64_t start = currentMicroseconds();
    // Three attempts of 200 ms each are allowed. The duplicate must not end the first wait, so the
    // second request leaves after the full 200 ms and its answer ends the exchange with one
    // attempt unused.
    int n = exchange(*ni, state, request, reply, 200000, 3);
    std::ofstream out("/shared/client");
    out << "result " << n << " body " << std::string(reinterpret_cast<char*>(packetBody(reply)), 3)
        << " lastReceived " << state.lastReceivedSeq << " waited " << (elapsedMillis(start) >= 200) << "\n";
    return finishPeer(pid);
  });
  // The 23 covers the whole datagram: 20 bytes of header and the 3 of "new".
  EXPECT_EQ(client, "result 23 body new lastReceived 5 waited 1\n");
  // Both lines carry seq 5: a repeat is the same packet again, not a new one with the next number.
  EXPECT_EQ(peer,
            "02:00:00:00:00:10 to 02:00:00:00:0A:01 seq 5 ack 4 RETR\n"
            "02:00:00:00:00:10 to 02:00:00:00:0A:01 seq 5 ack 4 RETR\n");
}

TEST(ClientExchange, NoAnswerFailsAfterEveryAttempt) {
  QV_REQUIRE_SANDBOX();
  auto [client, peer] = inSandbox([] {
    auto ni = card(kCard0, "127.0.0.1");
    SequenceState state;
    state.ownHwAddress = kCard0;
    state.serverHwAddress = kPeer;
    pid_t pid = startPeer({}, 4);
    Packet request, reply;
    clearPacket(request);
    std::memcpy(packetBody(request), "STRT", 4);
    buildHeader(state, request, 4);
    uint64_t start = currentMicroseconds();
    // Four attempts of 50 ms make the 200 ms checked below, so giving up before the last wait has
    // run out would show as "waited 0".
    int n = exchange(*ni, state, request, reply, 50000, 4);
    uint64_t waited = elapsedMillis(start);
    std::ofstream out("/shared/client");
    out << "result " << n << " waited " << (waited >= 200) << "\n";
    return finishPeer(pid);
  });
  EXPECT_EQ(client, "result -1 waited 1\n");
  // A fresh SequenceState has sent and received nothing, hence seq 1 and ack 0, the same in all
  // four copies.
  std::string line = "02:00:00:00:00:10 to 02:00:00:00:0A:01 seq 1 ack 0 STRT\n";
  EXPECT_EQ(peer, line + line + line + line);
}

TEST(ClientSearch, OneBroadcastPerCardAndOnlyACountingAnswerIsTaken) {
  QV_REQUIRE_SANDBOX();
  auto [client, peer] = inSandbox([] {
    InstallServerSession session;
    session.interfaces.entries.push_back(card(kCard0, "127.0.0.1"));
    session.interfaces.entries.push_back(card(kCard1, "127.0.0.3"));
    session.interfaces.count = 2;
    // Starting from 9 makes the reset visible: the peer must still log seq 1 and ack 0, not 10 and
    // 9.
    session.sequence.lastSentSeq = 9;
    session.sequence.lastReceivedSeq = 9;
    session.sequence.serverHwAddress = kPeer;  // forgotten by the broadcast
    // Answers to the second copy (card 1): all but the last must be ignored.
    PeerStep answers{{{"127.0.0.3", packet(kPeer, kCard1, 2, 0, "OFFR\n\nkeep\n")},  // seq 2
                      {"127.0.0.3", packet(kPeer, kCard1, 1, 1, "OFFR\n\nkeep\n")},  // ack 1
                      {"127.0.0.3", packet(kPeer, kZero, 1, 0, "OFFR\n\nkeep\n")},   // zero receiver
                      {"127.0.0.3", packet(kPeer, kCard1, 1, 0, "OFDR\n")},          // another tag
                      {"127.0.0.3", packet(kPeer, kCard1, 1, 0, "")},                // empty body
                      {"127.0.0.3", packet(kPeer, kCard1, 1, 0, "OFFR\nthis one\n\n")}}};
    // The first step is empty, so the copy from card 0 stays unanswered; the copy from card 1
    // brings all six datagrams, in the order listed.
    pid_t pid = startPeer({{}, answers}, 2);
    Packet p;
    clearPacket(p);
    int length = writeDiscoverBody(packetBody(p), "", "", "X");
    // Taken before the broadcast, so that the final check covers both calls of awaitTaggedReply
    // together.
    uint64_t start = currentMicroseconds();
    bool sent = broadcastToAll(session, p, static_cast<size_t>(length));
    bool answered = awaitTaggedReply(session, p, "OFFR");
    std::ofstream out("/shared/client");
    // Fourteen characters are "OFFR", a newline, "this one" and a newline; the second newline in
    // the expected text is the one written here.
    out << "sent " << sent << " answered " << answered << " selected " << session.selectedInterface << " server "
        << formatHwAddress(session.sequence.serverHwAddress) << " own "
        << formatHwAddress(session.sequence.ownHwAddress) << " body "
        << std::string(reinterpret_cast<char*>(packetBody(p)), 14) << "\n";
    // Nothing more comes: the rest of the same second runs out.
    bool again = awaitTaggedReply(session, p, "OFFR");
    // Comparing with 990 instead of 1000 leaves a little room for where the clock was read.
    uint64_t waited = elapsedMillis(start);
    out << "again " << again << " one second in all " << (waited >= 990) << "\n";
    return finishPeer(pid);
  });
  EXPECT_EQ(client,
            "sent 1 answered 1 selected 1 server 02:00:00:00:0A:01 own 02:00:00:00:00:11 body OFFR\nthis one\n\n"
            "again 0 one second in all 1\n");
  // The receiver is zero although kPeer was set beforehand, and both copies have seq 1: the second
  // card's copy does not use up a new number.
  EXPECT_EQ(peer,
            "02:00:00:00:00:10 to 00:00:00:00:00:00 seq 1 ack 0 DSCV\n\n\nX\ni386\n0.0\n\n"
            "02:00:00:00:00:11 to 00:00:00:00:00:00 seq 1 ack 0 DSCV\n\n\nX\ni386\n0.0\n\n");
}

TEST(ClientSearch, WithoutAnyAnswerTheWaitLastsTheSecond) {
  QV_REQUIRE_SANDBOX();
  auto [client, peer] = inSandbox([] {
    InstallServerSession session;
    session.interfaces.entries.push_back(card(kCard0, "127.0.0.1"));
    session.interfaces.count = 1;
    pid_t pid = startPeer({}, 1);
    Packet p;
    clearPacket(p);
    // Nine bytes: five for the tag and its newline, three for "6.1" and one for the closing NUL,
    // which the peer's log leaves out.
    std::memcpy(packetBody(p), "DRVR\n6.1\0", 9);
    broadcastToAll(session, p, 9);
    uint64_t start = currentMicroseconds();
    bool answered = awaitTaggedReply(session, p, "OFDR");
    uint64_t waited = elapsedMillis(start);
    std::ofstream out("/shared/client");
    out << "answered " << answered << " waited " << (waited >= 990) << " selected "
        << session.selectedInterface << "\n";
    return finishPeer(pid);
  });
  // Without an accepted answer no interface is chosen, so the selection stays at -1.
  EXPECT_EQ(client, "answered 0 waited 1 selected -1\n");
  EXPECT_EQ(peer, "02:00:00:00:00:10 to 00:00:00:00:00:00 seq 1 ack 0 DRVR\n6.1\n");
}

}  // namespace
}  // namespace qv::test
