/*
 * Joins the commands into one description, built on the first call and kept for the program's
 * life, for main's runTool.
 */
#include "commands.h"

namespace qv {

const ToolDescription& lpkTool() {
  static const ToolDescription tool{
      "lpk",
      "makes, signs, checks and installs the installer's package files",
      true,
      {keygenCommand(), buildCommand(), bundleCommand(), infoCommand(), verifyCommand(),
       installCommand(), listCommand(), auditCommand()}};
  return tool;
}

}  // namespace qv
