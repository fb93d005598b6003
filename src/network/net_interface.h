#pragma once
// The network cards the installation protocol talks through: every usable
// interface brought up (promiscuous, 0.0.0.0 when it has no IPv4 address)
// with one non-blocking UDP socket bound to port 5000 on that device alone.
// Every datagram goes to 255.255.255.255:5000. Nothing here prints.
#include <netinet/in.h>

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "network/packet.h"

namespace qv {

constexpr uint16_t kInstallationPort = 5000;
// Protocol number of the raw socket used only as a handle for queries.
constexpr int kQuerySocketProtocol = 250;

struct NetInterface {
  HwAddress hwAddress{};    // as the kernel reports it; never all zero
  int socketFd = -1;        // 0 or less: no socket (never closed)
  sockaddr_in destination{};  // 255.255.255.255, port 5000
  sockaddr_in lastSender{};   // source of the datagram received last

  NetInterface() = default;
  NetInterface(const NetInterface&) = delete;
  NetInterface& operator=(const NetInterface&) = delete;
  ~NetInterface();
};

struct InterfaceList {
  uint32_t count = 0;  // usable interfaces: the first count entries
  // As many slots as /proc/net/dev has interface lines, in its order.
  std::vector<std::unique_ptr<NetInterface>> entries;
};

// Finds and prepares the usable interfaces; an empty list when there is none
// or the enumeration failed as a whole.
InterfaceList enumerateInterfaces();
// Closes and frees every entry and the array.
void releaseInterfaces(InterfaceList& list);
// Bytes sent as one datagram to the interface's destination, or -1.
int sendDatagram(NetInterface& interface, const uint8_t* bytes, size_t length);
// One waiting datagram into buffer, its source into lastSender: its length,
// or -1 when nothing waits, the receive failed or the source port is not 5000.
int receiveDatagram(NetInterface& interface, Packet& buffer);
// Closes the socket when there is one.
void closeInterface(NetInterface& interface);
// Time of day in microseconds; 0 when the clock cannot be read.
uint64_t currentMicroseconds();
void clearHwAddress(HwAddress& address);
void clearPacket(Packet& packet);

// The interface name of one /proc/net/dev line: its first word cut at the
// first ":" (the first counter may be glued behind the colon).
std::string_view interfaceNameOfLine(std::string_view line);

}  // namespace qv
