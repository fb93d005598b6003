/*
 * Joins finished package files into one signed bundle file. The public key is derived from the
 * signing key before any member is read, because each member must verify against it. Members pass
 * through one loop that checks them, records their names and keeps their bytes without the file
 * header. The recorded names then serve to check the --optional arguments, and the bundle is
 * assembled in memory before the output is written.
 */
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <map>

#include "base/io.h"
#include "build_time.h"
#include "commands.h"
#include "output_file.h"
#include "package_examination.h"
#include "package_signer.h"
#include "package_writer.h"
#include "pkgfile/package_file_reader.h"
#include "ref_text.h"

namespace qv {

namespace {

int runBundle(const ToolRun& run, const ParsedArguments& a) {
  std::string error;
  for (const char* required : {"name", "version"})
    if (!a.has(required)) return run.usage(std::string("missing --") + required);
  if (!a.has("output")) return run.usage("missing -o FILE");
  if (a.operands().empty()) return run.usage("no member package files given");
  // --keep-image asks for what is already the default, so this conflict check is the only place
  // that reads it.
  if (a.has("keep-image") && a.has("no-keep-image"))
    return run.usage("--keep-image and --no-keep-image exclude each other");

  Package bundle(a.value("name"));
  bundle.isBundle = true;
  if (!validPackageName(bundle.name, error)) return run.usage(error);
  if (!parseVersion(a.value("version"), bundle.version))
    return run.usage("bad version '" + a.value("version") + "': " + kVersionForm);
  if (!buildTimeOf(a, bundle.buildTime, error)) return run.usage(error);
  std::string keyFile = keyFileArgument(a.value("key"));
  if (keyFile.empty()) return run.usage("missing --key KEYFILE (or LPK_KEY_FILE)");
  PrivateKey key;
  std::array<uint8_t, 32> publicKey;
  if (!readPrivateKeyFile(keyFile, key, error)) return run.fail(error);
  // A key file can be read correctly and still give no public key; stopping here keeps that from
  // showing up as a signature fault in the first member.
  if (!derivePublicKey(key, publicKey)) return run.fail(keyFile + ": not a usable private key");

  std::vector<Bytes> members;
  std::map<std::string, std::string> memberFiles;  // name -> the file that brought it
  for (const std::string& path : a.operands()) {
    std::string text;
    if (!readWholeFile(path, text)) return run.fail(path + ": " + std::strerror(errno));
    Bytes bytes(text.begin(), text.end());
    // The checks below build on each other: the file must be readable as a package file, then hold
    // exactly one package, and only then are packages[0] and its record used.
    Inspection in = inspectPackageBytes(bytes.data(), bytes.size(), publicKey.data());
    if (!in.fileFault.empty()) return run.fail(path + ": " + in.fileFault);
    if (in.bundle || in.packages.size() != 1 || in.secondKind)
      return run.fail(path + ": a member must be one ordinary package, not a bundle");
    // The message names the key file because a member that is intact but signed with another key
    // fails here too.
    if (!in.packages[0].verified)
      return run.fail(path + ": " + in.packages[0].fault + " (with the key of " + keyFile + ")");
    const std::string& name = in.packages[0].record->name;
    // emplace does not overwrite, so for a repeated name it->second is still the first file and
    // the message can name both. The key is the name inside the package, so two copies under
    // different file names are caught.
    auto [it, added] = memberFiles.emplace(name, path);
    if (!added) return run.usage("member '" + name + "' given twice: " + it->second + " and " + path);
    // The member's own file header is dropped, since the bundle file has its own. The rest is kept
    // byte for byte, as any change would break the member's signature. Members stay in
    // command-line order.
    members.emplace_back(bytes.begin() + kFileHeaderSize, bytes.end());
  }
  std::vector<PackageRef> optional;
  for (const std::string& name : a.values("optional")) {
    // Can be checked only after the loop, when the names of all members are known. The names are
    // package names, not file names.
    if (!memberFiles.count(name)) return run.usage("--optional '" + name + "' is not a member");
    PackageRef ref;
    // Only the name is filled in, so the reference puts no version given by the user on the
    // member.
    ref.name = name;
    optional.push_back(ref);
  }
  Bytes file;
  const std::string& output = a.value("output");
  // The second argument is true unless --no-keep-image was given. As in lpk build, the output is
  // written only after the whole file was made, so a failure leaves an existing output alone.
  if (!writeBundleFile(bundle, !a.has("no-keep-image"), optional, members, file, error) ||
      !writeOutputFile(output, file, error))
    return run.fail(error);
  std::printf("%s: bundle %s, %zu members, %zu bytes\n", output.c_str(), fullName(bundle).c_str(),
              members.size(), file.size());
  return kExitOk;
}

}  // namespace

// The option names here must match the strings runBundle looks up. The member files are operands
// and so have no entry in the table.
const ToolCommand& bundleCommand() {
  static const ToolCommand command{
      "bundle",
      "make a bundle file from member package files",
      "--name NAME --version TEXT [--optional NAME]... [--no-keep-image]\n"
      "  [--build-time SECONDS] --key KEYFILE -o FILE MEMBER.lpk...",
      "Makes a bundle file: a bundle header followed by the member packages exactly as\n"
      "they stand in their own files (their signatures carried over). Every member\n"
      "must be a single package signed with KEYFILE's key, each package name once.\n"
      "The installed system keeps the bundle file itself: it tells later installs\n"
      "that the members are the bundle's.\n",
      {{"name", 0, OptionKind::Value, "NAME", "bundle name, at most 16 characters"},
       {"version", 0, OptionKind::Value, "TEXT", "bundle version (as for lpk build)"},
       {"optional", 0, OptionKind::Repeated, "NAME", "a member the installer may leave out (repeatable)"},
       {"no-keep-image", 0, OptionKind::Flag, nullptr,
        "the installed system keeps no copy of the bundle\nfile; then the next package installed after the\n"
        "bundle removes the bundle and all its members again"},
       {"keep-image", 0, OptionKind::Flag, nullptr, "the default, still accepted"},
       {"build-time", 0, OptionKind::Value, "SECONDS", "build time (default: SOURCE_DATE_EPOCH, else now)"},
       {"key", 0, OptionKind::Value, "KEYFILE", "private key (default: $LPK_KEY_FILE)"},
       {"output", 'o', OptionKind::Value, "FILE", "the bundle file to write"}},
      nullptr,
      runBundle};
  return command;
}

}  // namespace qv
