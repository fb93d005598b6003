/*
 * Checks the packages of each file named and prints one result line per package, plus one for a
 * file that is faulty or empty. runVerify settles the key before it opens a file, then takes the
 * files in the order given. A failure only clears a flag and the loop goes on, so one bad file
 * does not hide the results of the next; the flag picks the exit status at the end.
 */
#include <cstdio>

#include "commands.h"
#include "package_examination.h"
#include "public_key_text.h"

namespace qv {

namespace {

int runVerify(const ToolRun& run, const ParsedArguments& a) {
  std::string error;
  if (a.operands().empty()) return run.usage("no FILE given");
  std::array<uint8_t, 32> key;
  std::string keyText;
  // Without the option a null pointer is passed, which selects the built-in key.
  if (!checkingKey(a.has("public-key") ? &a.value("public-key") : nullptr, key, keyText, error))
    return run.usage(error);
  // Beside the results, as a signature checker tells which key it used.
  std::fflush(stdout);
  std::fprintf(stderr, "%schecking with %s\n", run.prefix().c_str(), keyText.c_str());
  bool allGood = true;
  for (const std::string& path : a.operands()) {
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
    // This comes on top of the package lines: two good packages before a fault give two OK lines,
    // one FAILED line and the failure status.
    if (!in.fileFault.empty()) {
      std::printf("%s: FAILED (%s)\n", path.c_str(), in.fileFault.c_str());
      allGood = false;
    } else if (in.packages.empty()) {
      // No package means nothing was verified, so an otherwise faultless file must not pass.
      std::printf("%s: FAILED (no package)\n", path.c_str());
      allGood = false;
    }
  }
  return allGood ? kExitOk : kExitFailure;
}

}  // namespace

const ToolCommand& verifyCommand() {
  static const ToolCommand command{
      "verify",
      "check the signatures of package files",
      "[--public-key KEY] FILE...",
      "Checks every package in every FILE against the installer's built-in key (or\n"
      "KEY), which it names with its fingerprint on standard error. One line per\n"
      "package:\n"
      "  FILE: NAME-VERSION: OK\n"
      "  FILE: NAME-VERSION: FAILED (reason)\n"
      "Exit 0 when every package verifies, 1 otherwise. \"signature invalid\" means\n"
      "the contents are intact and the package was signed with another key.\n",
      {{"public-key", 0, OptionKind::Value, "KEY",
        "check with this key: 64 hex digits, a public key\nfile or a private key file"}},
      nullptr,
      runVerify};
  return command;
}

}  // namespace qv
