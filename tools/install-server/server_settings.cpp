#include "server_settings.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "base/io.h"
#include "command_line.h"

namespace qv {

const char kServerHelp[] =
    "Usage: install-server --interface NAME [--interface NAME]... [options]\n"
    "Answers installing machines on the named interfaces (UDP port 5000, broadcast).\n"
    "  --drivers [RELEASE=]FILE  drivers package for a kernel release; without RELEASE= the default\n"
    "  --packages FILE...        installation packages, in installation order\n"
    "  --script FILE             configuration script (NAME.scr, 5 to 31 characters)\n"
    "  --keep-config             ask the machines to keep their old configuration\n"
    "  --settings FILE           per-machine packages, script and keep flag by hardware address\n"
    "  --unknown serve|ignore    machines the settings file does not list (default: ignore)\n"
    "  --block-size N            data bytes per packet, 1 to 4076 (default 4076)\n"
    "  --log-format text|json    one line per event per machine (default text)\n"
    "  --once N                  exit after N machines finished or stopped; status 0 when all finished\n"
    "  --idle-timeout SECONDS    an installation without requests this long has stopped (default 600)\n"
    "  --offer-text TEXT         line 2 of the offer (default \"Quorvant install-server\")\n"
    "  --broadcast-replies       send replies to every machine's hardware address, not to the one\n"
    "                            they are for (also when frames cannot be sent: no CAP_NET_RAW)\n"
    "  --drop-rate P, --duplicate-rate P, --delay-ms N, --seed N\n"
    "                            for tests: lose, duplicate and delay packets, seeded\n";

namespace {

bool isScriptName(const std::string& name) {
  return name.size() >= 5 && name.size() <= 31 && name.compare(name.size() - 4, 4, ".scr") == 0;
}

std::string resolve(const std::string& base, const std::string& path) {
  if (base.empty() || path.empty() || path[0] == '/') return path;
  return base + "/" + path;
}

bool parseNumber(const std::string& text, uint64_t max, uint64_t& value) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 19) return false;
  value = std::strtoull(text.c_str(), nullptr, 10);
  return value <= max;
}

bool parseRate(const std::string& text, double& rate) {
  char* end = nullptr;
  errno = 0;
  rate = std::strtod(text.c_str(), &end);
  return !text.empty() && errno == 0 && *end == '\0' && rate >= 0 && rate <= 1;
}

bool addPackage(const std::string& path, std::vector<ServedFile>& packages, std::string& error) {
  ServedFile f;
  if (!describeServedFile(path, f, error)) return false;
  if (isScriptName(f.name)) {
    error = "package " + path + ": a name NAME.scr of 5 to 31 characters is taken for a configuration script";
    return false;
  }
  packages.push_back(f);
  return true;
}

bool setScript(const std::string& path, std::optional<ServedFile>& script, std::string& error) {
  ServedFile f;
  if (!describeServedFile(path, f, error)) return false;
  if (!isScriptName(f.name)) {
    error = "script " + path + ": its name must be NAME.scr with 5 to 31 characters";
    return false;
  }
  script = f;
  return true;
}

}  // namespace

bool describeServedFile(const std::string& path, ServedFile& file, std::string& error) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    error = path + ": not a plain file";
    return false;
  }
  if (st.st_size > INT32_MAX) {
    error = path + ": larger than 2 GiB";
    return false;
  }
  file.path = path;
  size_t slash = path.rfind('/');
  file.name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (file.name.empty() || file.name.size() > 79) {
    error = path + ": the file name must have 1 to 79 characters";
    return false;
  }
  file.size = static_cast<uint64_t>(st.st_size);
  return true;
}

const MachinePlan* planFor(const ServerSettings& settings, const HwAddress& machine) {
  auto it = settings.machines.find(machine);
  if (it != settings.machines.end()) return &it->second;
  if (settings.haveSettingsFile && settings.unknown == UnknownMachines::Ignore) return nullptr;
  return &settings.defaultPlan;
}

const ServedFile* driversFor(const ServerSettings& settings, const std::string& release) {
  auto it = settings.driversByRelease.find(release);
  if (it != settings.driversByRelease.end()) return &it->second;
  return settings.defaultDrivers ? &*settings.defaultDrivers : nullptr;
}

