#pragma once
// A small long-option parser: "--name VALUE", "--name=VALUE", flags without
// a value, repeatable options, positionals. make-media's commands still use
// it; lpk and install-server are on the shared layer of tools/common.
#include <map>
#include <string>
#include <vector>

#include "tool_exit.h"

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


// Parses a subcommand's arguments with "--help" added to rules. False when
// the command is done already: exitCode then holds 0 after the help text was
// printed, or the usage error's status.
bool parseCommand(const char* command, const char* help, int argc, char** argv,
                  std::vector<OptionRule> rules, CommandLine& cl, int& exitCode);

// Prints "lpk COMMAND: message" and a pointer to --help on standard error.
int usageError(const char* command, const std::string& message);
int failure(const char* command, const std::string& message);

}  // namespace qv
