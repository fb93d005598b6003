/*
 * Runs the client's side of a network installation: it finds a server by broadcast, confirms the
 * offer, then pulls files block by block. Discovery fixes the interface and the server address in
 * the session, and the transfer created afterwards works through pointers to that interface and to
 * the session's sequence state. The transfer must therefore be dropped before the interfaces are
 * released, and the session must stay where it is while a transfer exists. Files follow one
 * another on the same conversation: openNextFile takes the announcement, readFileData the blocks
 * up to an empty one.
 */
#include "network/install_server_session.h"

#include <sys/select.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "network/protocol_messages.h"

namespace qv {

namespace {

constexpr long kMicrosPerSecond = 1000000;

// The monotonic clock is used because a change of the system time must not stretch or shorten a
// wait.
uint64_t monotonicMicros() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * kMicrosPerSecond + static_cast<uint64_t>(now.tv_nsec) / 1000;
}

uint64_t toMicros(const timeval& t) {
  return static_cast<uint64_t>(t.tv_sec) * kMicrosPerSecond + static_cast<uint64_t>(t.tv_usec);
}

// Splits so that tv_usec stays below one million, as select requires: 1,500,000 becomes 1 s and
// 500,000 µs.
timeval toTimeval(uint64_t micros) {
  timeval t{};
  t.tv_sec = static_cast<time_t>(micros / kMicrosPerSecond);
  t.tv_usec = static_cast<suseconds_t>(micros % kMicrosPerSecond);
  return t;
}

void forgetServer(SequenceState& state) {
  state.lastSentSeq = 0;
  state.lastReceivedSeq = 0;
  clearHwAddress(state.serverHwAddress);
}

// A request whose body is the given text, numbered by the conversation.
void buildTextRequest(SequenceState& state, Packet& packet, std::string_view text) {
  // The text must fit the packet body; the callers here pass 5 and 4 bytes.
  clearPacket(packet);
  std::memcpy(packetBody(packet), text.data(), text.size());
  buildHeader(state, packet, text.size());
}

// Waits up to client.replyWait for a readable interface socket, taking the
// time spent off it. The readable set is left in ready; false when the time
// ran out or select failed.
bool waitForReadable(InstallServerSession& client, fd_set& ready) {
  for (;;) {
    // Built afresh in each round, because select overwrites the set.
    FD_ZERO(&ready);
    int highest = -1;
    for (uint32_t i = 0; i < client.interfaces.count; ++i) {
      int fd = client.interfaces.entries[i]->socketFd;
      // FD_SET on a descriptor outside 0 to FD_SETSIZE - 1 would touch memory beyond the set.
      if (fd < 0 || fd >= FD_SETSIZE) continue;
      FD_SET(fd, &ready);
      highest = std::max(highest, fd);
    }
    uint64_t left = toMicros(client.replyWait);
    if (left == 0) return false;
    // A copy, since select may change its timeout on Linux; the time left is worked out from the
    // clock instead.
    timeval wait = client.replyWait;
    uint64_t before = monotonicMicros();
    int n = ::select(highest + 1, &ready, nullptr, nullptr, &wait);
    uint64_t spent = monotonicMicros() - before;
    // The budget is shared by successive calls: after 300,000 µs of a full second, 700,000 remain,
    // so unrelated datagrams cannot prolong the wait. The comparison keeps the unsigned
    // subtraction from wrapping.
    client.replyWait = toTimeval(spent >= left ? 0 : left - spent);
    if (n > 0) return true;
    // A signal only interrupts the wait; the loop goes on with the time that is left.
    if (n < 0 && errno != EINTR) return false;
    if (n == 0) {
      client.replyWait = toTimeval(0);
      return false;
    }
  }
}

}  // namespace

