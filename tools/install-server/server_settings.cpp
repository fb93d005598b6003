/*
 * Looks up the files to serve, reads the per-machine settings and picks the plan and drivers for a
 * machine. addServedPackage and setServedScript both go through describeServedFile and then test
 * the name, so that a script cannot pass as a package or the reverse. parseSettingsText builds the
 * machine plans with them, and planFor and driversFor choose from the finished settings. The
 * packet counts at the end serve the limit check at start.
 */
#include "server_settings.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "base/io.h"

namespace qv {

namespace {

// The length is tested first because size() - 4 would wrap around for shorter names. 5 characters
// are ".scr" with one before it; the comparison is case-sensitive.
bool isScriptName(const std::string& name) {
  return name.size() >= 5 && name.size() <= 31 && name.compare(name.size() - 4, 4, ".scr") == 0;
}

std::string resolve(const std::string& base, const std::string& path) {
  if (base.empty() || path.empty() || path[0] == '/') return path;
  return base + "/" + path;
}

}  // namespace

bool addServedPackage(const std::string& path, std::vector<ServedFile>& packages, std::string& error) {
  ServedFile f;
  if (!describeServedFile(path, f, error)) return false;
  if (isScriptName(f.name)) {
    error = "package " + path + ": a name NAME.scr of 5 to 31 characters is taken for a configuration script";
    return false;
  }
  // Reached only when both checks passed, so a refused package leaves the list as it was.
  packages.push_back(f);
  return true;
}

bool setServedScript(const std::string& path, std::optional<ServedFile>& script, std::string& error) {
  ServedFile f;
  if (!describeServedFile(path, f, error)) return false;
  if (!isScriptName(f.name)) {
    error = "script " + path + ": its name must be NAME.scr with 5 to 31 characters";
    return false;
  }
  script = f;
  return true;
}

bool describeServedFile(const std::string& path, ServedFile& file, std::string& error) {
  // The system would look up the path only up to a zero byte (a settings
  // file can hold one), while the name announced would go on behind it.
  if (path.find('\0') != std::string::npos) {
    error = path.substr(0, path.find('\0')) + ": the path holds a zero byte";
    return false;
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    error = path + ": not a plain file";
    return false;
  }
  // The largest size accepted is 2147483647 bytes.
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
  // The name travels as one line of the "FILE" header.
  if (file.name.find('\n') != std::string::npos) {
    error = path + ": the file name holds a newline";
    return false;
  }
  file.size = static_cast<uint64_t>(st.st_size);
  return true;
}

// nullptr means the machine is to be ignored. A listed machine gets its own plan whatever
// --unknown says. The result points into settings, so it lasts only as long as they do.
const MachinePlan* planFor(const ServerSettings& settings, const HwAddress& machine) {
  auto it = settings.machines.find(machine);
  if (it != settings.machines.end()) return &it->second;
  if (settings.haveSettingsFile && settings.unknown == UnknownMachines::Ignore) return nullptr;
  return &settings.defaultPlan;
}

// The release must match exactly; otherwise the default drivers are used, and nullptr means there
// are none.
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
    // Without a "#", find gives npos and the whole line stays. Since "#" cuts anywhere and blanks
    // separate fields, file names in the settings can hold neither.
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
    // Starts from the command line's values, so fields left out keep them.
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
        // The field replaces the default list instead of adding to it, so "packages=" alone means
        // no packages; "script=" works alike. Empty pieces are skipped: "a.lpk,,b.lpk" gives two
        // packages.
        plan.packages.clear();
        std::istringstream list(value);
        std::string path;
        while (std::getline(list, path, ','))
          if (!path.empty() && !addServedPackage(resolve(baseDirectory, path), plan.packages, error)) {
            error = where + error;
            return false;
          }
      } else if (key == "script") {
        plan.script.reset();
        if (!value.empty() && !setServedScript(resolve(baseDirectory, value), plan.script, error)) {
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
  // Each file costs 2 packets besides its data, which is rounded up to whole blocks: 10000 bytes
  // at 4076 need 3, so 5 in all. An empty file has no data packets. blockSize must not be 0.
  auto add = [&](const ServedFile& f) { packets += 2 + (f.size + blockSize - 1) / blockSize; };
  for (const auto& f : plan.packages) add(f);
  if (plan.script) add(*plan.script);
  return packets;
}

// The same rounding with 3 fixed packets: 10000 bytes at 4076 give 6.
uint64_t packetsForDrivers(const ServedFile& drivers, size_t blockSize) {
  return 3 + (drivers.size + blockSize - 1) / blockSize;
}

}  // namespace qv
