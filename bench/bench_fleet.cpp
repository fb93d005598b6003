// A room full of installing machines against one install-server: the server
// started in its namespace, then one process per machine in each machine's
// namespace, all released at once, each holding the conversation the
// network flow holds on the wire (drivers search and drivers file, search
// and offer, "STRT", every file through readFileData in calls of at most
// 4096 bytes, the farewell) with the project's client over src/network.
// bench/run-fleet and the fleet system test run it in namespaces of their own.
//
//   bench_fleet [--expect SHA1] [--timeout SECONDS] [--quiet]
//               SERVER_NS SERVER_LOG CLIENT_NS... -- INSTALL_SERVER [ARGUMENTS...]
//
// Every namespace is one made with ip netns (a name under /run/netns); none
// may be the one bench_fleet runs in, since the enumeration sets every card
// of its namespace promiscuous. SHA1 is the digest the bytes of each
// machine's files, drivers first, must have. Prints a line per machine and a
// summary line of NAME=VALUE fields; exits 0 when every machine finished
// (with the expected bytes) and the server ended with status 0.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/io.h"
#include "base/unique_fd.h"
#include "network/install_server_session.h"
#include "network/net_interface.h"
#include "network/protocol_messages.h"
#include "pkgfile/sha1.h"

namespace {

constexpr char kRelease[] = "6.1.0-fleet";

uint64_t monotonicMicros() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
}

ino_t currentNamespace() {
  struct stat st;
  return ::stat("/proc/self/ns/net", &st) == 0 ? st.st_ino : 0;
}

// Joins the named namespace; false unless it is one of ip netns's and not home.
bool joinNamespace(const std::string& name, ino_t home) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return false;
  qv::UniqueFd fd(::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd || ::setns(fd.get(), CLONE_NEWNET) != 0) return false;
  ino_t now = currentNamespace();
  return now != 0 && now != home;
}

std::string hex(const qv::Sha1::Digest& d) {
  std::string text;
  char byte[3];
  for (uint8_t b : d) {
    std::snprintf(byte, sizeof byte, "%02x", b);
    text += byte;
  }
  return text;
}

// What one machine did: its file phase and the bytes of every file.
struct Outcome {
  int status = 1;  // 0 finished; else the step that failed (see converse)
  uint64_t start = 0, end = 0, bytes = 0;
  std::string digest;
};

bool readAll(qv::FileTransfer& t, qv::Sha1& sha, uint64_t& bytes) {
  uint8_t chunk[4096];
  int n;
  while ((n = qv::readFileData(t, chunk, sizeof chunk)) > 0) {
    sha.update(chunk, static_cast<size_t>(n));
    bytes += static_cast<uint64_t>(n);
  }
  return n == 0;
}

bool textExchange(qv::InstallServerSession& client, const char* text) {
  qv::Packet request{}, reply{};
  std::memcpy(qv::packetBody(request), text, std::strlen(text));
  qv::buildHeader(client.sequence, request, std::strlen(text));
  auto& ni = *client.interfaces.entries[static_cast<size_t>(client.selectedInterface)];
  return qv::exchange(ni, client.sequence, request, reply, qv::kRequestTimeoutMicros, qv::kRequestAttempts) >= 0;
}

// "WTRM" once a second until "TERM", as the flow says farewell.
bool farewell(qv::InstallServerSession& client) {
  qv::Packet request{}, answer{};
  std::memcpy(qv::packetBody(request), "WTRM", 4);
  qv::buildHeader(client.sequence, request, 4);
  qv::NetInterface& ni = *client.interfaces.entries[static_cast<size_t>(client.selectedInterface)];
  for (int attempt = 0; attempt < 10; ++attempt) {
    qv::sendDatagram(ni, request.data(), qv::kHeaderSize + 4);
    uint64_t deadline = qv::currentMicroseconds() + 1000000;
    for (uint64_t now; (now = qv::currentMicroseconds()) < deadline;) {
      fd_set ready;
      FD_ZERO(&ready);
      FD_SET(ni.socketFd, &ready);
      timeval wait{static_cast<time_t>((deadline - now) / 1000000), static_cast<suseconds_t>((deadline - now) % 1000000)};
      if (::select(ni.socketFd + 1, &ready, nullptr, nullptr, &wait) <= 0) continue;
      int n = qv::receiveDatagram(ni, answer);
      if (n > 0 && qv::acceptPacket(client.sequence, answer, n) && qv::bodyBeginsWith(answer.data(), "TERM"))
        return true;
    }
  }
  return false;
}

