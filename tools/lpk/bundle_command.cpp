#include <cstdio>

#include "base/io.h"
#include "command_line.h"
#include "commands.h"
#include "output_file.h"
#include "package_examination.h"
#include "package_signer.h"
#include "package_writer.h"
#include "pkgfile/package_file_reader.h"
#include "ref_text.h"

namespace qv {

namespace {

const char kHelp[] =
    "Usage: lpk bundle --name NAME --version TEXT --key KEYFILE -o FILE MEMBER.lpk...\n"
    "Makes a bundle file: a bundle header followed by the member packages exactly as\n"
    "they stand in their own files (their signatures carried over). Every member\n"
    "must be a single package signed with KEYFILE's key. The installed system keeps\n"
    "the bundle file itself: it tells later installs that the members are the\n"
    "bundle's.\n"
    "\n"
    "  --name NAME       bundle name, at most 16 characters\n"
    "  --version TEXT    bundle version (as for lpk build)\n"
    "  --optional NAME   a member the installer may leave out (repeatable)\n"
    "  --no-keep-image   the installed system keeps no copy of the bundle file; then\n"
    "                    the next package installed after the bundle removes the\n"
    "                    bundle and all its members again\n"
    "  --keep-image      the default, still accepted\n"
    "  --key KEYFILE     private key (default: $LPK_KEY_FILE)\n"
    "  -o FILE           the bundle file to write\n";

}  // namespace

int runBundle(int argc, char** argv) {
  CommandLine cl;
  int exitCode = kExitOk;
  if (!parseCommand("bundle", kHelp, argc, argv,
                    {{"name", true, false},
                     {"version", true, false},
                     {"optional", true, true},
                     {"keep-image", false, false},
                     {"no-keep-image", false, false},
                     {"key", true, false},
                     {"o", true, false}},
                    cl, exitCode))
    return exitCode;
  std::string error;
  for (const char* required : {"name", "version", "o"})
    if (!cl.has(required))
      return usageError("bundle", std::string(required[1] ? "missing --" : "missing -") + required);
  if (cl.positionals().empty()) return usageError("bundle", "no member package files given");
  if (cl.has("keep-image") && cl.has("no-keep-image"))
    return usageError("bundle", "--keep-image and --no-keep-image exclude each other");

  Package bundle(cl.value("name"));
  bundle.isBundle = true;
  if (!validPackageName(bundle.name, error)) return usageError("bundle", error);
  if (!parseVersion(cl.value("version"), bundle.version))
    return usageError("bundle", "bad version '" + cl.value("version") + "'");
  std::string keyFile = keyFileArgument(cl.value("key"));
  if (keyFile.empty()) return usageError("bundle", "missing --key KEYFILE (or LPK_KEY_FILE)");
  PrivateKey key;
  std::array<uint8_t, 32> publicKey;
  if (!readPrivateKeyFile(keyFile, key, error)) return failure("bundle", error);
  if (!derivePublicKey(key, publicKey)) return failure("bundle", "bad private key");

  std::vector<Bytes> members;
  std::vector<std::string> memberNames;
  for (const std::string& path : cl.positionals()) {
    std::string text;
    if (!readWholeFile(path, text)) return failure("bundle", "cannot read '" + path + "'");
    Bytes bytes(text.begin(), text.end());
    Inspection in = inspectPackageBytes(bytes.data(), bytes.size(), publicKey.data());
    if (!in.fileFault.empty()) return failure("bundle", path + ": " + in.fileFault);
    if (in.bundle || in.packages.size() != 1 || in.secondKind)
      return failure("bundle", path + ": a member must be one ordinary package, not a bundle");
    if (!in.packages[0].verified)
      return failure("bundle",
                     path + ": " + in.packages[0].fault + " (with the key of " + keyFile + ")");
    memberNames.push_back(in.packages[0].record->name);
    members.emplace_back(bytes.begin() + kFileHeaderSize, bytes.end());
  }
  std::vector<PackageRef> optional;
  for (const std::string& name : cl.values("optional")) {
    bool known = false;
    for (const auto& m : memberNames) known = known || m == name;
    if (!known) return usageError("bundle", "--optional '" + name + "' is not a member");
    PackageRef ref;
    ref.name = name;
    optional.push_back(ref);
  }
  Bytes file;
  if (!writeBundleFile(bundle, !cl.has("no-keep-image"), optional, members, file, error) ||
      !writeOutputFile(cl.value("o"), file, error))
    return failure("bundle", error);
  std::printf("%s: bundle %s, %zu members, %zu bytes\n", cl.value("o").c_str(),
              fullName(bundle).c_str(), members.size(), file.size());
  return kExitOk;
}

}  // namespace qv
