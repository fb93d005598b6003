/*
 * Sorts an argument vector into two stores, option values by name and positionals in order, which
 * the lookups then read. parseCommand wraps the parse: it adds the help rule and settles usage
 * errors and --help itself, so its caller goes on only when it returns true.
 */
#include "command_line.h"

#include <cstdio>
#include <cstring>

namespace qv {

bool CommandLine::parse(int argc, char** argv, const std::vector<OptionRule>& rules,
                        std::string& error) {
  bool optionsDone = false;
  // Starts at 0, so argv must begin after the program and command names.
  for (int i = 0; i < argc; ++i) {
    std::string arg = argv[i];
    if (optionsDone || arg.size() < 2 || arg[0] != '-') {
      positionals_.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsDone = true;
      continue;
    }
    std::string name;
    std::string inlineValue;
    bool hasInline = false;
    if (arg.rfind("--", 0) == 0) {
      name = arg.substr(2);
      size_t eq = name.find('=');
      if (eq != std::string::npos) {
        inlineValue = name.substr(eq + 1);
        name = name.substr(0, eq);
        hasInline = true;
      }
    } else {
      name = arg.substr(1);
    }
    const OptionRule* option = nullptr;
    for (const auto& s : rules)
      if (name == s.name) option = &s;
    // One-letter names need one dash and longer names two. "-o" gives true on both sides; "--o"
    // and "-output" make the sides differ and are refused.
    if (!option || (name.size() == 1) != (arg[1] != '-')) {
      error = "unknown option '" + arg + "'";
      return false;
    }
    std::string value;
    if (option->takesValue) {
      if (hasInline) {
        value = inlineValue;
      } else if (i + 1 < argc) {
        // The next argument is taken as the value even when it begins with a dash.
        value = argv[++i];
      } else {
        error = "option '" + arg + "' needs a value";
        return false;
      }
    } else if (hasInline) {
      error = "option '--" + name + "' takes no value";
      return false;
    }
    auto& slot = values_[name];
    if (!slot.empty() && !option->repeatable) {
      error = "option '" + arg + "' given twice";
      return false;
    }
    // A flag stores an empty string, which makes has() true and lets the check above catch a
    // second use.
    slot.push_back(value);
  }
  return true;
}

std::string CommandLine::value(const std::string& name) const {
  auto it = values_.find(name);
  // Of a repeated option the last value counts. An absent option and an empty value read the same
  // here; has() tells them apart.
  return it == values_.end() || it->second.empty() ? std::string() : it->second.back();
}

const std::vector<std::string>& CommandLine::values(const std::string& name) const {
  // Static, because the function returns a reference that must outlive the call.
  static const std::vector<std::string> none;
  auto it = values_.find(name);
  return it == values_.end() ? none : it->second;
}

bool parseCommand(const char* command, const char* help, int argc, char** argv,
                  std::vector<OptionRule> rules, CommandLine& cl, int& exitCode) {
  rules.push_back({"help", false, false});
  std::string error;
  if (!cl.parse(argc, argv, rules, error)) {
    exitCode = usageError(command, error);
    return false;
  }
  if (cl.has("help")) {
    std::fputs(help, stdout);
    exitCode = kExitOk;
    return false;
  }
  return true;
}

int usageError(const char* command, const std::string& message) {
  std::fprintf(stderr, "lpk %s: %s\nTry 'lpk %s --help'.\n", command, message.c_str(), command);
  return kExitUsage;
}

int failure(const char* command, const std::string& message) {
  std::fprintf(stderr, "lpk %s: %s\n", command, message.c_str());
  return kExitFailure;
}

}  // namespace qv
