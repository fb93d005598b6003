// Requests are outside input to install-server: any sequence of datagrams
// from any machines must leave it answering sanely. The input is a series
// of datagrams, each preceded by its length (2 bytes) and the interface
// it arrived on (1 byte); a length of 0 lets time pass.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/byte_order.h"
#include "base/io.h"
#include "install_server.h"
#include "server_log.h"
#include "server_settings.h"

namespace {

// The served files live in a directory of the target's own, made by mkdtemp
// under $TMPDIR (run-fuzzer points that into its scratch directory, which it
// removes even after a crash) and removed at exit.
std::string servedDirectory;
const char* const kServed[] = {"system.lpk", "site.scr", "drivers.lpk"};

void removeServedDirectory() {
  for (const char* name : kServed) ::unlink((servedDirectory + "/" + name).c_str());
  ::rmdir(servedDirectory.c_str());
}

void makeServedFile(const char* name, const std::string& content) {
  const std::string path = servedDirectory + "/" + name;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 || !qv::writeFully(fd, content.data(), content.size())) std::abort();
  ::close(fd);
}

void makeServedDirectory() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base && base[0] == '/' ? base : "/tmp") + "/qvfuzz-server.XXXXXX";
  if (!::mkdtemp(pattern.data())) std::abort();
  servedDirectory = pattern;
  std::atexit(removeServedDirectory);
  makeServedFile("system.lpk", std::string(9000, '\0'));
  makeServedFile("site.scr", "x");
  makeServedFile("drivers.lpk", "d");
}

qv::ServerSettings makeSettings() {
  qv::ServerSettings s;
  makeServedDirectory();
  const std::string& dir = servedDirectory;
  std::string error;
  s.defaultPlan.packages.emplace_back();
  s.defaultDrivers.emplace();
  s.defaultPlan.script.emplace();
  if (!qv::describeServedFile(dir + "/system.lpk", s.defaultPlan.packages.back(), error) ||
      !qv::describeServedFile(dir + "/drivers.lpk", *s.defaultDrivers, error) ||
      !qv::describeServedFile(dir + "/site.scr", *s.defaultPlan.script, error))
    std::abort();
  s.driversByRelease["6.1"] = *s.defaultDrivers;
  s.blockSize = 1000;
  s.idleTimeoutSeconds = 1;
  s.dropRate = 0.1;
  s.duplicateRate = 0.1;
  s.delayMs = 5;
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const qv::ServerSettings settings = makeSettings();
  qv::ServerLog log(nullptr, qv::LogFormat::Json, false);
  qv::InstallServer server(settings, {{2, 0, 0, 0, 0, 1}, {2, 0, 0, 0, 0, 2}}, log);
  uint64_t now = 1000000;
  while (size >= 3) {
    size_t length = qv::loadLe16(data);
    size_t interface = data[2] % 3;  // 2: an interface the server does not have
    data += 3;
    size -= 3;
    if (length > size) length = size;
    now += 200000;
    if (length == 0) {
      server.tick(now, now);
      continue;
    }
    server.handleDatagram(interface, data, length, now, now);
    for (const auto& d : server.takeDue(now + 10000))
      if (d.bytes.size() < qv::kHeaderSize || d.bytes.size() > qv::kPacketSize || d.interface > 1) __builtin_trap();
    data += length;
    size -= length;
  }
  return 0;
}
