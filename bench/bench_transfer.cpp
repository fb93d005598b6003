// One installing machine receiving its files from install-server the way
// the network flow does: search and offer, "STRT", then every file through
// readFileData in calls of at most 4096 bytes, then the farewell. Prints one
// line: "start_us end_us bytes" (time of day around the file phase).
// bench/run-transfer runs it in network namespaces of its own, beside TFTP.
//
//   bench_transfer NETNS LABEL [OUTPUT]
//
// NETNS names the namespace (ip netns) it must be running in: it refuses to
// run anywhere else, since its enumeration sets every card of its namespace
// promiscuous. OUTPUT receives the bytes of all files one after another
// (default: none kept).
#include <fcntl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/io.h"
#include "base/unique_fd.h"
#include "network/install_server_session.h"
#include "network/net_interface.h"
#include "network/protocol_messages.h"

namespace {

bool inNamedNamespace(const std::string& name) {
  struct stat own, named;
  return name.find('/') == std::string::npos && ::stat("/proc/self/ns/net", &own) == 0 &&
         ::stat(("/run/netns/" + name).c_str(), &named) == 0 && own.st_dev == named.st_dev &&
         own.st_ino == named.st_ino;
}

bool textExchange(qv::InstallServerSession& client, const char* text) {
  qv::Packet request, reply;
  qv::clearPacket(request);
  std::memcpy(qv::packetBody(request), text, std::strlen(text));
  qv::buildHeader(client.sequence, request, std::strlen(text));
  auto& ni = *client.interfaces.entries[static_cast<size_t>(client.selectedInterface)];
  return qv::exchange(ni, client.sequence, request, reply, qv::kRequestTimeoutMicros, qv::kRequestAttempts) >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_transfer NETNS LABEL [OUTPUT]\n");
    return 2;
  }
  if (!inNamedNamespace(argv[1])) {
    std::fprintf(stderr, "bench_transfer: not inside network namespace %s (ip netns exec %s ...)\n", argv[1], argv[1]);
    return 2;
  }
  qv::UniqueFd output;
  if (argc > 3) {
    output.reset(::open(argv[3], O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!output) {
      std::perror(argv[3]);
      return 1;
    }
  }
  qv::InstallServerSession client;
  client.interfaces = qv::enumerateInterfaces();
  if (client.interfaces.count == 0) {
    std::fprintf(stderr, "bench_transfer: no network card\n");
    return 1;
  }
  bool keep = false;
  qv::discoverServer(client, qv::discoverLineA(), qv::discoverLineB(client.interfaces.count), argv[2], keep);
  if (!textExchange(client, "STRT")) {
    std::fprintf(stderr, "bench_transfer: server refused to install\n");
    return 1;
  }
  uint64_t start = qv::currentMicroseconds();
  uint64_t bytes = 0;
  uint8_t chunk[4096];
  for (;;) {
    qv::startTransfer(client);
    if (!qv::openNextFile(*client.transfer)) break;
    int n;
    while ((n = qv::readFileData(*client.transfer, chunk, sizeof chunk)) > 0) {
      bytes += static_cast<uint64_t>(n);
      if (output && !qv::writeFully(output.get(), chunk, static_cast<size_t>(n))) {
        std::perror("write");
        return 1;
      }
    }
    if (n < 0) {
      std::fprintf(stderr, "bench_transfer: bad network connection\n");
      return 1;
    }
  }
  uint64_t end = qv::currentMicroseconds();
  // Farewell: "TERM" is not waited for long, the server lingers for retransmissions.
  textExchange(client, "WTRM");
  std::printf("%llu %llu %llu\n", static_cast<unsigned long long>(start), static_cast<unsigned long long>(end),
              static_cast<unsigned long long>(bytes));
  qv::releaseClient(client);
  return 0;
}
