#include "media_commands.h"
#include "media_messages.h"

namespace qv {

const ToolDescription& makeMediaTool() {
  // The package key matters to it: iso and staging check every package
  // against the key the installer checks with.
  static const ToolDescription tool{
      "make-media",
      "builds the installer's media, ready-made disks and what goes with them",
      true,
      {netbootCommand(), driversCommand(), isoCommand(), stagingCommand(), diskCommand(),
       demoPackagesCommand()}};
  return tool;
}

namespace media {

const ToolOption kQuietOption = {"quiet", 'q', OptionKind::Flag, nullptr,
                                 "print errors and warnings only"};

void beginCommand(const ToolRun& run, const ParsedArguments& arguments) {
  beginMessages(run, arguments.has(kQuietOption.name));
}

int refuseOperands(const ToolRun& run, const ParsedArguments& arguments) {
  return run.usage("unexpected argument '" + arguments.operands()[0] + "'");
}

}  // namespace media
}  // namespace qv