bool broadcastToAll(InstallServerSession& client, Packet& packet, size_t bodyLength) {
  // Every kBroadcastsPerEnumeration-th broadcast lists the interfaces anew, so one that appears
  // during a long search is found. Interface pointers and indices from before this call may be
  // stale afterwards.
  if (++client.broadcastCount == kBroadcastsPerEnumeration) {
    // The transfer refers to an interface record that goes now.
    client.transfer.reset();
    releaseInterfaces(client.interfaces);
    client.interfaces = enumerateInterfaces();
    client.broadcastCount = 0;
  }
  // One second for all interfaces together, set before the first send so that the following wait
  // has its time even when a send fails.
  client.replyWait = toTimeval(kMicrosPerSecond);
  client.selectedInterface = -1;
  forgetServer(client.sequence);
  for (uint32_t i = 0; i < client.interfaces.count; ++i) {
    NetInterface& ni = *client.interfaces.entries[i];
    client.sequence.ownHwAddress = ni.hwAddress;
    // The body is shared, but the header is rebuilt for each interface because it carries that
    // interface's own address. Clearing the numbers afterwards lets every interface start from the
    // same state.
    buildHeader(client.sequence, packet, bodyLength);
    client.sequence.lastSentSeq = 0;
    client.sequence.lastReceivedSeq = 0;
    if (sendDatagram(ni, packet.data(), kHeaderSize + bodyLength) < 0) return false;
  }
  return true;
}

bool awaitTaggedReply(InstallServerSession& client, Packet& packet, std::string_view tag) {
  for (;;) {
    fd_set ready;
    if (!waitForReadable(client, ready)) return false;
    for (uint32_t i = 0; i < client.interfaces.count; ++i) {
      NetInterface& ni = *client.interfaces.entries[i];
      if (ni.socketFd < 0 || ni.socketFd >= FD_SETSIZE || !FD_ISSET(ni.socketFd, &ready)) continue;
      // Empties the socket of everything queued; this relies on receiveDatagram returning 0 or
      // less when nothing is left.
      for (;;) {
        SequenceState& state = client.sequence;
        // Each datagram is judged as the start of a new conversation, since any server may answer
        // and the sender of a rejected one must not count.
        forgetServer(state);
        state.ownHwAddress = ni.hwAddress;
        int n = receiveDatagram(ni, packet);
        if (n <= 0) break;
        PacketHeader h = readPacketHeader(packet.data());
        // acceptPacket also lets an all-zero receiver pass, which another machine's broadcast has
        // too; a reply must name this interface.
        if (acceptPacket(state, packet, n) && !isZeroHwAddress(h.receiver) && h.bodyLength != 0 &&
            bodyBeginsWith(packet.data(), tag)) {
          client.selectedInterface = static_cast<int>(i);
          state.serverHwAddress = h.sender;
          return true;
        }
      }
    }
  }
}

// Sends the same packet, sequence number included, on each attempt and returns the accepted
// reply's length. A failed or partial send gives up at once; silence costs timeoutMicros per
// attempt, so three attempts of 500 ms end after about 1.5 seconds. On -1, reply may hold a
// rejected datagram.
int exchange(NetInterface& ni, SequenceState& state, const Packet& request, Packet& reply, uint64_t timeoutMicros,
             int attempts) {
  size_t length = kHeaderSize + readPacketHeader(request.data()).bodyLength;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (sendDatagram(ni, request.data(), length) != static_cast<int>(length)) return -1;
    // An absolute deadline, so that rejected datagrams do not restart the time.
    uint64_t deadline = currentMicroseconds() + timeoutMicros;
    for (;;) {
      uint64_t now = currentMicroseconds();
      int n = -1;
      if (now < deadline) {
        fd_set ready;
        FD_ZERO(&ready);
        bool usable = ni.socketFd >= 0 && ni.socketFd < FD_SETSIZE;
        if (usable) FD_SET(ni.socketFd, &ready);
        timeval wait = toTimeval(deadline - now);
        if (::select(usable ? ni.socketFd + 1 : 0, &ready, nullptr, nullptr, &wait) > 0)
          n = receiveDatagram(ni, reply);
      }
      // Tested before the deadline, so a reply that arrived at the last moment still counts. After
      // a timeout n is -1, which acceptPacket has to refuse.
      if (acceptPacket(state, reply, n)) return n;
      if (currentMicroseconds() >= deadline) break;
    }
  }
  return -1;
}

