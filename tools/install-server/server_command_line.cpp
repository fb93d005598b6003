/*
 * Describes the server's options as data and turns parsed arguments into ServerSettings.
 * settingsFromArguments stops at the first problem with a one-line reason and looks up the served
 * files on the way, so a wrong path shows before the server starts. Its order counts: the default
 * plan must be complete before the settings file is read, because each listed machine starts from
 * a copy of it. The checks on packet counts and on having something to serve come last, as they
 * need the block size and all plans.
 */
#include "server_command_line.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

#include "base/io.h"

namespace qv {

namespace {

// Digits only, so the signs and blanks strtoull would accept are refused. 19 digits always fit in
// 64 bits, so the conversion cannot overflow. value is written even when it exceeds max; use it
// only after true.
bool parseNumber(const std::string& text, uint64_t max, uint64_t& value) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 19) return false;
  value = std::strtoull(text.c_str(), nullptr, 10);
  return value <= max;
}

// The whole text must be a number: "0.5x" leaves end on the x and is refused. NaN fails the
// comparison with 0. rate is written before the checks, so after false it means nothing.
bool parseRate(const std::string& text, double& rate) {
  char* end = nullptr;
  errno = 0;
  rate = std::strtod(text.c_str(), &end);
  return !text.empty() && errno == 0 && *end == '\0' && rate >= 0 && rate <= 1;
}

// keepConfig does not count here, since a plan with that alone hands out no file.
bool planServesFiles(const MachinePlan& plan) { return !plan.packages.empty() || plan.script.has_value(); }

// Something for some machine: drivers, or files for the machines served.
bool servesAnything(const ServerSettings& s) {
  // Drivers are chosen by kernel release and not by machine, so having some is enough.
  if (s.defaultDrivers || !s.driversByRelease.empty()) return true;
  // The default plan counts only where planFor can hand it to an unlisted machine: without a
  // settings file, or with --unknown serve. Listed machines have their own plans, checked below.
  bool defaultApplies = !s.haveSettingsFile || s.unknown == UnknownMachines::Serve;
  if (defaultApplies && planServesFiles(s.defaultPlan)) return true;
  for (const auto& [machine, plan] : s.machines)
    if (planServesFiles(plan)) return true;
  return false;
}

}  // namespace

// The limits and defaults in these help texts are written out by hand, apart from the checks in
// settingsFromArguments; a change to one needs the same change in the other. run may be nullptr
// when the command is used for parsing alone, as parseServerCommandLine does.
ToolCommand serverCommand(int (*run)(const ToolRun&, const ParsedArguments&)) {
  return ToolCommand{
      "",
      "the installation server of the LAN",
      "--interface NAME [--interface NAME]...\n"
      "  [--drivers [RELEASE=]FILE]... [--packages FILE...] [--script NAME.scr]\n"
      "  [--keep-config] [--settings FILE] [--unknown serve|ignore]\n"
      "  [--block-size N] [--log-format text|json] [--status FILE] [--once N]\n"
      "  [--idle-timeout S] [--offer-text TEXT] [--broadcast-replies]\n"
      "  [--drop-rate P] [--duplicate-rate P] [--delay-ms N] [--seed N]",
      "Answers installing machines on the named interfaces (UDP port 5000, broadcasts\n"
      "to 255.255.255.255; the machines have no IP address, both ends go by hardware\n"
      "address): the drivers package for the kernel release each names, then its\n"
      "packages, its configuration script and whether it keeps its old configuration.\n"
      "At start it tells what it serves; SIGTERM or SIGINT stop it with status 0.\n",
      {{"interface", 0, OptionKind::Repeated, "NAME", "an interface to serve on (repeatable, each once)"},
       {"drivers", 0, OptionKind::Repeated, "[RELEASE=]FILE",
        "drivers package for a kernel release; without\nRELEASE= the default (repeatable)"},
       {"packages", 0, OptionKind::List, "FILE", "installation packages, in installation order"},
       {"script", 0, OptionKind::Value, "FILE", "configuration script (NAME.scr, 5 to 31\ncharacters)"},
       {"keep-config", 0, OptionKind::Flag, nullptr, "ask the machines to keep their old configuration"},
       {"settings", 0, OptionKind::Value, "FILE",
        "per-machine packages, script and keep flag by\nhardware address"},
       {"unknown", 0, OptionKind::Value, "serve|ignore",
        "machines the settings file does not list (default:\nignore)"},
       {"block-size", 0, OptionKind::Value, "N", "data bytes per packet, 1 to 4076 (default 4076)"},
       {"log-format", 0, OptionKind::Value, "text|json", "one line per event per machine (default text)"},
       {"status", 0, OptionKind::Value, "FILE",
        "keep FILE up to date with every machine's state,\nas JSON (written anew, then renamed into place)"},
       {"once", 0, OptionKind::Value, "N",
        "exit after N machines finished or stopped; status\n0 when all of them finished"},
       {"idle-timeout", 0, OptionKind::Value, "SECONDS",
        "an installation without requests this long has\nstopped (default 600)"},
       {"offer-text", 0, OptionKind::Value, "TEXT", "line 2 of the offer (default \"Quorvant\ninstall-server\")"},
       {"broadcast-replies", 0, OptionKind::Flag, nullptr,
        "send replies to every machine's hardware address,\nnot to the one they are for (also when frames\n"
        "cannot be sent: no CAP_NET_RAW)"},
       {"drop-rate", 0, OptionKind::Value, "P", "for tests: lose a share P of the packets"},
       {"duplicate-rate", 0, OptionKind::Value, "P", "for tests: send a share P twice"},
       {"delay-ms", 0, OptionKind::Value, "N", "for tests: delay packets by up to N ms"},
       {"seed", 0, OptionKind::Value, "N", "for tests: the seed of the faults above"}},
      "The settings file has one machine a line, '#' starts a comment:\n"
      "  02:1A:2B:3C:4D:5E  packages=base.lpk,routing.lpk script=site7.scr keep=yes\n"
      "Fields left out take the command line's values; relative paths start at the\n"
      "settings file's directory.\n",
      run};
}