// One machine, its cards enumerated, from the moment it is released.
Outcome converse(qv::InstallServerSession& client, const std::string& label) {
  Outcome o;
  qv::Sha1 sha;
  qv::Packet packet;
  bool drivers = false;
  for (int i = 0; i < 120 && !drivers; ++i) {
    qv::clearPacket(packet);
    std::string body = std::string("DRVR\n") + kRelease;
    std::memcpy(qv::packetBody(packet), body.c_str(), body.size() + 1);
    qv::broadcastToAll(client, packet, body.size() + 1);
    drivers = qv::awaitTaggedReply(client, packet, "OFDR");
  }
  o.status = 2;
  if (!drivers) return o;
  qv::startTransfer(client);
  o.status = 3;
  if (!qv::openNextFile(*client.transfer) || !readAll(*client.transfer, sha, o.bytes)) return o;

  bool keep = false;
  qv::discoverServer(client, qv::discoverLineA(), qv::discoverLineB(client.interfaces.count), label, keep);
  o.status = 4;
  if (!textExchange(client, "STRT")) return o;
  o.start = monotonicMicros();
  for (;;) {
    qv::startTransfer(client);
    if (!qv::openNextFile(*client.transfer)) break;
    o.status = 5;
    if (!readAll(*client.transfer, sha, o.bytes)) return o;
  }
  o.end = monotonicMicros();
  o.digest = hex(sha.finish());
  o.status = farewell(client) ? 0 : 6;
  return o;
}

