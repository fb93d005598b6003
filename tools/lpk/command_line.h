#pragma once
// A small long-option parser for the tool's subcommands: "--name VALUE",
// "--name=VALUE", flags without a value, repeatable options, positionals.
#include <map>
#include <string>
#include <vector>

namespace qv {

struct OptionRule {
  const char* name;  // without the leading "--"; "o" stands for "-o"
  bool takesValue;
  bool repeatable;
};

class CommandLine {
 public:
  // False with a one-line error for an unknown option, a missing value or a
  // repeated single option.
  bool parse(int argc, char** argv, const std::vector<OptionRule>& rules, std::string& error);

  bool has(const std::string& name) const { return values_.count(name) != 0; }
  std::string value(const std::string& name) const;
  const std::vector<std::string>& values(const std::string& name) const;
  const std::vector<std::string>& positionals() const { return positionals_; }

 private:
  std::map<std::string, std::vector<std::string>> values_;
  std::vector<std::string> positionals_;
};

// Exit codes of the tool.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Parses a subcommand's arguments with "--help" added to rules. False when
// the command is done already: exitCode then holds 0 after the help text was
// printed, or the usage error's status.
bool parseCommand(const char* command, const char* help, int argc, char** argv,
                  std::vector<OptionRule> rules, CommandLine& cl, int& exitCode);

// Prints "lpk COMMAND: message" and a pointer to --help on standard error.
int usageError(const char* command, const std::string& message);
int failure(const char* command, const std::string& message);

}  // namespace qv
