/*
 * Makes a signed package file from command-line arguments and a directory tree. The arguments are
 * checked and gathered into a package header first, then the private key is read, and only then is
 * the tree packed and signed in memory. The finished bytes go to the output file in one step, so
 * an error before that leaves the output untouched. The list of archived entries that packing
 * returns is then used to warn about what an installation will not create.
 */
#include <cstdio>
#include <set>

#include "build_time.h"
#include "commands.h"
#include "output_file.h"
#include "package_signer.h"
#include "package_writer.h"
#include "pkgfile/file_entry.h"
#include "pkgfile/package_file_reader.h"
#include "ref_text.h"
#include "tree_archive.h"

namespace qv {

namespace {

// Appends to refs in the order given and stops at the first bad text. weights says whether a REF
// may carry a :WEIGHT; runBuild allows that for --provides alone.
bool parseRefs(const std::vector<std::string>& texts, bool weights, std::vector<PackageRef>& refs,
               std::string& error) {
  for (const std::string& text : texts) {
    PackageRef ref;
    if (!parseRefText(text, weights, ref, error)) {
      // rfind with position 0 tests only the start of the message. A version error gets the
      // offending text and the accepted forms added; other errors pass through unchanged.
      if (error.rfind("bad version", 0) == 0) error += " in '" + text + "': " + kVersionForm;
      return false;
    }
    refs.push_back(std::move(ref));
  }
  return true;
}

// What the archive holds that an installation does not install: it makes
// regular files only (their directories come with them).
struct NotInstalled {
  // Links and empty directories are found among the archive's entries; special files come as a
  // separate list, because they are left out of the archive.
  std::vector<std::string> links, emptyDirectories, specialFiles;
  size_t count() const { return links.size() + emptyDirectories.size() + specialFiles.size(); }
};

// Two passes, because an entry may come before or after the directory that holds it: the first
// collects the parent directories, the second picks out links and the directories that are
// nobody's parent.
NotInstalled notInstalled(const std::vector<ArchivedEntry>& entries, std::vector<std::string> specialFiles) {
  NotInstalled out;
  out.specialFiles = std::move(specialFiles);
  std::set<std::string> parents;
  // Each prefix that ends before a slash is a parent: a/b/c adds a and a/b. With only the
  // directories a and a/b archived, a is a parent and just a/b is listed as empty.
  for (const ArchivedEntry& e : entries)
    for (size_t slash = e.path.find('/'); slash != std::string::npos; slash = e.path.find('/', slash + 1))
      parents.insert(e.path.substr(0, slash));
  for (const ArchivedEntry& e : entries) {
    // The mode also carries permission bits, so the type is masked out before it is compared.
    uint16_t type = e.mode & kModeTypeMask;
    if (type == kModeSymlink) out.links.push_back(e.path);
    if (type == kModeDirectory && !parents.count(e.path)) out.emptyDirectories.push_back(e.path);
  }
  return out;
}

// Gives "1 symbolic link" but "0 symbolic links" and "2 symbolic links".
std::string counted(size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Prints nothing when everything in the tree will be installed. Otherwise there is one summary
// warning, and with verbose the paths behind its numbers.
void warnAboutNotInstalled(const ToolRun& run, const NotInstalled& n, bool verbose) {
  if (n.count() == 0) return;
  std::vector<std::string> parts;
  if (!n.links.empty()) parts.push_back(counted(n.links.size(), "symbolic link", "symbolic links"));
  if (!n.emptyDirectories.empty())
    parts.push_back(counted(n.emptyDirectories.size(), "empty directory", "empty directories"));
  std::string list;
  // At most two parts exist, so "and" is the only separator needed: "2 symbolic links and 1 empty
  // directory". The list stays empty when there are only special files.
  for (size_t i = 0; i < parts.size(); ++i) list += (i == 0 ? "" : " and ") + parts[i];
  std::string text = "the installer installs regular files only";
  if (!list.empty()) text += "; not installed: " + list;
  if (!n.specialFiles.empty())
    text += "; left out of the package: " + counted(n.specialFiles.size(), "special file", "special files");
  run.warn(text + (verbose ? "" : " (--verbose lists them)"));
  if (!verbose) return;
  // The lists go to stderr like other diagnostics, so stdout holds just the result line that a
  // script may read.
  for (const auto& p : n.links) std::fprintf(stderr, "  symbolic link    %s\n", p.c_str());
  for (const auto& p : n.emptyDirectories) std::fprintf(stderr, "  empty directory  %s\n", p.c_str());
  for (const auto& p : n.specialFiles) std::fprintf(stderr, "  special file     %s\n", p.c_str());
}

// Mistakes in the arguments end in run.usage, and trouble with the key, the tree or the output in
// run.fail. The usage checks come first, so a mistyped option is reported before any file is read.
int runBuild(const ToolRun& run, const ParsedArguments& a) {
  std::string error;
  if (!a.operands().empty()) return run.usage("unexpected argument '" + a.operands()[0] + "'");
  for (const char* required : {"name", "version", "root"})
    if (!a.has(required)) return run.usage(std::string("missing --") + required);
  if (!a.has("output")) return run.usage("missing -o FILE");

  Package package(a.value("name"));
  if (!validPackageName(package.name, error)) return run.usage(error);
  if (!parseVersion(a.value("version"), package.version))
    return run.usage("bad version '" + a.value("version") + "': " + kVersionForm);
  package.architecture = a.value("arch");
  package.description = a.value("description");
  // The three lists are parsed in turn and the first failure skips the rest, so error describes
  // exactly one bad REF.
  if (!parseRefs(a.values("depends"), false, package.deps, error) ||
      !parseRefs(a.values("provides"), true, package.provides, error) ||
      !parseRefs(a.values("conflicts"), false, package.conflicts, error))
    return run.usage(error);
  // Without --flags the package keeps the value it was constructed with. The has() test is needed
  // because parseUnsigned32 refuses an empty text.
  if (a.has("flags") && !parseUnsigned32(a.value("flags"), package.flags))
    return run.usage("bad --flags '" + a.value("flags") + "': a number of 32 bits, such as 1 or 0x3");
  if (!buildTimeOf(a, package.buildTime, error)) return run.usage(error);

  std::string keyFile = keyFileArgument(a.value("key"));
  // Empty means that neither --key nor LPK_KEY_FILE named a key file, as the message says.
  if (keyFile.empty()) return run.usage("missing --key KEYFILE (or LPK_KEY_FILE)");
  PrivateKey key;
  if (!readPrivateKeyFile(keyFile, key, error)) return run.fail(error);

  Bytes file;
  std::vector<ArchivedEntry> entries;
  std::vector<std::string> specialFiles;
  const std::string& output = a.value("output");
  // The order of the two calls matters: writePackageFile fills file, entries and specialFiles, and
  // writeOutputFile runs only if that succeeded, so a failed build does not replace an existing
  // output.
  if (!writePackageFile(package, a.has("keep-image"), a.has("second-kind") ? kSecondKindMagic : kPackageMagic,
                        a.value("root"), key, file, entries, &specialFiles, error) ||
      !writeOutputFile(output, file, error))
    return run.fail(error);
  // Comes after the output is written, so the warning is about a package that exists. specialFiles
  // is moved from here and must not be used below; entries is only read and still gives the count.
  warnAboutNotInstalled(run, notInstalled(entries, std::move(specialFiles)), a.has("verbose"));
  // The number of entries includes directories and links, so it can be higher than the number of
  // files an installation makes.
  std::printf("%s: %s, %zu entries, %zu bytes\n", output.c_str(), fullName(package).c_str(), entries.size(),
              file.size());
  return kExitOk;
}

}  // namespace

// The long names in this table are the keys runBuild asks for, so a rename has to be made in both
// places; -o is read as "output". Options declared Repeated are read with values(), the others
// with value() or has().
const ToolCommand& buildCommand() {
  static const ToolCommand command{
      "build",
      "make a signed package file from a directory tree",
      "--name NAME --version TEXT [--arch A] [--description TEXT]\n"
      "  [--depends REF]... [--provides REF[:WEIGHT]]... [--conflicts REF]...\n"
      "  [--flags N] [--keep-image] [--second-kind] [--build-time SECONDS]\n"
      "  [--verbose] --root DIR --key KEYFILE -o FILE",
      "Makes one signed package file from the directory tree DIR (paths relative to\n"
      "DIR). The installer installs its regular files; directories, symbolic links\n"
      "and special files it does not make, and lpk build warns about them.\n",
      {{"name", 0, OptionKind::Value, "NAME", "package name, at most 16 characters"},
       {"version", 0, OptionKind::Value, "TEXT", "6.40, 6.40.5, 7.1beta3, 6.41rc2, 5.26alpha7"},
       {"arch", 0, OptionKind::Value, "A", "processor family (none: read as i386)"},
       {"description", 0, OptionKind::Value, "TEXT", "text shown in the selection menu"},
       {"depends", 0, OptionKind::Repeated, "REF", "a package this one needs (repeatable)"},
       {"provides", 0, OptionKind::Repeated, "REF[:W]",
        "a name this package stands in for, with weight W\n(repeatable)"},
       {"conflicts", 0, OptionKind::Repeated, "REF",
        "a package this one cannot be installed with\n(repeatable)"},
       {"flags", 0, OptionKind::Value, "N", "header flags (bit 0: boot image, bit 1: no\ndatabase files)"},
       {"keep-image", 0, OptionKind::Flag, nullptr, "the installed system keeps the package file itself"},
       {"second-kind", 0, OptionKind::Flag, nullptr, "a package file installed without a database entry"},
       {"build-time", 0, OptionKind::Value, "SECONDS", "build time (default: SOURCE_DATE_EPOCH, else now)"},
       {"root", 0, OptionKind::Value, "DIR", "the tree to pack"},
       {"key", 0, OptionKind::Value, "KEYFILE", "private key (default: $LPK_KEY_FILE)"},
       {"output", 'o', OptionKind::Value, "FILE", "the package file to write"},
       {"verbose", 'v', OptionKind::Flag, nullptr, "list what the installer will not install"}},
      "REF is NAME, NAME>=V, NAME<=V, NAME=V or NAME>=V<=V, with versions V as for\n"
      "--version. The key file must not be readable by group or others.\n",
      runBuild};
  return command;
}

}  // namespace qv
