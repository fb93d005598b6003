/*
 * Creates a private signing key file, or reads an existing one, and prints the matching public key
 * in hex as the only line on standard output. runKeygen rejects stray operands and a mix of the
 * two modes before it touches any file. A new key is printed only after its file was written, so a
 * printed key is not one that was lost.
 */
#include <cstdio>

#include "commands.h"
#include "package_signer.h"
#include "public_key_text.h"
#include "tool_version.h"

namespace qv {

namespace {

int printPublicKey(const ToolRun& run, const std::string& keyFile) {
  PrivateKey key;
  std::array<uint8_t, 32> publicKey;
  std::string error;
  if (!readPrivateKeyFile(keyFile, key, error)) return run.fail(error);
  // The file could be read, but no public key can be derived from what it holds.
  if (!derivePublicKey(key, publicKey)) return run.fail(keyFile + ": not a usable private key");
  std::printf("%s\n", publicKeyHex(publicKey).c_str());
  return kExitOk;
}

int runKeygen(const ToolRun& run, const ParsedArguments& a) {
  if (!a.operands().empty()) return run.usage("unexpected argument '" + a.operands()[0] + "'");
  if (a.has("show-public")) {
    if (a.has("output")) return run.usage("-o and --show-public exclude each other");
    return printPublicKey(run, a.value("show-public"));
  }
  // Catches a missing -o as well as one with an empty file name.
  if (a.value("output").empty()) return run.usage("missing -o KEYFILE");
  PrivateKey key;
  std::array<uint8_t, 32> publicKey;
  std::string error;
  // Derivation is tried only when generation succeeded; a failure of either ends here, before a
  // file is created.
  if (!generatePrivateKey(key) || !derivePublicKey(key, publicKey))
    return run.fail("cannot generate a key: the system gives no random numbers");
  if (!writePrivateKeyFile(a.value("output"), key, error)) return run.fail(error);
  std::printf("%s\n", publicKeyHex(publicKey).c_str());
  return kExitOk;
}

}  // namespace

const ToolCommand& keygenCommand() {
  static const ToolCommand command{
      "keygen",
      "create a private signing key, or show a key file's public key",
      "-o KEYFILE\n"
      "--show-public KEYFILE",
      "Creates a new private signing key in KEYFILE (mode 0600; an existing file is\n"
      "never overwritten) and prints the matching public key as 64 hex digits, the\n"
      "form the installer's build setting PACKAGE_PUBLIC_KEY takes. --show-public\n"
      "prints the public key of an existing private key file again.\n",
      {{"output", 'o', OptionKind::Value, "KEYFILE", "the private key file to create"},
       {"show-public", 0, OptionKind::Value, "KEYFILE", "print the public key of this private key file"}},
      nullptr,
      runKeygen};
  return command;
}

}  // namespace qv
