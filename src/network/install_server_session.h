#pragma once
// The client side of the installation protocol: the broadcast search for a
// server on every interface, the stop-and-wait exchange with retransmission
// of the identical request, and the reading of one file after another from
// the server as a byte stream. Nothing here prints; the network flow and the
// install jobs report what fails.
#include <sys/time.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "network/net_interface.h"
#include "network/packet.h"

namespace qv {

// Time-outs and attempts of the exchanges.
constexpr uint64_t kRequestTimeoutMicros = 1000000;  // "YACK", "STRT"
constexpr int kRequestAttempts = 5;
constexpr uint64_t kRetrieveTimeoutMicros = 20000;  // "RETR"
constexpr int kRetrieveAttempts = 300;
// Every 60th broadcast enumerates the interfaces again.
constexpr uint32_t kBroadcastsPerEnumeration = 60;

// The file being read from the server.
struct FileTransfer {
  std::string fileName;  // at most 79 characters
  int32_t fileSize = 0;
  uint32_t blockLength = 0;    // length of the data block held in reply
  uint32_t blockPosition = 0;  // how much of it has been handed out
  Packet reply{};
  NetInterface* interface = nullptr;
  SequenceState* sequence = nullptr;
};

struct InstallServerSession {
  InterfaceList interfaces;
  int selectedInterface = -1;  // where the server answered; -1 while none
  SequenceState sequence;
  std::unique_ptr<FileTransfer> transfer;
  uint32_t broadcastCount = 0;
  timeval replyWait{};  // what is left of the second after the last broadcast
};

// Sends the packet, its body in place, on every interface as the first packet
// of a new conversation; false when a send failed (the rest got no copy).
bool broadcastToAll(InstallServerSession& client, Packet& packet, size_t bodyLength);
// Waits what is left of the second for an answer to the last broadcast whose
// body begins with tag; true with it in packet, the server and its interface
// selected.
bool awaitTaggedReply(InstallServerSession& client, Packet& packet, std::string_view tag);
// Sends the built request and waits for an accepted reply, sending the same
// request again after each time-out; the reply's length, or -1.
int exchange(NetInterface& interface, SequenceState& state, const Packet& request, Packet& reply,
             uint64_t timeoutMicros, int attempts);
// Searches until a server's offer is accepted; keep tells whether it asked to
// keep the old configuration. Returns only true.
bool discoverServer(InstallServerSession& client, std::string_view a, std::string_view b, std::string_view label,
                    bool& keep);
// A new transfer on the selected interface in place of the current one.
void startTransfer(InstallServerSession& client);
// Asks for the next file: true when one was announced (fileName, fileSize),
// false at the end of the list or on failure.
bool openNextFile(FileTransfer& transfer);
// Up to max bytes of the open file: at least 1, 0 at its end, -1 when the
// server stopped answering.
int readFileData(FileTransfer& transfer, uint8_t* destination, size_t max);
// Frees the transfer and every interface.
void releaseClient(InstallServerSession& client);

}  // namespace qv
