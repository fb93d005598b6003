#pragma once
// A classic BPF socket filter for an interface socket of the installation
// client. Every machine on the segment broadcasts its requests, and the
// kernel loops each of our own broadcasts back to us: without a filter every
// such datagram wakes the client only to be thrown away by acceptPacket. The
// filter applies acceptPacket's address rules in the kernel (the sender is
// not this interface; the receiver is this interface or all zero) and keeps
// everything else, so acceptPacket still has the last word on what counts.
#include <linux/filter.h>

#include <cstddef>
#include <vector>

#include "network/packet.h"

namespace qv {

// A UDP socket's filter sees the datagram behind its 8-byte UDP header.
constexpr size_t kFilterUdpHeaderSize = 8;

// The program for the interface with hardware address own: it returns 0
// (drop) for a datagram whose header names own as its sender or another
// machine as its receiver, and keeps every other datagram whole, also those
// too short to carry a header.
std::vector<sock_filter> clientSocketFilter(const HwAddress& own);

// Attaches that program to the socket; false when the kernel refused it
// (the socket then goes on without, every check left to acceptPacket).
bool attachClientSocketFilter(int socketFd, const HwAddress& own);

}  // namespace qv
