#pragma once
// What lpk build and lpk bundle stamp into a header: --build-time, else the
// environment's SOURCE_DATE_EPOCH (reproducible builds), else now.
#include <cstdint>
#include <string>

#include "tool_command_line.h"

namespace qv {

// A decimal (or 0x hexadecimal) number of 32 bits, no sign.
bool parseUnsigned32(const std::string& text, uint32_t& value);
// False with a one-line reason for a malformed value.
bool buildTimeOf(const ParsedArguments& arguments, uint32_t& buildTime, std::string& error);

// What a version looks like, for the messages about a bad one.
extern const char kVersionForm[];

}  // namespace qv
