#pragma once
// install-server's command line on the tools' shared layer: the command as
// data, and the settings read from its arguments.
#include <string>

#include "server_settings.h"
#include "tool_command_line.h"

namespace qv {

// The server's one command, running run.
ToolCommand serverCommand(int (*run)(const ToolRun&, const ParsedArguments&));

// The settings the arguments ask for, their files looked up; false with a
// one-line reason.
bool settingsFromArguments(const ParsedArguments& arguments, ServerSettings& settings, std::string& error);

// The whole command line (without the program name): parsing and settings.
// help is set for --help.
bool parseServerCommandLine(int argc, char** argv, ServerSettings& settings, bool& help, std::string& error);

}  // namespace qv
