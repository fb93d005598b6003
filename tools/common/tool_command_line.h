#pragma once
// The command-line layer the tools share: a tool is a table of commands, a
// command is data (name, summary, synopsis, description, options, what to
// run), and one parser, one help layout and one error style serve them all.
//
// Parsing is getopt_long behind the option tables. The well-known C++
// option libraries report errors by throwing, and the tools are built
// without exceptions; getopt_long is the C library's own, so its rules
// (--name=VALUE, -oVALUE, "--" ends the options, unique prefixes of long
// names) are what users of the other command-line tools know.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tool_exit.h"

namespace qv {

// How an option takes values.
enum class OptionKind {
  Flag,      // no value
  Value,     // one value, at most once
  Repeated,  // one value, any number of times
  // Every argument after it up to the next option ("--packages a b c");
  // may be given more than once.
  List,
};

struct ToolOption {
  const char* name;           // long name, without "--"
  char shortName;             // also "-X"; 0: none
  OptionKind kind;
  const char* valueName;      // shown in the help ("FILE"); nullptr for a flag
  const char* help;           // may hold '\n' for further lines
};

// Under these names ParsedArguments holds --help and, for a tool that is
// one command, --version (no option's name begins with "-").
constexpr char kHelpAsked[] = "-help";
constexpr char kVersionAsked[] = "-version";

class ParsedArguments {
 public:
  void add(const std::string& name, std::string value) { values_[name].push_back(std::move(value)); }
  void addOperand(std::string operand) { operands_.push_back(std::move(operand)); }

  bool has(std::string_view name) const { return values_.find(name) != values_.end(); }
  // The value of a single option; empty when it was not given.
  const std::string& value(std::string_view name) const;
  const std::vector<std::string>& values(std::string_view name) const;
  const std::vector<std::string>& operands() const { return operands_; }

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> values_;
  std::vector<std::string> operands_;
};

class ToolRun;

struct ToolCommand {
  const char* name;         // "build"; "" for a tool that is one command
  const char* summary;      // one line in the tool's list of commands
  // The forms of the command after "TOOL COMMAND ", one per line; a line
  // that starts with a blank continues the form above it.
  const char* synopsis;
  const char* description;  // shown after the synopsis
  std::vector<ToolOption> options;
  const char* notes;        // shown after the options; may be nullptr
  int (*run)(const ToolRun& run, const ParsedArguments& arguments);
};

struct ToolDescription {
  const char* name;         // "lpk"
  const char* summary;      // what the tool is, one line
  // --version names the package key built in (the tools that check or
  // make the installer's signatures).
  bool namesPackageKey;
  std::vector<ToolCommand> commands;
};

// What a running command needs to speak in the tools' one style.
class ToolRun {
 public:
  ToolRun(const ToolDescription& tool, const ToolCommand& command) : tool_(tool), command_(command) {}
  // "TOOL: COMMAND: " (or "TOOL: " for a tool that is one command).
  std::string prefix() const;
  // Bad usage: the message and "Try 'TOOL COMMAND --help'." on standard
  // error; returns kExitUsage.
  int usage(const std::string& message) const;
  // A failure: the message on standard error; returns kExitFailure.
  int fail(const std::string& message) const;
  // "TOOL: COMMAND: warning: message" on standard error.
  void warn(const std::string& message) const;
  const ToolDescription& tool() const { return tool_; }
  const ToolCommand& command() const { return command_; }

 private:
  const ToolDescription& tool_;
  const ToolCommand& command_;
};

// Parses a command's arguments (argv[0] is the command's own name and is
// not read). False with a one-line reason.
bool parseCommandArguments(const ToolCommand& command, int argc, char* const* argv,
                           ParsedArguments& out, std::string& error);

// The help of one command and of the whole tool, as --help prints them.
std::string commandHelp(const ToolDescription& tool, const ToolCommand& command);
std::string toolHelp(const ToolDescription& tool);
// The forms of a command's synopsis, each on one line with single blanks,
// beginning with the tool's and the command's names.
std::vector<std::string> synopsisForms(const ToolDescription& tool, const ToolCommand& command);

// The whole of a tool's main: "help", "help COMMAND", "--help", "-h",
// "--version", the command and its options, the error style. Returns the
// exit status.
int runTool(const ToolDescription& tool, int argc, char** argv);

}  // namespace qv
