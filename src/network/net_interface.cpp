/*
 * Turns the lines of /proc/net/dev into ready UDP sockets and moves datagrams through them. One
 * pass over the table counts its lines and a second takes the names; a query socket gets each
 * hardware address, and preparation then sets up the device and its socket. Preparation also fills
 * in the destination, which sending uses as its address and receiving uses for its port check, so
 * both need a prepared record. Each record owns its socket, so dropping the record closes it.
 */
#include "network/net_interface.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/eintr.h"
#include "base/unique_fd.h"
#include "network/client_socket_filter.h"

namespace qv {

namespace {

// 0x1 for up, 0x40 for running and 0x100 for promiscuous, together 0x141.
constexpr short kAddedFlags = IFF_UP | IFF_RUNNING | IFF_PROMISC;
static_assert(kAddedFlags == 0x141);

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using UniqueFile = std::unique_ptr<FILE, FileCloser>;

// A last line without a newline still counts: "a\nb" yields "a", then "b", then false. An empty
// line in the middle returns true with line empty.
bool readLine(FILE* file, std::string& line) {
  line.clear();
  int c;
  while ((c = std::fgetc(file)) != EOF) {
    if (c == '\n') return true;
    line.push_back(static_cast<char>(c));
  }
  return !line.empty();
}

// At most 15 bytes are copied, so the zeroed 16th always ends the name; a longer name is cut.
void setRequestName(ifreq& request, std::string_view name) {
  std::memset(&request, 0, sizeof request);
  std::memcpy(request.ifr_name, name.data(), std::min(name.size(), size_t{IFNAMSIZ - 1}));
}

// The address must already be in network byte order; only the port is converted here.
sockaddr_in installationAddress(in_addr_t address) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kInstallationPort);
  a.sin_addr.s_addr = address;
  return a;
}

