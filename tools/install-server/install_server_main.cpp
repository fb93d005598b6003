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
#include "server_command_line.h"
#include "server_settings.h"
#include "server_status.h"
#include "tool_version.h"

namespace {

// Holds 0 until a stop signal comes, then that signal's number, which later picks the closing note
// and the exit status. volatile sig_atomic_t is the type a handler may store to while the loop in
// serve reads it.
volatile sig_atomic_t stopSignal = 0;

void onStopSignal(int signal) { stopSignal = signal; }

// Time for deadlines and ticks: this clock does not jump when the system's time is set, as the
// wall clock passed beside it can. 2 s and 500000 ns give 2000500.
uint64_t monotonicMicros() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
}

// A socket on port 5000 of one device, and the device's hardware address.
// warning: set when the device is down or has no carrier, which the server
// survives (machines are heard once it is up).
bool openInterface(const std::string& name, qv::UniqueFd& socketFd, qv::HwAddress& address, std::string& error,
                   std::string& warning) {
  // IFNAMSIZ counts the closing zero, so 15 characters is the longest name. The check also keeps
  // both memcpy calls below inside ifr_name and leaves its last byte zero, which ends the name.
  if (name.empty() || name.size() >= IFNAMSIZ) {
    error = "interface name '" + name + "' is not 1 to 15 characters";
    return false;
  }
  // Non-blocking matters for the sendto in serve: with a full send buffer it fails at once instead
  // of holding up the loop for all interfaces.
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
  // The loopback device, for one, reports an address of zeros. Both ends go by hardware address
  // here, so such an interface cannot serve.
  if (qv::isZeroHwAddress(address)) {
    error = name + ": has no hardware address";
    return false;
  }
  ifreq flags{};
  std::memcpy(flags.ifr_name, name.data(), name.size());
  // These flags only give a warning: if the query fails, the interface is opened all the same and
  // nothing is said.
  if (::ioctl(socketFd.get(), SIOCGIFFLAGS, &flags) == 0) {
    if (!(flags.ifr_flags & IFF_UP))
      warning = name + " is down: no machine on it is heard until it is up";
    else if (!(flags.ifr_flags & IFF_RUNNING))
      warning = name + " has no carrier (no cable or no link): no machine on it is heard until it has";
  }
  int one = 1;
  int buffer = 4 << 20;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(qv::kInstallationPort);
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  // SO_BINDTODEVICE has to come before bind. All sockets take the same port on the wildcard
  // address, and only the device keeps them from colliding and lets each hear its own interface.
  // The chain stops at the first failure, so errno still belongs to that call.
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
  // The FORCE options need CAP_NET_ADMIN; without it the plain option asks for the same 4 MiB and
  // the kernel cuts it to its limit. Failure of both is let pass.
  if (::setsockopt(socketFd.get(), SOL_SOCKET, SO_SNDBUFFORCE, &buffer, sizeof buffer) != 0)
    ::setsockopt(socketFd.get(), SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  return true;
}

std::string fileText(const qv::ServedFile& f) { return f.name + " (" + std::to_string(f.size) + " bytes)"; }

std::string filesText(const qv::MachinePlan& plan) {
  std::string text;
  for (const auto& f : plan.packages) text += (text.empty() ? "" : ", ") + fileText(f);
  return text.empty() ? "none" : text;
}

// What the server serves, once at start, so a wrong setting shows before
// the first machine asks.
void logSummary(qv::ServerLog& log, const qv::ServerSettings& s, uint64_t wall) {
  for (const auto& [release, f] : s.driversByRelease)
    log.note("drivers for kernel " + release + ": " + fileText(f), wall);
  log.note(std::string("drivers for other kernels: ") + (s.defaultDrivers ? fileText(*s.defaultDrivers) : "none"),
           wall);
  log.note("packages: " + filesText(s.defaultPlan), wall);
  log.note("script: " + (s.defaultPlan.script ? fileText(*s.defaultPlan.script) : std::string("none")), wall);
  log.note(std::string("keep the old configuration: ") + (s.defaultPlan.keepConfig ? "yes" : "no"), wall);
  // --unknown is mentioned only with a settings file, because planFor gives every machine the
  // default plan when there is none.
  if (s.haveSettingsFile)
    log.note("settings file " + s.settingsFile + ": " + std::to_string(s.machines.size()) +
                 (s.machines.size() == 1 ? " machine" : " machines") + "; machines it does not list are " +
                 (s.unknown == qv::UnknownMachines::Serve ? "served as above" : "ignored"),
             wall);
  else
    log.note("no settings file: every machine is served as above", wall);
}

// Runs the server from its arguments to its exit status. Arguments, files and interfaces are dealt
// with before the log exists, so a start that fails on them writes no log line.
int serve(const qv::ToolRun& run, const qv::ParsedArguments& arguments) {
  qv::ServerSettings settings;
  std::string error;
  if (!qv::settingsFromArguments(arguments, settings, error)) return run.usage(error);

  // These lists run parallel to settings.interfaces, as do frames and polled below: index i is the
  // same interface in each. It is also the number handed to handleDatagram and the one read back
  // from an outgoing datagram.
  std::vector<qv::UniqueFd> sockets(settings.interfaces.size());
  std::vector<qv::HwAddress> addresses(settings.interfaces.size());
  std::vector<std::string> warnings(settings.interfaces.size());
  for (size_t i = 0; i < settings.interfaces.size(); ++i) {
    if (!openInterface(settings.interfaces[i], sockets[i], addresses[i], error, warnings[i]))
      return run.fail(error);
  }

  // A signal cuts the wait in poll short with EINTR, and the loop then sees stopSignal. SIGPIPE is
  // ignored so that a log piped to a reader that has gone makes writes fail instead of ending the
  // server.
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  qv::ServerLog log(stdout, settings.logFormat, ::isatty(STDOUT_FILENO) == 1);
  qv::InstallServer server(settings, addresses, log);
  const qv::ServerIdentity identity{settings.interfaces, addresses, qv::currentMicroseconds()};
  log.note(std::string("install-server ") + qv::toolsVersion() + " starting", identity.startedWall);
  // An entry stays unopened when broadcasting was asked for or opening it failed. sendDue tests
  // valid() for each datagram, so a failure here changes how replies travel but does not stop the
  // server.
  std::vector<qv::FrameSender> frames(settings.interfaces.size());
  for (size_t i = 0; i < settings.interfaces.size(); ++i) {
    std::string how = "replies to each machine's own address";
    if (settings.broadcastReplies)
      how = "replies broadcast";
    else if (!frames[i].open(settings.interfaces[i], error))
      how = "replies broadcast (" + error + ")";
    log.note("listening on " + settings.interfaces[i] + " (" + qv::formatHwAddress(addresses[i]) + "), " + how,
             qv::currentMicroseconds());
    if (!warnings[i].empty()) log.note("warning: " + warnings[i], qv::currentMicroseconds());
  }
  logSummary(log, settings, qv::currentMicroseconds());
  // The status file: at start, about once a second, and at the end.
  bool statusFailed = false;
  uint64_t statusWritten = 0;
  // The first failure sets statusFailed, which ends all further tries; otherwise the same warning
  // would fill the log about once a second. now is monotonic and spaces the writes, while the
  // document also gets the wall time.
  auto writeStatus = [&](uint64_t now) {
    if (settings.statusFile.empty() || statusFailed) return;
    std::string why;
    if (!qv::writeStatusFile(settings.statusFile,
                             qv::statusDocument(identity, server, now, qv::currentMicroseconds()), why)) {
      log.note("warning: the status file is not written: " + why, qv::currentMicroseconds());
      statusFailed = true;
    }
    statusWritten = now;
  };
  writeStatus(monotonicMicros());

  sockaddr_in destination{};
  destination.sin_family = AF_INET;
  destination.sin_port = htons(qv::kInstallationPort);
  destination.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  std::vector<pollfd> polled(sockets.size());
  for (size_t i = 0; i < sockets.size(); ++i) polled[i] = {sockets[i].get(), POLLIN, 0};

  // After the last of --once machines, answer retransmitted farewells a little longer.
  constexpr uint64_t kLinger = 3000000;
  // 0 means the server is not lingering; otherwise this is the monotonic time at which the loop
  // ends.
  uint64_t lingerUntil = 0;
  uint64_t nextTick = monotonicMicros();
  // Requests are taken in batches: with many machines, one call empties a
  // socket of what waits there.
  constexpr unsigned kBatch = 64;
  std::vector<qv::Packet> inbox(kBatch);
  std::vector<sockaddr_in> sources(kBatch);
  std::vector<iovec> pieces(kBatch);
  std::vector<mmsghdr> batch(kBatch);
  // pieces point into inbox, and the message headers filled in below point to pieces and sources,
  // so none of these vectors may be resized from here on.
  for (unsigned k = 0; k < kBatch; ++k) pieces[k] = {inbox[k].data(), inbox[k].size()};
  while (!stopSignal) {
    uint64_t now = monotonicMicros();
    if (lingerUntil && now >= lingerUntil) break;
    // The earliest of the next datagram due, the next tick and the end of lingering; UINT64_MAX
    // keeps an unset linger time out of the choice.
    uint64_t wake = std::min<uint64_t>({server.nextDue(), nextTick, lingerUntil ? lingerUntil : UINT64_MAX});
    // Rounded up to whole milliseconds: 1500 microseconds give (1500 + 999) / 1000 = 2. Rounding
    // down would wake too early and spin with a timeout of 0 until the time came. The cap of 250
    // ms also bounds the delay of a stop signal that arrives just before poll.
    int timeout = wake <= now ? 0 : static_cast<int>(std::min<uint64_t>((wake - now + 999) / 1000, 250));
    int ready = ::poll(polled.data(), polled.size(), timeout);
    if (ready < 0 && errno != EINTR) {
      return run.fail(std::string("poll: ") + std::strerror(errno));
    }
    // A datagram the kernel cannot take now is lost like any other; the machine asks again.
    auto sendDue = [&](uint64_t by) {
      server.sendDue(by, [&](const qv::OutgoingDatagram& d) {
        // The frame is addressed to the receiver named in the packet's own header. The fallback
        // broadcasts the same bytes, and that header field still tells the machines whom they are
        // for.
        if (frames[d.interface].valid())
          frames[d.interface].send(qv::readPacketHeader(d.bytes.data()).receiver, d.bytes.data(), d.bytes.size());
        else
          ::sendto(sockets[d.interface].get(), d.bytes.data(), d.bytes.size(), 0,
                   reinterpret_cast<const sockaddr*>(&destination), sizeof destination);
      });
    };
    // Read again because poll may have slept. Everything received in this pass shares these two
    // times.
    now = monotonicMicros();
    uint64_t wall = qv::currentMicroseconds();
    // ready > 0 matters after an interrupted poll, whose revents cannot be relied on.
    for (size_t i = 0; ready > 0 && i < polled.size(); ++i) {
      if (!(polled[i].revents & POLLIN)) continue;
      // At most 4 rounds of 64, so 256 datagrams, are taken from one socket per pass; a busy
      // interface cannot starve the others, the tick or the stop check. What is left makes the
      // next poll return at once.
      for (int round = 0; round < 4; ++round) {
        for (unsigned k = 0; k < kBatch; ++k) {
          // Headers are set up anew for each call because the kernel writes back into them, among
          // others the address length.
          batch[k] = {};
          batch[k].msg_hdr.msg_name = &sources[k];
          batch[k].msg_hdr.msg_namelen = sizeof sources[k];
          batch[k].msg_hdr.msg_iov = &pieces[k];
          batch[k].msg_hdr.msg_iovlen = 1;
        }
        int got = ::recvmmsg(sockets[i].get(), batch.data(), kBatch, MSG_DONTWAIT, nullptr);
        if (got <= 0) break;
        for (size_t k = 0; k < static_cast<size_t>(got); ++k) {
          // Only datagrams sent from the installation port itself are handled. sin_port is in
          // network byte order, hence htons on the constant.
          if (sources[k].sin_port != htons(qv::kInstallationPort)) continue;
          server.handleDatagram(i, inbox[k].data(), batch[k].msg_len, now, wall);
          sendDue(now);  // each answer goes out before the next request is looked at
        }
        // A batch that is not full has emptied the socket, which saves a further call.
        if (static_cast<unsigned>(got) < kBatch) break;
      }
    }
    // Needed for passes without a request: when poll woke because of nextDue, this is the call
    // that sends what fell due.
    sendDue(now);
    if (now >= nextTick) {
      server.tick(now, wall);
      log.redraw();
      // Counted from now and not from the last tick, so ticks missed during a long pass are not
      // made up in a burst. The status file is looked at only here, which is why its second is
      // approximate.
      nextTick = now + 250000;
      if (now - statusWritten >= 1000000) writeStatus(now);
    }
    // once = 0 means no limit. Testing lingerUntil keeps later passes from pushing the end further
    // out.
    if (settings.once && !lingerUntil && server.finishedCount() + server.stoppedCount() >= settings.once)
      lingerUntil = now + kLinger;
  }
  log.redraw();
  if (stopSignal)
    log.note(std::string("stopping on ") + (stopSignal == SIGINT ? "SIGINT" : "SIGTERM"), qv::currentMicroseconds());
  log.note(std::to_string(server.finishedCount()) + " finished, " + std::to_string(server.stoppedCount()) +
               " stopped",
           qv::currentMicroseconds());
  writeStatus(monotonicMicros());
  // A stop that was asked for is no failure; --once N ending by itself is
  // one unless all of them finished.
  if (stopSignal) return qv::kExitOk;
  // With --once 3, three finished and none stopped give kExitOk; two finished and one stopped also
  // end the loop, but give kExitFailure. More than N can finish, since the loop runs on while
  // lingering.
  if (settings.once)
    return server.stoppedCount() == 0 && server.finishedCount() >= settings.once ? qv::kExitOk : qv::kExitFailure;
  return qv::kExitOk;
}

// Built on the first call and kept until the program ends, so the reference stays valid.
const qv::ToolDescription& serverTool() {
  static const qv::ToolDescription tool{
      "install-server", "the installation server of the LAN", false, {qv::serverCommand(serve)}};
  return tool;
}

}  // namespace

int main(int argc, char** argv) { return qv::runTool(serverTool(), argc, argv); }