bool settingsFromArguments(const ParsedArguments& a, ServerSettings& s, std::string& error) {
  if (!a.operands().empty()) {
    error = "unexpected argument '" + a.operands().front() + "' (packages follow --packages)";
    return false;
  }
  s.interfaces = a.values("interface");
  if (s.interfaces.empty()) {
    error = "name at least one --interface";
    return false;
  }
  // A second socket on the same device and port could not be bound; caught here, the mistake gets
  // a plain message instead of a bind error.
  std::set<std::string> seen;
  for (const std::string& name : s.interfaces)
    if (!seen.insert(name).second) {
      error = "--interface " + name + " given twice";
      return false;
    }
  for (const auto& d : a.values("drivers")) {
    // Split at the first "=", so "5.10=drv.lpk" is release 5.10 with file drv.lpk, and the file
    // part may hold further "=" signs.
    size_t eq = d.find('=');
    ServedFile f;
    if (!describeServedFile(eq == std::string::npos ? d : d.substr(eq + 1), f, error)) return false;
    if (eq == std::string::npos) {
      if (s.defaultDrivers) {
        error = "default drivers (--drivers FILE without RELEASE=) given twice";
        return false;
      }
      s.defaultDrivers = f;
    } else if (!s.driversByRelease.emplace(d.substr(0, eq), f).second) {
      error = "drivers for release " + d.substr(0, eq) + " given twice";
      return false;
    }
  }
  // Packages are appended in the order given, which is the installation order.
  for (const auto& p : a.values("packages"))
    if (!addServedPackage(p, s.defaultPlan.packages, error)) return false;
  if (a.has("script") && !setServedScript(a.value("script"), s.defaultPlan.script, error)) return false;
  s.defaultPlan.keepConfig = a.has("keep-config");
  s.broadcastReplies = a.has("broadcast-replies");

  if (a.has("unknown")) {
    const std::string& u = a.value("unknown");
    if (u != "serve" && u != "ignore") {
      error = "--unknown takes serve or ignore";
      return false;
    }
    s.unknown = u == "serve" ? UnknownMachines::Serve : UnknownMachines::Ignore;
  }
  if (a.has("settings")) {
    const std::string& path = a.value("settings");
    std::string text;
    if (!readWholeFile(path, text)) {
      error = path + ": " + std::strerror(errno);
      return false;
    }
    // The directory that relative paths in the file start from: "conf/site.txt" gives "conf", and
    // a bare "site.txt" gives ".".
    size_t slash = path.rfind('/');
    std::string base = slash == std::string::npos ? "." : path.substr(0, slash);
    if (!parseSettingsText(text, base, s.defaultPlan, s.machines, error)) {
      error = path + ": " + error;
      return false;
    }
    // Kept apart from the list of machines, because a settings file that lists none still makes
    // --unknown count.
    s.haveSettingsFile = true;
    s.settingsFile = path;
  }

  uint64_t n = 0;
  if (a.has("block-size")) {
    // 0 has to be refused: packetsForPlan and packetsForDrivers divide by the block size.
    if (!parseNumber(a.value("block-size"), 4076, n) || n == 0) {
      error = "--block-size takes 1 to 4076";
      return false;
    }
    s.blockSize = n;
  }
  if (a.has("log-format")) {
    const std::string& f = a.value("log-format");
    if (f != "text" && f != "json") {
      error = "--log-format takes text or json";
      return false;
    }
    s.logFormat = f == "json" ? LogFormat::Json : LogFormat::Text;
  }
  if (a.has("status")) {
    s.statusFile = a.value("status");
    if (s.statusFile.empty()) {
      error = "--status takes a file name";
      return false;
    }
  }
  // Each max also bounds the casts below, so the conversions to 32 bits lose nothing. 0 passes for
  // all four; for --once it is the same as leaving the option out. 86400 seconds are one day.
  struct {
    const char* name;
    uint64_t max;
  } numbers[] = {{"once", UINT32_MAX}, {"idle-timeout", 86400}, {"delay-ms", 10000}, {"seed", UINT64_MAX}};
  for (auto& number : numbers) {
    if (!a.has(number.name)) continue;
    if (!parseNumber(a.value(number.name), number.max, n)) {
      error = std::string("--") + number.name + " takes a number up to " + std::to_string(number.max);
      return false;
    }
    // A std::string, so that == compares the text and not two pointers.
    std::string name = number.name;
    if (name == "once") s.once = static_cast<uint32_t>(n);
    if (name == "idle-timeout") s.idleTimeoutSeconds = static_cast<uint32_t>(n);
    if (name == "delay-ms") s.delayMs = static_cast<uint32_t>(n);
    if (name == "seed") s.seed = n;
  }
  if (a.has("offer-text")) {
    s.offerText = a.value("offer-text");
    // The text becomes one line of the offer, so a newline in it would add a line there.
    if (s.offerText.size() > 512 || s.offerText.find('\n') != std::string::npos) {
      error = "--offer-text takes one line of at most 512 characters";
      return false;
    }
  }
  if ((a.has("drop-rate") && !parseRate(a.value("drop-rate"), s.dropRate)) ||
      (a.has("duplicate-rate") && !parseRate(a.value("duplicate-rate"), s.duplicateRate))) {
    error = "--drop-rate and --duplicate-rate take a number from 0 to 1";
    return false;
  }

  // The client accepts at most 65535 packets of one conversation.
  auto tooMany = [&](uint64_t packets) { return packets > kMaxConversationPackets; };
  // Plans and drivers are counted separately, each against the limit. A default plan with one
  // package of 100000000 bytes needs 5 + 2 + 24534 = 24541 packets at block size 4076 and passes;
  // at block size 1000 it needs 100007 and is refused.
  bool overflow = tooMany(packetsForPlan(s.defaultPlan, s.blockSize));
  for (const auto& [machine, plan] : s.machines) overflow = overflow || tooMany(packetsForPlan(plan, s.blockSize));
  for (const auto& [release, f] : s.driversByRelease) overflow = overflow || tooMany(packetsForDrivers(f, s.blockSize));
  if (s.defaultDrivers) overflow = overflow || tooMany(packetsForDrivers(*s.defaultDrivers, s.blockSize));
  if (overflow) {
    error = "the files of one installation need more than 65535 packets at this block size";
    return false;
  }
  if (!servesAnything(s)) {
    // Two messages, because a settings file that lists machines but gives them no files calls for
    // a different remedy than a command line that names nothing.
    error = s.haveSettingsFile && !s.machines.empty()
                ? "nothing to serve: the settings file gives no machine a file, and there are no --drivers"
                : "nothing to serve: give --drivers, --packages, --script or --settings";
    return false;
  }
  return true;
}

bool parseServerCommandLine(int argc, char** argv, ServerSettings& settings, bool& help, std::string& error) {
  const ToolCommand command = serverCommand(nullptr);
  // The parser expects a program name in front, which argv lacks here. The const_cast only fits
  // the pointer type; the literal must not be written to.
  std::vector<char*> all = {const_cast<char*>("install-server")};
  all.insert(all.end(), argv, argv + argc);
  ParsedArguments arguments;
  if (!parseCommandArguments(command, static_cast<int>(all.size()), all.data(), arguments, error)) return false;
  help = arguments.has(kHelpAsked);
  // Returns before the settings are read, so --help needs no --interface and touches no files;
  // settings stays as it was.
  if (help) return true;
  return settingsFromArguments(arguments, settings, error);
}

}  // namespace qv
