#pragma once
// make-media's commands, each described as data beside its code, and the
// tool as a whole.
#include "tool_command_line.h"

namespace qv {

const ToolCommand& netbootCommand();
const ToolCommand& driversCommand();
const ToolCommand& isoCommand();
const ToolCommand& stagingCommand();
const ToolCommand& diskCommand();
const ToolCommand& demoPackagesCommand();

const ToolDescription& makeMediaTool();

namespace media {

// Every command takes it.
extern const ToolOption kQuietOption;
// Options several commands share, with one text each.
extern const ToolOption kKernelDebOption;
extern const ToolOption kSigningKeyOption;
extern const ToolOption kInstallerOption;
extern const ToolOption kPreinitOption;

// Names the running command in every message and sets --quiet; first in
// every command's run.
void beginCommand(const ToolRun& run, const ParsedArguments& arguments);

// A bad usage for an operand of a command that takes none.
int refuseOperands(const ToolRun& run, const ParsedArguments& arguments);

}  // namespace media
}  // namespace qv
