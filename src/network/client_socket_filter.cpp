#include "network/client_socket_filter.h"

#include <sys/socket.h>

#include "base/byte_order.h"

namespace qv {

namespace {

// Where the header fields lie as the filter sees them. Its absolute loads
// read in network (big-endian) order, so the address halves are compared as
// big-endian numbers.
constexpr uint32_t kSender = kFilterUdpHeaderSize + kSenderOffset;
constexpr uint32_t kReceiver = kFilterUdpHeaderSize + kReceiverOffset;
constexpr uint32_t kWholeHeader = kFilterUdpHeaderSize + kHeaderSize;
constexpr uint32_t kKeepAll = 0xffffffffu;

// The instructions in order; jumps name their targets by these indices.
enum Step : uint8_t {
  LoadLength,
  CheckLength,
  LoadSenderHigh,
  CompareSenderHigh,
  LoadSenderLow,
  CompareSenderLow,
  LoadReceiverHigh,
  ReceiverHighZero,
  LoadReceiverLow,
  ReceiverLowZero,
  LoadReceiverHighAgain,
  ReceiverHighOwn,
  LoadReceiverLowAgain,
  ReceiverLowOwn,
  Keep,
  Drop
};

sock_filter statement(uint16_t code, uint32_t k) { return sock_filter{code, 0, 0, k}; }

// A conditional jump at step at: to whenTrue or whenFalse, both later steps.
sock_filter jump(uint16_t code, uint32_t k, Step at, Step whenTrue, Step whenFalse) {
  return sock_filter{code, static_cast<uint8_t>(whenTrue - at - 1), static_cast<uint8_t>(whenFalse - at - 1), k};
}

}  // namespace

std::vector<sock_filter> clientSocketFilter(const HwAddress& own) {
  const uint32_t ownHigh = loadBe32(own.data());
  const uint32_t ownLow = loadBe16(own.data() + 4);
  constexpr uint16_t loadWord = BPF_LD | BPF_W | BPF_ABS;
  constexpr uint16_t loadHalf = BPF_LD | BPF_H | BPF_ABS;
  constexpr uint16_t equals = BPF_JMP | BPF_JEQ | BPF_K;
  std::vector<sock_filter> program = {
      statement(BPF_LD | BPF_W | BPF_LEN, 0),
      // Too short for a header: acceptPacket refuses it, not the filter.
      jump(BPF_JMP | BPF_JGE | BPF_K, kWholeHeader, CheckLength, LoadSenderHigh, Keep),
      statement(loadWord, kSender),
      jump(equals, ownHigh, CompareSenderHigh, LoadSenderLow, LoadReceiverHigh),
      statement(loadHalf, kSender + 4),
      // Our own broadcast, come back.
      jump(equals, ownLow, CompareSenderLow, Drop, LoadReceiverHigh),
      statement(loadWord, kReceiver),
      jump(equals, 0, ReceiverHighZero, LoadReceiverLow, LoadReceiverHighAgain),
      statement(loadHalf, kReceiver + 4),
      // A zero receiver: an answer to a broadcast, or another machine's search.
      jump(equals, 0, ReceiverLowZero, Keep, LoadReceiverHighAgain),
      statement(loadWord, kReceiver),
      jump(equals, ownHigh, ReceiverHighOwn, LoadReceiverLowAgain, Drop),
      statement(loadHalf, kReceiver + 4),
      // Meant for another machine (its requests to the server, above all).
      jump(equals, ownLow, ReceiverLowOwn, Keep, Drop),
      statement(BPF_RET | BPF_K, kKeepAll),
      statement(BPF_RET | BPF_K, 0),
  };
  return program;
}

bool attachClientSocketFilter(int socketFd, const HwAddress& own) {
  std::vector<sock_filter> program = clientSocketFilter(own);
  sock_fprog attached{static_cast<unsigned short>(program.size()), program.data()};
  return ::setsockopt(socketFd, SOL_SOCKET, SO_ATTACH_FILTER, &attached, sizeof attached) == 0;
}

}  // namespace qv
