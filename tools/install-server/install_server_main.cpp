// install-server: the installation server for machines that install over
// the LAN. Listens on UDP port 5000 of the interfaces it is told and answers
// every installing machine with its drivers, its packages and its script.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/eintr.h"
#include "base/unique_fd.h"
#include "frame_sender.h"
#include "install_server.h"
#include "network/net_interface.h"
#include "server_log.h"
#include "server_settings.h"

namespace {

volatile sig_atomic_t stopRequested = 0;

void onStopSignal(int) { stopRequested = 1; }

uint64_t monotonicMicros() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
}

// A socket on port 5000 of one device, and the device's hardware address.
bool openInterface(const std::string& name, qv::UniqueFd& socketFd, qv::HwAddress& address, std::string& error) {
  if (name.empty() || name.size() >= IFNAMSIZ) {
    error = "interface name '" + name + "' is not 1 to 15 characters";
    return false;
  }
  socketFd.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socketFd) {
    error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  ifreq request{};
  std::memcpy(request.ifr_name, name.data(), name.size());
  if (::ioctl(socketFd.get(), SIOCGIFHWADDR, &request) != 0) {
    error = name + ": " + std::strerror(errno);
    return false;
  }
  std::memcpy(address.data(), request.ifr_hwaddr.sa_data, address.size());
  if (qv::isZeroHwAddress(address)) {
    error = name + ": has no hardware address";
    return false;
  }
  int one = 1;
  int buffer = 4 << 20;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(qv::kInstallationPort);
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::setsockopt(socketFd.get(), SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0 ||
      ::setsockopt(socketFd.get(), SOL_SOCKET, SO_BINDTODEVICE, name.c_str(),
                   static_cast<socklen_t>(name.size() + 1)) != 0 ||
      ::bind(socketFd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    error = name + ": " + std::strerror(errno);
    return false;
  }
  // Room for the bursts of many machines at once (beyond the system's limit
  // where we may); a smaller buffer only costs retransmissions.
  if (::setsockopt(socketFd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0)
    ::setsockopt(socketFd.get(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  if (::setsockopt(socketFd.get(), SOL_SOCKET, SO_SNDBUFFORCE, &buffer, sizeof buffer) != 0)
    ::setsockopt(socketFd.get(), SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  qv::ServerSettings settings;
  bool help = false;
  std::string error;
  if (!qv::parseServerCommandLine(argc - 1, argv + 1, settings, help, error)) {
    std::fprintf(stderr, "install-server: %s\nTry 'install-server --help'.\n", error.c_str());
    return 2;
  }
  if (help) {
    std::fputs(qv::kServerHelp, stdout);
    return 0;
  }

  std::vector<qv::UniqueFd> sockets(settings.interfaces.size());
  std::vector<qv::HwAddress> addresses(settings.interfaces.size());
  for (size_t i = 0; i < settings.interfaces.size(); ++i) {
    if (!openInterface(settings.interfaces[i], sockets[i], addresses[i], error)) {
      std::fprintf(stderr, "install-server: %s\n", error.c_str());
      return 1;
    }
  }

  struct sigaction action {};
  action.sa_handler = onStopSignal;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  qv::ServerLog log(stdout, settings.logFormat, ::isatty(STDOUT_FILENO) == 1);
  qv::InstallServer server(settings, addresses, log);
  std::vector<qv::FrameSender> frames(settings.interfaces.size());
  for (size_t i = 0; i < settings.interfaces.size(); ++i) {
    std::string how = "replies to each machine's own address";
    if (settings.broadcastReplies)
      how = "replies broadcast";
    else if (!frames[i].open(settings.interfaces[i], error))
      how = "replies broadcast (" + error + ")";
    log.note("listening on " + settings.interfaces[i] + " (" + qv::formatHwAddress(addresses[i]) + "), " + how,
             qv::currentMicroseconds());
  }

  sockaddr_in destination{};
  destination.sin_family = AF_INET;
  destination.sin_port = htons(qv::kInstallationPort);
  destination.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  std::vector<pollfd> polled(sockets.size());
  for (size_t i = 0; i < sockets.size(); ++i) polled[i] = {sockets[i].get(), POLLIN, 0};

  // After the last of --once machines, answer retransmitted farewells a little longer.
  constexpr uint64_t kLinger = 3000000;
  uint64_t lingerUntil = 0;
  uint64_t nextTick = monotonicMicros();
  qv::Packet packet;
  while (!stopRequested) {
    uint64_t now = monotonicMicros();
    if (lingerUntil && now >= lingerUntil) break;
    uint64_t wake = std::min<uint64_t>({server.nextDue(), nextTick, lingerUntil ? lingerUntil : UINT64_MAX});
    int timeout = wake <= now ? 0 : static_cast<int>(std::min<uint64_t>((wake - now + 999) / 1000, 250));
    int ready = ::poll(polled.data(), polled.size(), timeout);
    if (ready < 0 && errno != EINTR) {
      std::perror("install-server: poll");
      return 1;
    }
    // A datagram the kernel cannot take now is lost like any other; the machine asks again.
    auto sendDue = [&](uint64_t by) {
      for (const auto& d : server.takeDue(by)) {
        if (frames[d.interface].valid())
          frames[d.interface].send(qv::readPacketHeader(d.bytes.data()).receiver, d.bytes.data(), d.bytes.size());
        else
          ::sendto(sockets[d.interface].get(), d.bytes.data(), d.bytes.size(), 0,
                   reinterpret_cast<const sockaddr*>(&destination), sizeof destination);
      }
    };
    now = monotonicMicros();
    uint64_t wall = qv::currentMicroseconds();
    for (size_t i = 0; ready > 0 && i < polled.size(); ++i) {
      if (!(polled[i].revents & POLLIN)) continue;
      for (int burst = 0; burst < 256; ++burst) {
        sockaddr_in source{};
        socklen_t sourceLength = sizeof source;
        ssize_t n = ::recvfrom(sockets[i].get(), packet.data(), packet.size(), 0,
                               reinterpret_cast<sockaddr*>(&source), &sourceLength);
        if (n < 0) break;
        if (source.sin_port != htons(qv::kInstallationPort)) continue;
        server.handleDatagram(i, packet.data(), static_cast<size_t>(n), now, wall);
        sendDue(now);  // the answer goes out before the next read
      }
    }
    sendDue(now);
    if (now >= nextTick) {
      server.tick(now, wall);
      log.redraw();
      nextTick = now + 250000;
    }
    if (settings.once && !lingerUntil && server.finishedCount() + server.stoppedCount() >= settings.once)
      lingerUntil = now + kLinger;
  }
  log.redraw();
  log.note(std::to_string(server.finishedCount()) + " finished, " + std::to_string(server.stoppedCount()) +
               " stopped",
           qv::currentMicroseconds());
  if (settings.once) return server.stoppedCount() == 0 && server.finishedCount() >= settings.once ? 0 : 1;
  return 0;
}
