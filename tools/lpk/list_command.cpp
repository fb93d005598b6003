/*
 * Prints one table row for each package that readTreePackages finds in the tree named by --root.
 * The command object hands runList to the tool as its handler, and runList checks the arguments
 * before it touches the tree. Row values come partly from the package records and partly from the
 * disk, since byte totals are measured on the files as they are now.
 */
#include <sys/stat.h>

#include <cstdio>

#include "commands.h"
#include "installed_tree.h"
#include "package_examination.h"

namespace qv {

namespace {

int runList(const ToolRun& run, const ParsedArguments& a) {
  if (!a.has("root")) return run.usage("missing --root DIR");
  if (!a.operands().empty()) return run.usage("unexpected argument '" + a.operands()[0] + "'");
  const std::string& root = a.value("root");
  std::vector<TreePackage> packages;
  std::string error;
  if (!readTreePackages(root, packages, error)) return run.fail(error);
  std::printf("%-16s  %-12s  %-8s  %6s  %12s\n", "NAME", "VERSION", "STATE", "FILES", "BYTES");
  for (const TreePackage& p : packages) {
    std::string version = p.versionKnown ? formatVersion(p.version) : "?";
    std::string files = "-", bytes = "-";
    // A bundle keeps the dashes in both columns, so it can't be mistaken for a package that
    // installed nothing and shows 0.
    if (!p.isBundle) {
      uint64_t total = 0;
      for (const std::string& f : p.files) {
        // lstat does not follow a final symbolic link, so only regular files add bytes, while
        // FILES counts every recorded path. With a 100-byte file, a link and a missing path, the
        // row shows 3 and 100.
        struct stat st;
        if (::lstat((root + "/" + f).c_str(), &st) == 0 && S_ISREG(st.st_mode))
          total += static_cast<uint64_t>(st.st_size);
      }
      files = std::to_string(p.files.size());
      bytes = std::to_string(total);
    }
    std::string notes;
    if (p.isBundle) notes += "  bundle";
    if (!p.bundle.empty()) notes += "  in bundle " + printableText(p.bundle);
    if (p.keptImage) notes += "  keeps its package file";
    if (!p.problem.empty()) notes += "  " + p.problem;
    std::printf("%-16s  %-12s  %-8s  %6s  %12s%s\n", printableText(p.name).c_str(), version.c_str(),
                p.disabled ? "disabled" : "enabled", files.c_str(), bytes.c_str(), notes.c_str());
  }
  // A package with a problem is still listed, with the problem as a note, and does not change the
  // exit code.
  return kExitOk;
}

}  // namespace

const ToolCommand& listCommand() {
  static const ToolCommand command{
      "list",
      "list the packages installed in a directory tree",
      "--root DIR",
      "Lists the packages of the package database of the tree DIR (DIR/flash/var/pdb/),\n"
      "as an installation or lpk install left it: name, version, state (enabled or\n"
      "disabled), the number of installed files and their bytes, and whether the\n"
      "package is a bundle, belongs to one or keeps its package file.\n",
      {{"root", 0, OptionKind::Value, "DIR", "the tree (holding flash/)"}},
      nullptr,
      runList};
  return command;
}

}  // namespace qv