void usage() {
  std::fprintf(stderr,
               "usage: bench_fleet [--expect SHA1] [--timeout SECONDS] [--quiet] SERVER_NS SERVER_LOG CLIENT_NS... "
               "-- INSTALL_SERVER [ARGUMENTS...]\n");
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string expect;
  int timeout = 600;
  bool quiet = false;
  int i = 1;
  for (; i < argc && std::strncmp(argv[i], "--", 2) == 0 && std::strcmp(argv[i], "--") != 0; ++i) {
    std::string option = argv[i];
    if (option == "--quiet") {
      quiet = true;
    } else if (option == "--expect" && i + 1 < argc) {
      expect = argv[++i];
    } else if (option == "--timeout" && i + 1 < argc) {
      timeout = std::atoi(argv[++i]);
    } else {
      usage();
      return 2;
    }
  }
  std::vector<std::string> names;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) names.push_back(argv[i]);
  if (i >= argc || i + 1 >= argc || names.size() < 2 || timeout <= 0) {
    usage();
    return 2;
  }
  std::vector<char*> serverArgv(argv + i + 1, argv + argc);
  serverArgv.push_back(nullptr);
  const std::string serverNs = names[0], serverLog = names[1];
  names.erase(names.begin(), names.begin() + 2);
  if (names.empty()) {
    usage();
    return 2;
  }
  const ino_t home = currentNamespace();
  ::signal(SIGPIPE, SIG_IGN);

  // The server first, so that it inherits none of the pipes below.
  pid_t server = ::fork();
  if (server == 0) {
    int log = ::open(serverLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (log < 0 || null < 0 || !joinNamespace(serverNs, home)) {
      std::fprintf(stderr, "bench_fleet: cannot start the server in namespace %s\n", serverNs.c_str());
      ::_exit(127);
    }
    ::dup2(null, 0);
    ::dup2(log, 1);
    ::dup2(log, 2);
    ::execv(serverArgv[0], serverArgv.data());
    ::_exit(127);
  }
  if (server < 0) {
    std::perror("fork");
    return 1;
  }
  // Like any server, listening before its machines start.
  for (int tries = 0; tries < 200; ++tries) {
    std::string log;
    if (qv::readWholeFile(serverLog, log) && log.find("listening on") != std::string::npos) break;
    if (::waitpid(server, nullptr, WNOHANG) == server) {
      std::fprintf(stderr, "bench_fleet: install-server ended at start (%s)\n", serverLog.c_str());
      return 1;
    }
    ::usleep(25000);
  }

  int ready[2], release[2], results[2];
  if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0 || ::pipe2(results, O_CLOEXEC) != 0) {
    std::perror("pipe");
    ::kill(server, SIGTERM);
    return 1;
  }
  std::vector<pid_t> machines;
  for (size_t m = 0; m < names.size(); ++m) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      ::close(results[0]);
      ::alarm(static_cast<unsigned>(timeout));  // a machine that hangs ends
      char line[256];
      if (!joinNamespace(names[m], home)) {
        std::snprintf(line, sizeof line, "machine %zu %s no-namespace\n", m, names[m].c_str());
        qv::writeFully(results[1], line, std::strlen(line));
        qv::writeFully(ready[1], "x", 1);
        ::_exit(1);
      }
      qv::InstallServerSession client;
      client.interfaces = qv::enumerateInterfaces();
      qv::writeFully(ready[1], "x", 1);
      char go;
      while (::read(release[0], &go, 1) < 0 && errno == EINTR) {
      }
      Outcome o;
      o.status = 1;
      if (client.interfaces.count > 0) o = converse(client, "node" + std::to_string(m));
      std::snprintf(line, sizeof line, "machine %zu %s %d %" PRIu64 " %" PRIu64 " %" PRIu64 " %s\n", m,
                    names[m].c_str(), o.status, o.start, o.end, o.bytes, o.digest.empty() ? "-" : o.digest.c_str());
      qv::writeFully(results[1], line, std::strlen(line));
      qv::releaseClient(client);
      ::_exit(o.status == 0 ? 0 : 1);
    }
    if (pid > 0) machines.push_back(pid);
  }
  ::close(ready[1]);
  ::close(results[1]);
  // Every machine has its cards before any is released.
  size_t readyCount = 0;
  char byte;
  while (readyCount < machines.size()) {
    ssize_t n = ::read(ready[0], &byte, 1);
    if (n == 1)
      ++readyCount;
    else if (n == 0 || errno != EINTR)
      break;
  }
  const uint64_t released = monotonicMicros();
  ::close(release[1]);
  ::close(release[0]);

  std::string lines;
  char buffer[4096];
  for (ssize_t n; (n = ::read(results[0], buffer, sizeof buffer)) != 0;) {
    if (n > 0) lines.append(buffer, static_cast<size_t>(n));
    else if (errno != EINTR) break;
  }
  for (pid_t pid : machines)
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  const uint64_t allDone = monotonicMicros();

  // The server ends by itself after the last farewell (--once); one that
  // does not within a minute is stopped.
  int serverStatus = 0;
  rusage usage{};
  pid_t ended = 0;
  for (int tenths = 0; tenths < 600 && ended != server; ++tenths) {
    ended = ::wait4(server, &serverStatus, WNOHANG, &usage);
    if (ended != server) ::usleep(100000);
  }
  if (ended != server) {
    ::kill(server, SIGKILL);
    ::wait4(server, &serverStatus, 0, &usage);
    serverStatus = -1;
  }
  int serverExit = serverStatus >= 0 && WIFEXITED(serverStatus) ? WEXITSTATUS(serverStatus) : -1;

  size_t finished = 0, identical = 0;
  uint64_t first = UINT64_MAX, last = 0, total = 0;
  std::vector<double> rates;
  size_t from = 0;
  while (from < lines.size()) {
    size_t to = lines.find('\n', from);
    if (to == std::string::npos) to = lines.size();
    std::string line = lines.substr(from, to - from);
    from = to + 1;
    if (!quiet) std::printf("%s\n", line.c_str());
    size_t index;
    char ns[256], digest[64];
    int status;
    uint64_t start, end, bytes;
    if (std::sscanf(line.c_str(), "machine %zu %255s %d %" SCNu64 " %" SCNu64 " %" SCNu64 " %63s", &index, ns,
                    &status, &start, &end, &bytes, digest) != 7 ||
        status != 0)
      continue;
    ++finished;
    identical += expect.empty() || expect == digest;
    first = std::min(first, start);
    last = std::max(last, end);
    total += bytes;
    if (end > start) rates.push_back(static_cast<double>(bytes) / static_cast<double>(end - start));
  }
  double seconds = last > first ? static_cast<double>(last - first) / 1e6 : 0;
  double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  double slowest = rates.empty() ? 0 : *std::min_element(rates.begin(), rates.end());
  double fastest = rates.empty() ? 0 : *std::max_element(rates.begin(), rates.end());
  std::printf(
      "summary machines=%zu finished=%zu identical=%zu bytes=%" PRIu64
      " seconds=%.3f aggregate_mbps=%.1f slowest_mbps=%.2f median_mbps=%.2f fastest_mbps=%.2f"
      " wall_seconds=%.3f server_status=%d server_cpu_seconds=%.3f server_cpu_ms_per_mb=%.3f server_peak_kib=%ld\n",
      machines.size(), finished, identical, total, seconds, seconds > 0 ? static_cast<double>(total) / 1e6 / seconds : 0,
      slowest, median(rates), fastest, static_cast<double>(allDone - released) / 1e6, serverExit, cpu,
      total ? cpu * 1000 / (static_cast<double>(total) / 1e6) : 0, usage.ru_maxrss);
  bool ok = finished == names.size() && identical == names.size() && serverExit == 0;
  return ok ? 0 : 1;
}
