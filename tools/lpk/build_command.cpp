#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "command_line.h"
#include "commands.h"
#include "output_file.h"
#include "package_signer.h"
#include "package_writer.h"
#include "pkgfile/package_file_reader.h"
#include "ref_text.h"

namespace qv {

namespace {

const char kHelp[] =
    "Usage: lpk build --name NAME --version TEXT --root DIR --key KEYFILE -o FILE [options]\n"
    "Makes one signed package file from the directory tree DIR (regular files,\n"
    "directories and symbolic links; paths relative to DIR).\n"
    "\n"
    "  --name NAME           package name, at most 16 characters\n"
    "  --version TEXT        6.40, 6.40.5, 7.1beta3, 6.41rc2, 5.26alpha7\n"
    "  --arch A              processor family (none: read as i386)\n"
    "  --description TEXT    text shown in the selection menu\n"
    "  --depends REF         a package this one needs (repeatable)\n"
    "  --provides REF[:W]    a name this package stands in for, with weight W (repeatable)\n"
    "  --conflicts REF       a package this one cannot be installed with (repeatable)\n"
    "      REF is NAME, NAME>=V, NAME<=V, NAME=V or NAME>=V<=V\n"
    "  --flags N             header flags (bit 0: boot image, bit 1: no database files)\n"
    "  --keep-image          the installed system keeps the package file itself\n"
    "  --second-kind         a package file installed without a database entry\n"
    "  --build-time SECONDS  build time (default: SOURCE_DATE_EPOCH, else now)\n"
    "  --key KEYFILE         private key (default: $LPK_KEY_FILE)\n"
    "  -o FILE               the package file to write\n";

bool parseUnsigned(const std::string& text, uint32_t& value) {
  if (text.empty() || text[0] == '-') return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (*end != '\0' || errno != 0 || v > UINT32_MAX) return false;
  value = static_cast<uint32_t>(v);
  return true;
}

bool parseRefs(const std::vector<std::string>& texts, bool weights, std::vector<PackageRef>& refs,
               std::string& error) {
  for (const std::string& text : texts) {
    PackageRef ref;
    if (!parseRefText(text, weights, ref, error)) return false;
    refs.push_back(std::move(ref));
  }
  return true;
}

}  // namespace

int runBuild(int argc, char** argv) {
  CommandLine cl;
  int exitCode = kExitOk;
  if (!parseCommand("build", kHelp, argc, argv,
                    {{"name", true, false},
                     {"version", true, false},
                     {"arch", true, false},
                     {"description", true, false},
                     {"depends", true, true},
                     {"provides", true, true},
                     {"conflicts", true, true},
                     {"flags", true, false},
                     {"keep-image", false, false},
                     {"second-kind", false, false},
                     {"build-time", true, false},
                     {"root", true, false},
                     {"key", true, false},
                     {"o", true, false}},
                    cl, exitCode))
    return exitCode;
  std::string error;
  if (!cl.positionals().empty())
    return usageError("build", "unexpected argument '" + cl.positionals()[0] + "'");
  for (const char* required : {"name", "version", "root", "o"})
    if (!cl.has(required))
      return usageError("build", std::string(required[1] ? "missing --" : "missing -") + required);

  Package package(cl.value("name"));
  if (!validPackageName(package.name, error)) return usageError("build", error);
  if (!parseVersion(cl.value("version"), package.version))
    return usageError("build", "bad version '" + cl.value("version") + "'");
  package.architecture = cl.value("arch");
  package.description = cl.value("description");
  if (!parseRefs(cl.values("depends"), false, package.deps, error) ||
      !parseRefs(cl.values("provides"), true, package.provides, error) ||
      !parseRefs(cl.values("conflicts"), false, package.conflicts, error))
    return usageError("build", error);
  if (cl.has("flags") && !parseUnsigned(cl.value("flags"), package.flags))
    return usageError("build", "bad --flags '" + cl.value("flags") + "'");
  uint32_t buildTime = static_cast<uint32_t>(std::time(nullptr));
  if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH"); epoch && !cl.has("build-time")) {
    if (!parseUnsigned(epoch, buildTime)) return usageError("build", "bad SOURCE_DATE_EPOCH");
  }
  if (cl.has("build-time") && !parseUnsigned(cl.value("build-time"), buildTime))
    return usageError("build", "bad --build-time '" + cl.value("build-time") + "'");
  package.buildTime = buildTime;

  std::string keyFile = keyFileArgument(cl.value("key"));
  if (keyFile.empty()) return usageError("build", "missing --key KEYFILE (or LPK_KEY_FILE)");
  PrivateKey key;
  if (!readPrivateKeyFile(keyFile, key, error)) return failure("build", error);

  Bytes file;
  size_t entries = 0;
  if (!writePackageFile(package, cl.has("keep-image"),
                        cl.has("second-kind") ? kSecondKindMagic : kPackageMagic, cl.value("root"), key,
                        file, entries, error) ||
      !writeOutputFile(cl.value("o"), file, error))
    return failure("build", error);
  std::printf("%s: %s, %zu entries, %zu bytes\n", cl.value("o").c_str(), fullName(package).c_str(),
              entries, file.size());
  return kExitOk;
}

}  // namespace qv
