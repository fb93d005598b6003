#pragma once
// The server end of the installation protocol, without its sockets: every
// datagram that arrived on one of its interfaces goes in, the datagrams to
// send come out. Each installing machine has its own conversation, keyed by
// its hardware address; a "DRVR" or "DSCV" broadcast starts a new one whose
// answer carries seq 1 and ack 0. A request that repeats the last one is
// answered by resending the last reply; anything malformed, stale or not
// meant for this server is dropped without touching any conversation.
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "network/packet.h"
#include "server_log.h"
#include "server_settings.h"

namespace qv {

struct OutgoingDatagram {
  size_t interface = 0;
  uint64_t dueMicros = 0;  // monotonic time at which to send it
  std::vector<uint8_t> bytes;
};

// A machine's state for the status file.
struct MachineState {
  HwAddress address{};
  size_t interface = 0;
  std::string phase;  // "drivers", "offered", "installing", "finished", "stopped"
  std::string file;   // the file being sent; empty between files
  uint64_t fileBytes = 0;
  uint64_t fileSize = 0;
  uint64_t bytesSent = 0;
  size_t filesDone = 0;
  size_t filesTotal = 0;
  uint64_t startedWall = 0;  // time of day its conversation began
  uint64_t idleMicros = 0;   // since its last request
};

// At most this many machines are remembered at once; further ones are not
// answered until idle ones have been forgotten.
constexpr size_t kMaxMachines = 4096;
// A file is read this many blocks at a time.
constexpr size_t kReadAheadBlocks = 16;

class InstallServer {
 public:
  // interfaceAddresses: the hardware address of each interface, by index.
  InstallServer(const ServerSettings& settings, std::vector<HwAddress> interfaceAddresses, ServerLog& log);

  // now: monotonic microseconds; wall: time of day for the log.
  void handleDatagram(size_t interface, const uint8_t* data, size_t length, uint64_t now, uint64_t wall);
  // Ends installations that stopped asking and forgets idle machines.
  void tick(uint64_t now, uint64_t wall);
  // The datagrams due by now, in due order, taken out of the queue.
  std::vector<OutgoingDatagram> takeDue(uint64_t now);
  // The same without copies: send(datagram) for each, in due order; the
  // datagram's storage is used again once send returns.
  template <typename Send>
  void sendDue(uint64_t now, Send&& send) {
    size_t slot;
    while (popDue(now, slot)) {
      send(static_cast<const OutgoingDatagram&>(slots_[slot]));
      freeSlots_.push_back(slot);
    }
  }
  // When the next datagram is due; UINT64_MAX when none waits.
  uint64_t nextDue() const;

  uint32_t finishedCount() const { return finished_; }
  uint32_t stoppedCount() const { return stopped_; }
  size_t machineCount() const { return machines_.size(); }
  // Every machine remembered now, in hardware-address order.
  std::vector<MachineState> machineStates(uint64_t now) const;

 private:
  enum class Kind { None, Drivers, Install };

  struct Machine {
    HwAddress address{};
    size_t interface = 0;
    Kind kind = Kind::None;
    std::mt19937_64 faults;
    uint64_t broadcasts = 0;  // broadcasts seen, numbering the fault streams
    uint16_t lastClientSeq = 0;
    uint32_t serverSeq = 0;
    // The last reply, header and body, built in place; resent as it is.
    Packet lastReply{};
    size_t lastReplyLength = 0;  // 0: none
    std::vector<const ServedFile*> files;
    size_t nextFile = 0;
    const ServedFile* current = nullptr;
    UniqueFd currentFd;
    uint64_t offset = 0;
    // What was read of the current file ahead of the requests.
    std::vector<uint8_t> readAhead;
    uint64_t readAheadStart = 0;
    size_t readAheadLength = 0;
    uint64_t fileStart = 0;
    uint64_t conversationStart = 0;
    uint64_t conversationWall = 0;
    uint64_t lastRequest = 0;
    uint64_t bytesSent = 0;
    bool started = false;  // "STRT" seen
    bool ended = false;    // finished or stopped
    std::string lastRefusal;
    MachineProgress progress;
  };

  void startConversation(Machine& m, size_t interface, const uint8_t* body, size_t bodyLength, bool drivers,
                         uint64_t now, uint64_t wall, bool dropReply);
  void answer(Machine& m, const PacketHeader& request, const uint8_t* data, uint64_t now, uint64_t wall,
              bool dropReply);
  // Writes the answer's body into the machine's reply buffer; its length,
  // or -1 when there is no answer.
  int serveRetrieve(Machine& m, uint8_t* body, uint64_t now, uint64_t wall);
  // Sends the body in the reply buffer with a header of its own.
  void reply(Machine& m, uint16_t ack, size_t length, uint64_t now, bool drop);
  void queue(Machine& m, uint64_t now, bool drop);
  bool popDue(uint64_t now, size_t& slot);
  void stop(Machine& m, const std::string& reason, uint64_t wall);
  void refuse(Machine& m, const std::string& reason, uint64_t wall);
  void closeCurrent(Machine& m);
  void showProgress(Machine& m);
  double uniform(Machine& m);

  const ServerSettings& settings_;
  std::vector<HwAddress> interfaceAddresses_;
  ServerLog& log_;
  std::map<HwAddress, Machine> machines_;
  std::set<HwAddress> ignored_;  // machines whose refusal was logged
  // Datagrams waiting to be sent: slots whose storage is used again, and a
  // heap of (due time, order queued, slot) with the earliest on top.
  struct Queued {
    uint64_t due;
    uint64_t order;
    size_t slot;
  };
  std::vector<OutgoingDatagram> slots_;
  std::vector<size_t> freeSlots_;
  std::vector<Queued> queued_;
  uint64_t queuedCount_ = 0;
  uint32_t finished_ = 0;
  uint32_t stopped_ = 0;
};

}  // namespace qv
