#include <cstdio>

#include "command_line.h"
#include "commands.h"
#include "package_signer.h"

namespace qv {

namespace {
const char kHelp[] =
    "Usage: lpk keygen -o KEYFILE\n"
    "Creates a new private signing key in KEYFILE (mode 0600; an existing file is\n"
    "never overwritten) and prints the matching public key as 64 hex digits, the\n"
    "form the installer's build setting PACKAGE_PUBLIC_KEY takes.\n";
}

int runKeygen(int argc, char** argv) {
  CommandLine cl;
  int exitCode = kExitOk;
  if (!parseCommand("keygen", kHelp, argc, argv, {{"o", true, false}}, cl, exitCode))
    return exitCode;
  std::string error;
  if (!cl.positionals().empty())
    return usageError("keygen", "unexpected argument '" + cl.positionals()[0] + "'");
  if (!cl.has("o") || cl.value("o").empty()) return usageError("keygen", "missing -o KEYFILE");
  PrivateKey key;
  std::array<uint8_t, 32> publicKey;
  if (!generatePrivateKey(key) || !derivePublicKey(key, publicKey))
    return failure("keygen", "cannot generate a key");
  if (!writePrivateKeyFile(cl.value("o"), key, error)) return failure("keygen", error);
  for (uint8_t b : publicKey) std::printf("%02x", b);
  std::printf("\n");
  return kExitOk;
}

}  // namespace qv