// Repeats broadcast, offer and confirmation until a server has completed all three; it has no
// failing return.
bool discoverServer(InstallServerSession& client, std::string_view a, std::string_view b, std::string_view label,
                    bool& keep) {
  Packet packet;
  Packet answer;
  for (;;) {
    // Reset in each round, so the answer of an offer whose confirmation failed does not carry
    // over. The body is rewritten too, because replies are received into the same packet.
    keep = false;
    clearPacket(packet);
    int bodyLength = writeDiscoverBody(packetBody(packet), a, b, label);
    // A negative length means the body could not be written with a and b; it is then sent with
    // both empty but the label kept.
    if (bodyLength < 0) bodyLength = writeDiscoverBody(packetBody(packet), {}, {}, label);
    broadcastToAll(client, packet, static_cast<size_t>(bodyLength));
    bool offered = false;
    // An offer that does not parse is passed over, and the wait goes on within what is left of the
    // same second.
    while (!offered && awaitTaggedReply(client, packet, "OFFR"))
      offered = parseOffer(packetBody(packet), readPacketHeader(packet.data()).bodyLength, keep);
    if (!offered) continue;

    Packet yack;
    buildTextRequest(client.sequence, yack, "YACK\n");
    NetInterface& ni = *client.interfaces.entries[static_cast<size_t>(client.selectedInterface)];
    clearPacket(answer);
    if (exchange(ni, client.sequence, yack, answer, kRequestTimeoutMicros, kRequestAttempts) < 0) continue;
    startTransfer(client);
    return true;
  }
}

void startTransfer(InstallServerSession& client) {
  client.transfer = std::make_unique<FileTransfer>();
  int selected = client.selectedInterface;
  // Without a valid selection no interface is assigned here; retrieve answers -1 for a transfer
  // that has none.
  if (selected >= 0 && static_cast<uint32_t>(selected) < client.interfaces.count)
    client.transfer->interface = client.interfaces.entries[static_cast<size_t>(selected)].get();
  client.transfer->sequence = &client.sequence;
}

namespace {

// One "RETR" exchange into the transfer's reply; the reply's length or -1.
int retrieve(FileTransfer& t) {
  if (!t.interface || !t.sequence) return -1;
  Packet request;
  buildTextRequest(*t.sequence, request, "RETR");
  return exchange(*t.interface, *t.sequence, request, t.reply, kRetrieveTimeoutMicros, kRetrieveAttempts);
}

}  // namespace

bool openNextFile(FileTransfer& t) {
  // Drops what is left of the previous file's block; with position and length equal, the next
  // readFileData fetches a new block.
  t.fileSize = 0;
  t.blockLength = 0;
  t.blockPosition = 0;
  if (retrieve(t) < 0) return false;
  uint16_t bodyLength = readPacketHeader(t.reply.data()).bodyLength;
  return parseFileHeader(packetBody(t.reply), bodyLength, t.fileName, t.fileSize) == FileHeaderResult::Announced;
}

// Gives at most the rest of one block, so a short result is not the end. With a 1400-byte block
// and max 1000, it returns 1000, then 400, then requests the next block. An empty block returns 0
// for the end of the file, so max must be above 0 to tell the two apart.
int readFileData(FileTransfer& t, uint8_t* destination, size_t max) {
  if (t.blockPosition == t.blockLength) {
    if (retrieve(t) < 0) return -1;
    t.blockLength = readPacketHeader(t.reply.data()).bodyLength;
    t.blockPosition = 0;
    if (t.blockLength == 0) return 0;
  }
  size_t n = std::min<size_t>(max, t.blockLength - t.blockPosition);
  std::memcpy(destination, packetBody(t.reply) + t.blockPosition, n);
  t.blockPosition += static_cast<uint32_t>(n);
  return static_cast<int>(n);
}

void releaseClient(InstallServerSession& client) {
  // The transfer goes first because it points at an interface record released next.
  client.transfer.reset();
  releaseInterfaces(client.interfaces);
  client.selectedInterface = -1;
}

}  // namespace qv