bool parseSettingsText(const std::string& text, const std::string& baseDirectory, const MachinePlan& defaults,
                       std::map<HwAddress, MachinePlan>& machines, std::string& error) {
  std::istringstream in(text);
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    std::string where = "line " + std::to_string(number) + ": ";
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string address;
    if (!(words >> address)) continue;
    HwAddress machine;
    if (!parseHwAddress(address, machine)) {
      error = where + "'" + address + "' is not a hardware address like 02:1A:2B:3C:4D:5E";
      return false;
    }
    if (machines.count(machine)) {
      error = where + address + " is listed twice";
      return false;
    }
    MachinePlan plan = defaults;
    std::string field;
    while (words >> field) {
      size_t eq = field.find('=');
      std::string key = field.substr(0, eq);
      std::string value = eq == std::string::npos ? std::string() : field.substr(eq + 1);
      if (eq == std::string::npos) {
        error = where + "'" + field + "' is not KEY=VALUE";
        return false;
      } else if (key == "packages") {
        plan.packages.clear();
        std::istringstream list(value);
        std::string path;
        while (std::getline(list, path, ','))
          if (!path.empty() && !addPackage(resolve(baseDirectory, path), plan.packages, error)) {
            error = where + error;
            return false;
          }
      } else if (key == "script") {
        plan.script.reset();
        if (!value.empty() && !setScript(resolve(baseDirectory, value), plan.script, error)) {
          error = where + error;
          return false;
        }
      } else if (key == "keep") {
        if (value != "yes" && value != "no") {
          error = where + "keep must be yes or no";
          return false;
        }
        plan.keepConfig = value == "yes";
      } else {
        error = where + "unknown setting '" + key + "'";
        return false;
      }
    }
    machines.emplace(machine, std::move(plan));
  }
  return true;
}

uint64_t packetsForPlan(const MachinePlan& plan, size_t blockSize) {
  // The offer, the answers to "YACK" and "STRT", the end of the list and "TERM".
  uint64_t packets = 5;
  auto add = [&](const ServedFile& f) { packets += 2 + (f.size + blockSize - 1) / blockSize; };
  for (const auto& f : plan.packages) add(f);
  if (plan.script) add(*plan.script);
  return packets;
}

uint64_t packetsForDrivers(const ServedFile& drivers, size_t blockSize) {
  return 3 + (drivers.size + blockSize - 1) / blockSize;
}

