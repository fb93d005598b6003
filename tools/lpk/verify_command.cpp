#include <cstdio>

#include "command_line.h"
#include "commands.h"
#include "package_examination.h"
#include "pkgfile/package_public_key.h"
#include "public_key_text.h"

namespace qv {

namespace {
const char kHelp[] =
    "Usage: lpk verify [--public-key KEY] FILE...\n"
    "Checks every package in every FILE against the installer's built-in key (or\n"
    "KEY: 64 hex digits or a public key file). One line per package:\n"
    "  FILE: NAME-VERSION: OK\n"
    "  FILE: NAME-VERSION: FAILED (reason)\n"
    "Exit 0 when every package verifies, 1 otherwise.\n";
}

int runVerify(int argc, char** argv) {
  CommandLine cl;
  int exitCode = kExitOk;
  if (!parseCommand("verify", kHelp, argc, argv, {{"public-key", true, false}}, cl, exitCode))
    return exitCode;
  std::string error;
  if (cl.positionals().empty()) return usageError("verify", "no FILE given");
  std::array<uint8_t, 32> key = packagePublicKey();
  if (cl.has("public-key") && !readPublicKeyArgument(cl.value("public-key"), key, error))
    return usageError("verify", error);
  bool allGood = true;
  for (const std::string& path : cl.positionals()) {
    Inspection in = inspectPackageFile(path, key.data());
    for (const InspectedPackage& p : in.packages) {
      std::string name = printableText(fullName(*p.record));
      if (p.verified) {
        std::printf("%s: %s: OK\n", path.c_str(), name.c_str());
      } else {
        std::printf("%s: %s: FAILED (%s)\n", path.c_str(), name.c_str(), p.fault.c_str());
        allGood = false;
      }
    }
    if (!in.fileFault.empty()) {
      std::printf("%s: FAILED (%s)\n", path.c_str(), in.fileFault.c_str());
      allGood = false;
    } else if (in.packages.empty()) {
      std::printf("%s: FAILED (no package)\n", path.c_str());
      allGood = false;
    }
  }
  return allGood ? kExitOk : kExitFailure;
}

}  // namespace qv
