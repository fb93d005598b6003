/*
 * Gathers the commands into the tool's one description and defines the options and small helpers
 * that they share.
 */
#include "media_commands.h"
#include "media_messages.h"

namespace qv {

// The description is built on the first call, from main, which in turn builds each command's own
// static description.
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

// Declared extern in the header, without which a const at namespace scope would be private to one
// source file. As a flag it has no value name, hence the nullptr.
const ToolOption kQuietOption = {"quiet", 'q', OptionKind::Flag, nullptr,
                                 "print errors and warnings only"};
// The 0 in place of a letter means that there is only the long form.
const ToolOption kKernelDebOption = {"kernel-deb", 0, OptionKind::Value, "auto|FILE",
                                 "a Debian linux-image package file, or auto: Debian's\n"
                                 "current linux-image-*-amd64, fetched with apt-get\n"
                                 "download into the cache"};
const ToolOption kSigningKeyOption = {"key", 0, OptionKind::Value, "KEYFILE",
                                 "the private key to sign with, readable by its owner\n"
                                 "only (default: $LPK_KEY_FILE)"};
const ToolOption kInstallerOption = {"installer", 0, OptionKind::Value, "FILE",
                                 "the static installer to place as /sbin/init\n"
                                 "(default: this build's)"};
const ToolOption kPreinitOption = {"preinit", 0, OptionKind::Value, "FILE", "the static pre-init to place as /init (default: this\nbuild's)"};

void beginCommand(const ToolRun& run, const ParsedArguments& arguments) {
  // Looks the flag up by the option's own name, so the two cannot drift apart.
  beginMessages(run, arguments.has(kQuietOption.name));
}

// Call it only when there are operands: it reads the first one unchecked.
int refuseOperands(const ToolRun& run, const ParsedArguments& arguments) {
  return run.usage("unexpected argument '" + arguments.operands()[0] + "'");
}

}  // namespace media
}  // namespace qv
