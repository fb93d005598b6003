#pragma once
// What install-server serves and to whom, and the settings file that gives
// single machines their own packages, script and keep flag (the command
// line is server_command_line.h).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "network/packet.h"

namespace qv {

// A file as the server announces it: "FILE", its name, its size.
struct ServedFile {
  std::string path;
  std::string name;  // the last component of path
  uint64_t size = 0;
};

// What one machine (or every machine) gets after its offer.
struct MachinePlan {
  std::vector<ServedFile> packages;
  std::optional<ServedFile> script;
  bool keepConfig = false;
};

enum class UnknownMachines { Serve, Ignore };
enum class LogFormat { Text, Json };

struct ServerSettings {
  std::vector<std::string> interfaces;
  std::map<std::string, ServedFile> driversByRelease;  // kernel release -> drivers package
  std::optional<ServedFile> defaultDrivers;
  MachinePlan defaultPlan;
  std::map<HwAddress, MachinePlan> machines;  // from the settings file
  bool haveSettingsFile = false;
  UnknownMachines unknown = UnknownMachines::Ignore;
  size_t blockSize = 4076;
  std::string settingsFile;
  LogFormat logFormat = LogFormat::Text;
  std::string statusFile;  // where the per-machine state goes as JSON; empty: nowhere
  uint32_t once = 0;  // 0: run until stopped
  uint32_t idleTimeoutSeconds = 600;
  std::string offerText = "Quorvant install-server";
  // Replies as broadcast frames, as a plain UDP socket sends them, instead of
  // frames to the machine's own hardware address.
  bool broadcastReplies = false;
  // Faults for tests, from a seeded generator.
  double dropRate = 0;
  double duplicateRate = 0;
  uint32_t delayMs = 0;
  uint64_t seed = 1;
};

// The plan for a machine: its own from the settings file, the default plan
// for others unless unknown machines are ignored (nullptr).
const MachinePlan* planFor(const ServerSettings& settings, const HwAddress& machine);
// The drivers package for a kernel release, or nullptr.
const ServedFile* driversFor(const ServerSettings& settings, const std::string& release);

// A package to serve (a name NAME.scr is a script's and refused) and the
// script (NAME.scr), each looked up for serving; false with a reason.
bool addServedPackage(const std::string& path, std::vector<ServedFile>& packages, std::string& error);
bool setServedScript(const std::string& path, std::optional<ServedFile>& script, std::string& error);

// The settings file: one machine a line, '#' starts a comment:
//   02:1A:2B:3C:4D:5E packages=a.lpk,b.lpk script=site.scr keep=yes
// Fields left out take the command line's values; "packages=" and "script="
// with nothing after them give none. Relative paths are taken from the
// settings file's directory.
bool parseSettingsText(const std::string& text, const std::string& baseDirectory, const MachinePlan& defaults,
                       std::map<HwAddress, MachinePlan>& machines, std::string& error);

// Looks a file up for serving: a plain file under 2 GiB (the size travels as
// a signed 32-bit number) whose name is one line of 1 to 79 characters; a
// path holding a zero byte is refused.
bool describeServedFile(const std::string& path, ServedFile& file, std::string& error);

// Packets one conversation needs for a plan at the given block size; the
// client takes at most 65535 from one conversation.
uint64_t packetsForPlan(const MachinePlan& plan, size_t blockSize);
uint64_t packetsForDrivers(const ServedFile& drivers, size_t blockSize);
constexpr uint64_t kMaxConversationPackets = 65535;

}  // namespace qv