// Steps 5 to 13 of preparing one interface: its socket, bound to the device
// and port 5000, the device up, running and promiscuous, with 0.0.0.0 when it
// has no IPv4 address. False leaves the record for the caller to drop.
bool prepareInterface(NetInterface& ni, const ifreq& named) {
  ni.socketFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (ni.socketFd < 0) return false;
  int one = 1;
  if (::setsockopt(ni.socketFd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0) return false;
  ::fcntl(ni.socketFd, F_SETFL, O_NONBLOCK);
  // Restricted to its device before the bind, so each interface's socket can
  // hold port 5000 at once.
  socklen_t nameLength = static_cast<socklen_t>(std::strlen(named.ifr_name) + 1);
  if (::setsockopt(ni.socketFd, SOL_SOCKET, SO_BINDTODEVICE, named.ifr_name, nameLength) != 0) return false;

  // Each query overwrites the part of ifreq that flags and addresses share, so every step starts
  // from a fresh copy of named. The flags are read first because setting them replaces the whole
  // word.
  ifreq request = named;
  if (::ioctl(ni.socketFd, SIOCGIFFLAGS, &request) != 0) return false;
  request.ifr_flags = static_cast<short>(request.ifr_flags | kAddedFlags);
  if (::ioctl(ni.socketFd, SIOCSIFFLAGS, &request) != 0) return false;

  request = named;
  // A failure is taken to mean that the device has no IPv4 address; an existing address is left
  // alone.
  if (::ioctl(ni.socketFd, SIOCGIFADDR, &request) != 0) {
    request = named;
    sockaddr_in zero = installationAddress(INADDR_ANY);
    zero.sin_port = 0;
    std::memcpy(&request.ifr_addr, &zero, sizeof zero);
    if (::ioctl(ni.socketFd, SIOCSIFADDR, &request) != 0) return false;
  }

  // Before the bind, so that nothing is queued unfiltered. Without the
  // filter (a kernel that refuses it) only the client wakes more often.
  attachClientSocketFilter(ni.socketFd, ni.hwAddress);
  sockaddr_in local = installationAddress(htonl(INADDR_ANY));
  if (::bind(ni.socketFd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return false;
  ni.destination = installationAddress(htonl(INADDR_BROADCAST));
  return true;
}

}  // namespace

NetInterface::~NetInterface() { closeInterface(*this); }

// "  eth0:123 4" gives "eth0", and so does "eth0: 123"; a blank line gives an empty name.
std::string_view interfaceNameOfLine(std::string_view line) {
  size_t start = line.find_first_not_of(" \t");
  if (start == std::string_view::npos) return {};
  std::string_view word = line.substr(start);
  word = word.substr(0, word.find_first_of(" \t"));
  return word.substr(0, word.find(':'));
}

InterfaceList enumerateInterfaces() {
  InterfaceList list;
  UniqueFile file(std::fopen("/proc/net/dev", "re"));
  if (!file) return list;
  std::string line;
  size_t lines = 0;
  while (readLine(file.get(), line)) ++lines;
  // The table opens with two heading lines, so 4 lines make 2 slots. The test keeps the unsigned
  // subtraction from wrapping on a shorter file.
  size_t capacity = lines > 2 ? lines - 2 : 0;

  UniqueFd query(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, kQuerySocketProtocol));
  if (!query) return list;

  std::rewind(file.get());
  readLine(file.get(), line);
  readLine(file.get(), line);
  list.entries.resize(capacity);
  // Counts lines read, not cards kept, so a table that grew since the first pass cannot overrun
  // the slots.
  for (size_t read = 0; read < capacity && readLine(file.get(), line); ++read) {
    ifreq named;
    setRequestName(named, interfaceNameOfLine(line));
    ifreq request = named;
    // One failed query gives up the whole enumeration, including the cards already prepared.
    if (::ioctl(query.get(), SIOCGIFHWADDR, &request) != 0) {
      releaseInterfaces(list);
      return list;
    }
    auto ni = std::make_unique<NetInterface>();
    std::memcpy(ni->hwAddress.data(), request.ifr_hwaddr.sa_data, kHwAddressSize);
    if (isZeroHwAddress(ni->hwAddress)) continue;  // loopback and the like
    if (!prepareInterface(*ni, named)) continue;   // the record goes, its slot is reused
    // With "lo" before "eth0", eth0 lands in slot 0 and count is 1, while slot 1 stays null. Loops
    // must therefore stop at count, not at the vector's size.
    list.entries[list.count++] = std::move(ni);
  }
  return list;
}

void releaseInterfaces(InterfaceList& list) {
  list.entries.clear();  // each record closes its socket as it goes
  list.count = 0;
}

int sendDatagram(NetInterface& ni, const uint8_t* bytes, size_t length) {
  ssize_t sent = ::sendto(ni.socketFd, bytes, length, 0, reinterpret_cast<const sockaddr*>(&ni.destination),
                          sizeof ni.destination);
  return static_cast<int>(sent);
}

// A datagram from another port is still consumed, and has already overwritten buffer and
// lastSender when -1 is returned. Both ports are compared in network byte order.
int receiveDatagram(NetInterface& ni, Packet& buffer) {
  socklen_t length = sizeof ni.lastSender;
  ssize_t got = ::recvfrom(ni.socketFd, buffer.data(), buffer.size(), 0,
                           reinterpret_cast<sockaddr*>(&ni.lastSender), &length);
  if (got < 0) return -1;
  if (ni.lastSender.sin_port != ni.destination.sin_port) return -1;
  return static_cast<int>(got);
}

void closeInterface(NetInterface& ni) {
  if (ni.socketFd > 0) ::close(ni.socketFd);
  // Makes a second call do nothing, as when the destructor follows an explicit close.
  ni.socketFd = -1;
}

uint64_t currentMicroseconds() {
  timeval now{};
  if (::gettimeofday(&now, nullptr) != 0) return 0;
  // Widened before multiplying, so the product is computed in 64 bits: 2 s and 5 µs give 2000005.
  return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_usec);
}

void clearHwAddress(HwAddress& address) { address.fill(0); }

void clearPacket(Packet& packet) { packet.fill(0); }

}  // namespace qv