bool parseServerCommandLine(int argc, char** argv, ServerSettings& s, bool& help, std::string& error) {
  static const std::vector<OptionRule> rules = {
      {"interface", true, true},    {"drivers", true, true},     {"packages", true, true},
      {"script", true, false},      {"keep-config", false, false}, {"settings", true, false},
      {"unknown", true, false},     {"block-size", true, false}, {"log-format", true, false},
      {"once", true, false},        {"idle-timeout", true, false}, {"offer-text", true, false},
      {"drop-rate", true, false},   {"duplicate-rate", true, false}, {"delay-ms", true, false},
      {"seed", true, false},        {"broadcast-replies", false, false},
      {"help", false, false},       {"h", false, false}};
  CommandLine cl;
  if (!cl.parse(argc, argv, rules, error)) return false;
  help = cl.has("help") || cl.has("h");
  if (help) return true;

  s.interfaces = cl.values("interface");
  if (s.interfaces.empty()) {
    error = "name at least one --interface";
    return false;
  }
  for (const auto& d : cl.values("drivers")) {
    size_t eq = d.find('=');
    ServedFile f;
    if (!describeServedFile(eq == std::string::npos ? d : d.substr(eq + 1), f, error)) return false;
    if (eq == std::string::npos) {
      s.defaultDrivers = f;
    } else if (!s.driversByRelease.emplace(d.substr(0, eq), f).second) {
      error = "drivers for release " + d.substr(0, eq) + " given twice";
      return false;
    }
  }
  // "--packages a b c": the files after the option are packages too.
  std::vector<std::string> packages = cl.values("packages");
  if (!cl.positionals().empty() && packages.empty()) {
    error = "unexpected argument '" + cl.positionals().front() + "'";
    return false;
  }
  packages.insert(packages.end(), cl.positionals().begin(), cl.positionals().end());
  for (const auto& p : packages)
    if (!addPackage(p, s.defaultPlan.packages, error)) return false;
  if (cl.has("script") && !setScript(cl.value("script"), s.defaultPlan.script, error)) return false;
  s.defaultPlan.keepConfig = cl.has("keep-config");
  s.broadcastReplies = cl.has("broadcast-replies");

  if (cl.has("unknown")) {
    std::string u = cl.value("unknown");
    if (u != "serve" && u != "ignore") {
      error = "--unknown takes serve or ignore";
      return false;
    }
    s.unknown = u == "serve" ? UnknownMachines::Serve : UnknownMachines::Ignore;
  }
  if (cl.has("settings")) {
    std::string path = cl.value("settings");
    std::string text;
    if (!readWholeFile(path, text)) {
      error = path + ": " + std::strerror(errno);
      return false;
    }
    size_t slash = path.rfind('/');
    std::string base = slash == std::string::npos ? "." : path.substr(0, slash);
    if (!parseSettingsText(text, base, s.defaultPlan, s.machines, error)) {
      error = path + ": " + error;
      return false;
    }
    s.haveSettingsFile = true;
  }

  uint64_t n = 0;
  if (cl.has("block-size")) {
    if (!parseNumber(cl.value("block-size"), 4076, n) || n == 0) {
      error = "--block-size takes 1 to 4076";
      return false;
    }
    s.blockSize = n;
  }
  if (cl.has("log-format")) {
    std::string f = cl.value("log-format");
    if (f != "text" && f != "json") {
      error = "--log-format takes text or json";
      return false;
    }
    s.logFormat = f == "json" ? LogFormat::Json : LogFormat::Text;
  }
  struct {
    const char* name;
    uint64_t max;
    uint64_t* out;
  } numbers[] = {{"once", UINT32_MAX, &n}, {"idle-timeout", 86400, &n}, {"delay-ms", 10000, &n},
                 {"seed", UINT64_MAX, &n}};
  for (auto& number : numbers) {
    if (!cl.has(number.name)) continue;
    if (!parseNumber(cl.value(number.name), number.max, n)) {
      error = std::string("--") + number.name + " takes a number up to " + std::to_string(number.max);
      return false;
    }
    std::string name = number.name;
    if (name == "once") s.once = static_cast<uint32_t>(n);
    if (name == "idle-timeout") s.idleTimeoutSeconds = static_cast<uint32_t>(n);
    if (name == "delay-ms") s.delayMs = static_cast<uint32_t>(n);
    if (name == "seed") s.seed = n;
  }
  if (cl.has("offer-text")) {
    s.offerText = cl.value("offer-text");
    if (s.offerText.size() > 512 || s.offerText.find('\n') != std::string::npos) {
      error = "--offer-text takes one line of at most 512 characters";
      return false;
    }
  }
  if ((cl.has("drop-rate") && !parseRate(cl.value("drop-rate"), s.dropRate)) ||
      (cl.has("duplicate-rate") && !parseRate(cl.value("duplicate-rate"), s.duplicateRate))) {
    error = "--drop-rate and --duplicate-rate take a number from 0 to 1";
    return false;
  }

  // The client accepts at most 65535 packets of one conversation.
  auto tooMany = [&](uint64_t packets) { return packets > kMaxConversationPackets; };
  bool overflow = tooMany(packetsForPlan(s.defaultPlan, s.blockSize));
  for (const auto& [machine, plan] : s.machines) overflow = overflow || tooMany(packetsForPlan(plan, s.blockSize));
  for (const auto& [release, f] : s.driversByRelease) overflow = overflow || tooMany(packetsForDrivers(f, s.blockSize));
  if (s.defaultDrivers) overflow = overflow || tooMany(packetsForDrivers(*s.defaultDrivers, s.blockSize));
  if (overflow) {
    error = "the files of one installation need more than 65535 packets at this block size";
    return false;
  }
  return true;
}

}  // namespace qv
