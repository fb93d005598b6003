// install-server's settings file and command line are written by hand:
// reading them must survive anything, and what they let through must be
// servable: every served file a plain file under 2 GiB whose name the client
// reads back from a "FILE" header unchanged, scripts named NAME.scr and
// packages not, one installation within the packets a client accepts.
//
// The first byte chooses the form. Even: the rest is a settings file, read
// with a directory of the target's own as its base. Odd: the rest is a
// command line, arguments separated by zero bytes, up to two zero bytes in a
// row; what follows them is written to that directory as "settings". An
// argument beginning with "@" names a file of that directory; inputs with
// arguments that begin with "/" or hold ".." are passed over, so that only
// the directory's own files are looked at.
#include <fcntl.h>
#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/io.h"
#include "network/protocol_messages.h"
#include "server_command_line.h"
#include "server_settings.h"

namespace {

std::string directory;

int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
  ::remove(path);
  return 0;
}

void put(const std::string& name, const std::string& text) {
  const std::string path = directory + "/" + name;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 || !qv::writeFully(fd, text.data(), text.size())) abort();
  ::close(fd);
}

// Served-file candidates of every kind the reader must tell apart.
void makeDirectory() {
  const char* base = getenv("TMPDIR");
  std::string pattern =
      std::string(base && base[0] == '/' ? base : "/tmp") + "/qvfuzz-settings.XXXXXX";
  if (!::mkdtemp(pattern.data())) abort();
  directory = pattern;
  atexit([] { ::nftw(directory.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT); });
  put("a.lpk", "package a");
  put("b.lpk", "");
  put("site.scr", "script");
  put("other.scr", "script");
  put(".scr", "too short for a script");
  put("new\nline.lpk", "a name of two lines");
  put(std::string(80, 'n') + ".lpk", "a name too long");
  if (::mkdir((directory + "/sub").c_str(), 0700) != 0) abort();
  put("sub/c.lpk", "package c");
  int big = ::open((directory + "/big.lpk").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (big < 0 || ::ftruncate(big, 100000000) != 0) abort();  // sparse
  ::close(big);
  if (::symlink("a.lpk", (directory + "/link.lpk").c_str()) != 0 ||
      ::symlink("nowhere", (directory + "/dangling.lpk").c_str()) != 0 ||
      ::mkfifo((directory + "/fifo.lpk").c_str(), 0600) != 0)
    abort();
}

bool isScriptName(const std::string& name) {
  return name.size() >= 5 && name.size() <= 31 && name.compare(name.size() - 4, 4, ".scr") == 0;
}

void checkServed(const qv::ServedFile& f) {
  struct stat st;
  if (::stat(f.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > INT32_MAX ||
      static_cast<uint64_t>(st.st_size) != f.size)
    __builtin_trap();
  const size_t slash = f.path.rfind('/');
  if (f.name != (slash == std::string::npos ? f.path : f.path.substr(slash + 1))) __builtin_trap();
  // The header install-server sends for it, read as the client reads it.
  const std::string header = "FILE\n" + f.name + "\n" + std::to_string(f.size) + "\n";
  if (header.size() > qv::kMaxBodyLength) __builtin_trap();
  std::string name;
  int32_t size = -1;
  if (qv::parseFileHeader(reinterpret_cast<const uint8_t*>(header.data()), header.size(), name,
                          size) != qv::FileHeaderResult::Announced ||
      name != f.name || static_cast<uint64_t>(size) != f.size)
    __builtin_trap();
}

void checkPlan(const qv::MachinePlan& plan) {
  for (const qv::ServedFile& f : plan.packages) {
    checkServed(f);
    if (isScriptName(f.name)) __builtin_trap();
  }
  if (plan.script) {
    checkServed(*plan.script);
    if (!isScriptName(plan.script->name)) __builtin_trap();
  }
}

void readSettingsFile(const std::string& text) {
  qv::MachinePlan defaults;
  std::map<qv::HwAddress, qv::MachinePlan> machines;
  std::string error;
  if (!qv::parseSettingsText(text, directory, defaults, machines, error)) {
    if (error.rfind("line ", 0) != 0) __builtin_trap();
    return;
  }
  for (const auto& [machine, plan] : machines) checkPlan(plan);
}

void readCommandLine(const std::string& input) {
  const size_t end = input.find(std::string("\0\0", 2));
  put("settings", end == std::string::npos ? std::string() : input.substr(end + 2));
  std::vector<std::string> args;
  const std::string line = input.substr(0, end);
  for (size_t at = 0; at <= line.size();) {
    size_t zero = std::min(line.find('\0', at), line.size());
    std::string arg = line.substr(at, zero - at);
    at = zero + 1;
    if (arg.empty()) continue;
    if (arg[0] == '/' || arg.find("..") != std::string::npos) return;
    if (arg[0] == '@') arg = directory + "/" + arg.substr(1);
    args.push_back(arg);
  }
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  qv::ServerSettings s;
  bool help = false;
  std::string error;
  if (!qv::parseServerCommandLine(static_cast<int>(args.size()), argv.data(), s, help, error)) {
    if (error.empty()) __builtin_trap();
    return;
  }
  if (help) return;
  if (s.interfaces.empty() || s.blockSize < 1 || s.blockSize > qv::kMaxBodyLength ||
      s.offerText.size() > qv::kMaxOfferText || s.offerText.find('\n') != std::string::npos ||
      !(s.dropRate >= 0 && s.dropRate <= 1) || !(s.duplicateRate >= 0 && s.duplicateRate <= 1))
    __builtin_trap();
  checkPlan(s.defaultPlan);
  if (qv::packetsForPlan(s.defaultPlan, s.blockSize) > qv::kMaxConversationPackets) __builtin_trap();
  for (const auto& [machine, plan] : s.machines) {
    checkPlan(plan);
    if (qv::packetsForPlan(plan, s.blockSize) > qv::kMaxConversationPackets) __builtin_trap();
  }
  for (const auto& [release, f] : s.driversByRelease) checkServed(f);
  if (s.defaultDrivers) checkServed(*s.defaultDrivers);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  makeDirectory();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1)
    readCommandLine(rest);
  else
    readSettingsFile(rest);
  return 0;
}
