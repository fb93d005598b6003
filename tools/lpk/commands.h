#pragma once
// The tool's commands, each described as data beside its code.
#include "tool_command_line.h"

namespace qv {

const ToolCommand& keygenCommand();
const ToolCommand& buildCommand();
const ToolCommand& bundleCommand();
const ToolCommand& infoCommand();
const ToolCommand& verifyCommand();
const ToolCommand& installCommand();
const ToolCommand& listCommand();
const ToolCommand& auditCommand();

// lpk as a whole: every command above.
const ToolDescription& lpkTool();

}  // namespace qv
