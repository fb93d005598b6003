/*
 * Turns a table of commands and options into a working command line: choosing the command, parsing
 * its arguments, printing help and reporting errors. runTool picks the command and hands it to
 * runCommand, which parses into a ParsedArguments, answers help or version requests, and otherwise
 * calls the command's own function with a ToolRun for its messages. Help text is built from the
 * same tables that drive the parser. Parsing goes through getopt_long, whose position and error
 * settings are process-wide, so each parse resets them first and two parses must not overlap.
 */
#include "tool_command_line.h"

#include <getopt.h>

#include <cstdio>
#include <cstring>

#include "tool_version.h"

namespace qv {

namespace {

// getopt_long reports option i of the table as kFirstOption + i.
constexpr int kFirstOption = 0x100;
// The option codes must stay distinct: short options come back as their character, table options
// as 0x100 and up, and --version takes 0xFF just below them.
constexpr int kHelpOption = 'h';
constexpr int kVersionOption = kFirstOption - 1;
constexpr size_t kHelpColumn = 28;

// A lone command with an empty name means the tool has no command word; a lone command that has a
// name must still be typed.
bool isSingle(const ToolDescription& tool) {
  return tool.commands.size() == 1 && tool.commands[0].name[0] == '\0';
}

std::string commandPath(const ToolDescription& tool, const ToolCommand& command) {
  std::string path = tool.name;
  if (command.name[0] != '\0') path += std::string(" ") + command.name;
  return path;
}

// A closing newline adds no empty last line, but an empty line in the middle is kept: "a\n\nb"
// gives "a", "" and "b". Null gives no lines.
std::vector<std::string> splitLines(const char* text) {
  std::vector<std::string> lines;
  if (!text) return lines;
  std::string all = text;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\n', start);
    if (end == std::string::npos) end = all.size();
    lines.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The synopsis as forms, each a list of its lines without leading blanks.
std::vector<std::vector<std::string>> forms(const ToolCommand& command) {
  std::vector<std::vector<std::string>> out;
  for (const std::string& line : splitLines(command.synopsis)) {
    size_t text = line.find_first_not_of(' ');
    if (text == std::string::npos) continue;
    // An indented first line has no form to continue, so it starts one; without the test for an
    // empty list, back() would be undefined.
    if (text == 0 || out.empty())
      out.push_back({line.substr(text)});
    else
      out.back().push_back(line.substr(text));
  }
  return out;
}

std::string optionLabel(const ToolOption& o) {
  // Six blanks take the place of "  -x, ", so long names line up whether or not there is a short
  // one.
  std::string label = o.shortName ? std::string("  -") + o.shortName + ", --" : "      --";
  label += o.name;
  if (o.valueName) label += std::string(" ") + o.valueName;
  if (o.kind == OptionKind::List) label += "...";
  return label;
}

void appendOption(std::string& out, const std::string& label, const char* help) {
  std::vector<std::string> lines = splitLines(help);
  out += label;
  // At least two blanks must separate label and help. A label of 26 characters still shares its
  // line with the help; one of 27 puts the help on the next line, at the same column.
  if (label.size() + 2 > kHelpColumn) {
    out += "\n";
    out.append(kHelpColumn, ' ');
  } else {
    out.append(kHelpColumn - label.size(), ' ');
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.append(kHelpColumn, ' ');
    out += lines[i] + "\n";
  }
  // An option without help text still needs its line ended, or the next label would run on.
  if (lines.empty()) out += "\n";
}

void appendText(std::string& out, const char* text) {
  if (!text || !*text) return;
  out += text;
  if (out.back() != '\n') out += "\n";
}

// The argument as written for a message: "--name" of "--name=value".
std::string writtenOption(const char* argument) {
  std::string text = argument ? argument : "";
  size_t eq = text.find('=');
  return eq == std::string::npos ? text : text.substr(0, eq);
}

// getopt_long reports unknown and ambiguous names alike, so the table is searched again for names
// beginning with what was typed. The text must begin with "--", which the caller has checked.
std::string longOptionError(const ToolCommand& command, const std::string& written) {
  std::string name = written.substr(2);
  std::vector<std::string> matches;
  for (const ToolOption& o : command.options)
    if (std::strncmp(o.name, name.c_str(), name.size()) == 0) matches.push_back(o.name);
  if (std::string("help").compare(0, name.size(), name) == 0) matches.push_back("help");
  // An empty name, as from "--=x", is a prefix of everything and is reported as unknown rather
  // than ambiguous.
  if (matches.size() > 1 && !name.empty()) {
    std::string list;
    for (const std::string& m : matches) list += (list.empty() ? "--" : ", --") + m;
    return "option '" + written + "' is ambiguous (" + list + ")";
  }
  return "unknown option '" + written + "'";
}

}  // namespace

const std::string& ParsedArguments::value(std::string_view name) const {
  // A reference is returned, so the empty answer has to be static to outlive the call. For an
  // option given several times the last value wins.
  static const std::string none;
  auto it = values_.find(name);
  return it == values_.end() || it->second.empty() ? none : it->second.back();
}

const std::vector<std::string>& ParsedArguments::values(std::string_view name) const {
  static const std::vector<std::string> none;
  auto it = values_.find(name);
  return it == values_.end() ? none : it->second;
}

// On false, error holds the reason and out may already hold the arguments read before it.
bool parseCommandArguments(const ToolCommand& command, int argc, char* const* argv,
                           ParsedArguments& out, std::string& error) {
  // "-": arguments that are not options come back in order (code 1), so an
  // option's list ends at the next option. ":": a missing value is told
  // apart from an unknown option.
  std::string shortOptions = "-:h";
  std::vector<option> longOptions;
  for (size_t i = 0; i < command.options.size(); ++i) {
    const ToolOption& o = command.options[i];
    // A list takes its values from the arguments after it; only
    // "--name=VALUE" gives getopt one.
    int has = o.kind == OptionKind::Flag   ? no_argument
              : o.kind == OptionKind::List ? optional_argument
                                           : required_argument;
    longOptions.push_back({o.name, has, nullptr, kFirstOption + static_cast<int>(i)});
    if (o.shortName) {
      shortOptions += o.shortName;
      if (has == required_argument) shortOptions += ':';
      // Two colons make the value optional and attached: with a list option p, "-pA" delivers A
      // here, while in "-p A" the A arrives later as a plain argument.
      if (has == optional_argument) shortOptions += "::";
    }
  }
  longOptions.push_back({"help", no_argument, nullptr, kHelpOption});
  // A tool with several commands has --version handled by runTool, so there it is not an option of
  // the single commands.
  if (command.name[0] == '\0') longOptions.push_back({"version", no_argument, nullptr, kVersionOption});
  longOptions.push_back({nullptr, 0, nullptr, 0});

  auto indexOfShort = [&](int c) -> int {
    for (size_t i = 0; i < command.options.size(); ++i)
      if (command.options[i].shortName == c) return static_cast<int>(i);
    return -1;
  };
  // The list option now collecting plain arguments, or null. With a list --packages and a
  // single-value --out, "x --packages a b --out f c" makes x and c operands, gives a and b to
  // --packages and f to --out.
  const ToolOption* openList = nullptr;
  std::vector<const ToolOption*> listsGiven;
  // Keeps getopt_long from printing its own messages; the caller reports error in the tools'
  // style.
  opterr = 0;
  optind = 0;  // starts getopt afresh
  for (;;) {
    int c = ::getopt_long(argc, argv, shortOptions.c_str(), longOptions.data(), nullptr);
    if (c == -1) break;
    if (c == 1) {
      if (openList)
        out.add(openList->name, optarg);
      else
        out.addOperand(optarg);
      continue;
    }
    // Any option, even a wrong one or --help, ends the list before it.
    openList = nullptr;
    const char* written = optind > 0 && optind <= argc ? argv[optind - 1] : "";
    if (c == '?' || c == ':') {
      bool isLong = std::strncmp(written, "--", 2) == 0;
      if (c == ':') {
        error = "option '" + (isLong ? writtenOption(written) : std::string("-") + static_cast<char>(optopt)) +
                "' needs a value";
      } else if (optopt >= kFirstOption || optopt == kHelpOption || optopt == kVersionOption) {
        // optopt holds the code of a known option here, which happens when a long option without a
        // value is written with one, such as "--help=x".
        error = "option '" + writtenOption(written) + "' takes no value";
      } else if (optopt == 0 && isLong) {
        error = longOptionError(command, writtenOption(written));
      } else {
        error = std::string("unknown option '-") + static_cast<char>(optopt) + "'";
      }
      return false;
    }
    if (c == kHelpOption) {
      // Only noted, so parsing goes on and a later mistake still makes the whole parse fail
      // instead of showing help.
      out.add(kHelpAsked, "");
      continue;
    }
    if (c == kVersionOption) {
      out.add(kVersionAsked, "");
      continue;
    }
    int index = c >= kFirstOption ? c - kFirstOption : indexOfShort(c);
    if (index < 0) {
      error = std::string("unknown option '-") + static_cast<char>(c) + "'";
      return false;
    }
    const ToolOption& o = command.options[static_cast<size_t>(index)];
    std::string shown = c >= kFirstOption ? std::string("--") + o.name : std::string("-") + static_cast<char>(c);
    switch (o.kind) {
      case OptionKind::Flag:
        // A flag is stored with an empty value, so its presence, not its value, tells that it was
        // given.
        if (out.has(o.name)) {
          error = "option '" + shown + "' given twice";
          return false;
        }
        out.add(o.name, "");
        break;
      case OptionKind::Value:
        if (out.has(o.name)) {
          error = "option '" + shown + "' given twice";
          return false;
        }
        out.add(o.name, optarg ? optarg : "");
        break;
      case OptionKind::Repeated:
        out.add(o.name, optarg ? optarg : "");
        break;
      case OptionKind::List:
        if (optarg) out.add(o.name, optarg);
        openList = &o;
        // Whether the list got a value is known only once all arguments are read, so the check
        // waits until after the loop.
        listsGiven.push_back(&o);
        break;
    }
  }
  // What follows "--" is left unread by getopt_long and becomes operands, even if a list was open
  // before it.
  for (int i = optind; i < argc; ++i) out.addOperand(argv[i]);
  // The values of all uses of a list count together, so "--packages a --packages" passes while a
  // lone "--packages" fails.
  for (const ToolOption* o : listsGiven)
    if (out.values(o->name).empty()) {
      error = std::string("option '--") + o->name + "' needs at least one " + (o->valueName ? o->valueName : "value");
      return false;
    }
  return true;
}

std::string ToolRun::prefix() const {
  std::string text = std::string(tool_.name) + ": ";
  if (command_.name[0] != '\0') text += std::string(command_.name) + ": ";
  return text;
}

int ToolRun::usage(const std::string& message) const {
  // Flushing standard output first keeps earlier output ahead of the message when both streams go
  // to the same place.
  std::fflush(stdout);
  std::fprintf(stderr, "%s%s\nTry '%s --help'.\n", prefix().c_str(), message.c_str(),
               commandPath(tool_, command_).c_str());
  return kExitUsage;
}

int ToolRun::fail(const std::string& message) const {
  std::fflush(stdout);
  std::fprintf(stderr, "%s%s\n", prefix().c_str(), message.c_str());
  return kExitFailure;
}

void ToolRun::warn(const std::string& message) const {
  std::fflush(stdout);
  std::fprintf(stderr, "%swarning: %s\n", prefix().c_str(), message.c_str());
}

std::vector<std::string> synopsisForms(const ToolDescription& tool, const ToolCommand& command) {
  std::vector<std::string> out;
  for (const auto& form : forms(command)) {
    std::string line = commandPath(tool, command);
    for (const std::string& part : form) {
      // Blanks within a line collapse too, so the forms compare as words.
      size_t i = 0;
      while (i < part.size()) {
        size_t start = part.find_first_not_of(' ', i);
        if (start == std::string::npos) break;
        size_t end = part.find(' ', start);
        if (end == std::string::npos) end = part.size();
        line += " " + part.substr(start, end - start);
        i = end;
      }
    }
    out.push_back(line);
  }
  return out;
}

std::string commandHelp(const ToolDescription& tool, const ToolCommand& command) {
  std::string out;
  const std::string path = commandPath(tool, command);
  bool first = true;
  for (const auto& form : forms(command)) {
    // Both leads are seven characters wide, so the alternatives align; continuation lines are
    // indented by the full lead, path included.
    std::string lead = (first ? "Usage: " : "   or: ") + path + " ";
    for (size_t i = 0; i < form.size(); ++i) {
      out += (i == 0 ? lead : std::string(lead.size(), ' ')) + form[i] + "\n";
    }
    first = false;
  }
  out += "\n";
  appendText(out, command.description);
  out += "\nOptions:\n";
  for (const ToolOption& o : command.options) appendOption(out, optionLabel(o), o.help);
  appendOption(out, "  -h, --help", "show this help");
  if (command.name[0] == '\0')
    appendOption(out, "      --version",
                 tool.namesPackageKey ? "show the version and the built-in package key" : "show the version");
  if (command.notes) {
    out += "\n";
    appendText(out, command.notes);
  }
  return out;
}

std::string toolHelp(const ToolDescription& tool) {
  if (isSingle(tool)) return commandHelp(tool, tool.commands[0]);
  std::string name = tool.name;
  std::string out = "Usage: " + name + " COMMAND [options] [arguments]\n" + "       " + name +
                    " help [COMMAND]\n" + "       " + name + " --version\n\n" + name + ": " +
                    tool.summary + "\n\nCommands:\n";
  size_t width = 0;
  for (const ToolCommand& c : tool.commands) width = std::max(width, std::strlen(c.name));
  for (const ToolCommand& c : tool.commands) {
    out += "  " + std::string(c.name);
    // The longest name is followed by three blanks and shorter ones by more: beside "build", "ls"
    // gets six.
    out.append(width + 3 - std::strlen(c.name), ' ');
    out += std::string(c.summary) + "\n";
  }
  out += "\n'" + name + " COMMAND --help' or '" + name + " help COMMAND' tells more about a command.\n";
  return out;
}

namespace {

int topLevelUsage(const ToolDescription& tool, const std::string& message) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", tool.name, message.c_str(), tool.name);
  return kExitUsage;
}

const ToolCommand* findCommand(const ToolDescription& tool, const char* name) {
  for (const ToolCommand& c : tool.commands)
    if (std::strcmp(c.name, name) == 0) return &c;
  return nullptr;
}

int runCommand(const ToolDescription& tool, const ToolCommand& command, int argc, char** argv) {
  ToolRun run(tool, command);
  ParsedArguments arguments;
  std::string error;
  // A parse error comes before help, and help before version; the command's function runs only
  // when none of them applies.
  if (!parseCommandArguments(command, argc, argv, arguments, error)) return run.usage(error);
  if (arguments.has(kHelpAsked)) {
    std::fputs(commandHelp(tool, command).c_str(), stdout);
    return kExitOk;
  }
  if (arguments.has(kVersionAsked)) {
    std::fputs(versionText(tool.name, tool.namesPackageKey).c_str(), stdout);
    return kExitOk;
  }
  return command.run(run, arguments);
}

}  // namespace

int runTool(const ToolDescription& tool, int argc, char** argv) {
  if (isSingle(tool)) return runCommand(tool, tool.commands[0], argc, argv);
  if (argc < 2) return topLevelUsage(tool, "missing command");
  const std::string first = argv[1];
  if (first == "--help" || first == "-h") {
    std::fputs(toolHelp(tool).c_str(), stdout);
    return kExitOk;
  }
  if (first == "--version") {
    if (argc > 2) return topLevelUsage(tool, "--version takes no arguments");
    std::fputs(versionText(tool.name, tool.namesPackageKey).c_str(), stdout);
    return kExitOk;
  }
  if (first == "help") {
    if (argc == 2) {
      std::fputs(toolHelp(tool).c_str(), stdout);
      return kExitOk;
    }
    const ToolCommand* command = findCommand(tool, argv[2]);
    // Surplus words are reported before an unknown command, so the lookup result above is not used
    // until this has passed.
    if (argc > 3) return topLevelUsage(tool, "help takes one COMMAND");
    if (!command) return topLevelUsage(tool, std::string("unknown command '") + argv[2] + "'");
    std::fputs(commandHelp(tool, *command).c_str(), stdout);
    return kExitOk;
  }
  // A lone "-" is not treated as an option and ends up as an unknown command.
  if (first.size() > 1 && first[0] == '-') return topLevelUsage(tool, "unknown option '" + first + "'");
  const ToolCommand* command = findCommand(tool, argv[1]);
  if (!command) return topLevelUsage(tool, "unknown command '" + first + "'");
  // Shifting by one puts the command's name in argv[0], the place the parser does not read.
  return runCommand(tool, *command, argc - 1, argv + 1);
}

}  // namespace qv
