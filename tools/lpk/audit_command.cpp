/*
 * Compares a directory tree with its package database in two directions. First it goes from the
 * database to the disk: the files a package lists are looked up, and measured and hashed when a
 * package file is there to compare with. Then it goes from the disk to the database, walking
 * flash/ for files that no package listed. The first pass collects the owned paths that the second
 * needs, so it must be complete before the walk starts. Both passes print findings as they meet
 * them and add to one set of counters, which decides the exit code.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "base/eintr.h"
#include "base/io.h"
#include "base/unique_fd.h"
#include "commands.h"
#include "installed_tree.h"
#include "package_examination.h"
#include "pkgfile/sha1.h"

namespace qv {

namespace {

struct Findings {
  // files counts listed files, once for each package that lists them; the other three count
  // findings. A listed file adds at most one finding, since its checks stop at the first that
  // fails.
  size_t files = 0, changed = 0, missing = 0, unowned = 0;
};

// The path is made printable here but detail is printed as given, so callers pass package names
// through printableText first.
void report(const char* what, const std::string& path, const std::string& detail) {
  std::printf("%-8s %s%s\n", what, printableText(path).c_str(), detail.empty() ? "" : ("  (" + detail + ")").c_str());
}

bool fileDigest(const std::string& path, Sha1::Digest& digest) {
  // O_NOFOLLOW makes the open fail if the last component is a symbolic link, so a link put there
  // after the caller's lstat is not hashed in the file's place.
  UniqueFd fd(retryOnEintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW); }));
  if (!fd) return false;
  Sha1 sha;
  uint8_t chunk[65536];
  for (;;) {
    ssize_t n = retryOnEintr([&] { return ::read(fd.get(), chunk, sizeof chunk); });
    if (n < 0) return false;
    if (n == 0) break;
    sha.update(chunk, static_cast<size_t>(n));
  }
  // Set only after the whole file was read; on false the caller's digest is unchanged.
  digest = sha.finish();
  return true;
}

// Places of the data partition that hold no package's files: the database,
// the configuration store, the engine's own files and the installation's
// configuration scripts.
bool notAudited(const std::string& path, bool topLevel, const std::string& name) {
  // Whole paths are compared, so flash/rw matches but flash/rw2 does not. What lies below a match
  // is skipped too, because the walk does not enter it.
  for (const char* place : {"flash/var/pdb", "flash/rw", "flash/lume"})
    if (path == place) return true;
  if (name == "lost+found") return true;
  if (!topLevel) return false;
  if (name == "image" || name == "bootimage" || name == "UPGRADED") return true;
  // The name must be longer than the ending: site.scr is left out of the audit, a file named just
  // .scr is not.
  return name.size() > 4 && name.compare(name.size() - 4, 4, ".scr") == 0;
}

// Walks depth first. root is used only to reach the disk; relative, such as flash/var, is what
// gets compared, so owned must hold paths in that same form. Directories are entered but not
// themselves reported.
void findUnowned(const std::string& root, const std::string& relative, const std::set<std::string>& owned,
                 Findings& findings) {
  DIR* dir = ::opendir((root + "/" + relative).c_str());
  if (!dir) return;
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(dir))
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
  ::closedir(dir);
  // readdir gives no fixed order; sorting makes two runs over the same tree print alike. The
  // directory is already closed here, so the recursion does not hold one open per level.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = relative + "/" + name;
    if (notAudited(path, relative == "flash", name)) continue;
    struct stat st;
    // lstat does not follow links: a symbolic link to a directory counts as a file, and the walk
    // can neither loop nor leave the tree through it.
    if (::lstat((root + "/" + path).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      findUnowned(root, path, owned, findings);
    } else if (!owned.count(path)) {
      report("unowned", path, "");
      ++findings.unowned;
    }
  }
}

// Checks go from cheap to costly: presence, file type, size, then contents. The last two need a
// package file to compare with; when expected is null the first two still run.
void auditPackage(const ToolRun& run, const std::string& root, const TreePackage& p,
                  const ContentsByName& contents, Findings& findings) {
  const std::string label = printableText(p.name) + (p.versionKnown ? "-" + formatVersion(p.version) : "");
  auto it = contents.find(p.name);
  const PackageContents* expected = it == contents.end() ? nullptr : &it->second;
  // Another version's sizes and digests would report ordinary differences between versions as
  // changes, so they are dropped. If the tree's version is not known, a match by name is enough.
  if (expected && p.versionKnown && expected->version != p.version) {
    run.warn(label + ": " + expected->source + " holds version " + formatVersion(expected->version) +
             ": sizes and contents not compared");
    expected = nullptr;
  } else if (!expected && !p.files.empty()) {
    run.warn(label + ": no package file to compare sizes and contents with (give it as an argument)");
  }
  for (const std::string& f : p.files) {
    ++findings.files;
    const std::string full = root + "/" + f;
    struct stat st;
    if (::lstat(full.c_str(), &st) != 0) {
      report("missing", f, label);
      ++findings.missing;
      continue;
    }
    if (!S_ISREG(st.st_mode)) {
      report("changed", f, label + ": not a regular file");
      ++findings.changed;
      continue;
    }
    if (!expected) continue;
    // The database lists paths as they are in the tree, while the contents are keyed by the
    // package's own paths, so f is converted before the lookup.
    auto e = expected->files.find(packagePathOf(f, p));
    if (e == expected->files.end()) continue;
    // A different size already proves a change and saves reading the file: 1200 bytes against the
    // package's 1100 is reported without hashing.
    if (static_cast<uint64_t>(st.st_size) != e->second.size) {
      report("changed", f,
             label + ": " + std::to_string(st.st_size) + " bytes, the package's " + std::to_string(e->second.size));
      ++findings.changed;
      continue;
    }
    Sha1::Digest digest;
    if (!fileDigest(full, digest) || digest != e->second.digest) {
      report("changed", f, label + ": contents differ from the package's");
      ++findings.changed;
    }
  }
}

int runAudit(const ToolRun& run, const ParsedArguments& a) {
  if (!a.has("root")) return run.usage("missing --root DIR");
  const std::string& root = a.value("root");
  std::vector<TreePackage> packages;
  std::string error;
  if (!readTreePackages(root, packages, error)) return run.fail(error);
  // What a package kept is what was installed; files given fill in the rest.
  ContentsByName contents;
  for (const TreePackage& p : packages)
    if (p.keptImage && !addPackageContents(p.imagePath, contents, error)) run.warn(error);
  // A file named on the command line that cannot be used ends the run, while a kept one above
  // gives only a warning and the audit goes on.
  for (const std::string& file : a.operands())
    if (!addPackageContents(file, contents, error)) return run.fail(error);

  Findings findings;
  std::set<std::string> owned;
  for (const TreePackage& p : packages) {
    if (!p.problem.empty()) run.warn(printableText(p.entry) + ": " + p.problem);
    // A bundle adds no owned paths and is not checked here, though it still counts in the number
    // of packages printed at the end.
    if (p.isBundle) continue;
    owned.insert(p.files.begin(), p.files.end());
    auditPackage(run, root, p, contents, findings);
  }
  // Must follow the loop: with owned half filled, files of the later packages would be reported as
  // unowned.
  findUnowned(root, "flash", owned, findings);
  std::printf("%s: %zu packages, %zu files: %zu changed, %zu missing, %zu unowned\n", root.c_str(),
              packages.size(), findings.files, findings.changed, findings.missing, findings.unowned);
  // Only the counted findings decide the exit code; a package skipped in the comparison of
  // contents adds nothing to them.
  return findings.changed + findings.missing + findings.unowned == 0 ? kExitOk : kExitFailure;
}

}  // namespace

// The table is a local static, built on the first call, so the reference stays valid until the
// program ends.
const ToolCommand& auditCommand() {
  static const ToolCommand command{
      "audit",
      "check the installed files of a directory tree against its packages",
      "--root DIR [PACKAGE.lpk...]",
      "Checks the files of the tree DIR against its package database: every file a\n"
      "package lists must be there (else \"missing\"), and be the package's own\n"
      "(else \"changed\": another size, other contents, not a regular file); every\n"
      "file under DIR/flash must belong to a package (else \"unowned\"), except in\n"
      "the database (var/pdb), the configuration store (rw, lume), lost+found, the\n"
      "engine's own files (image, bootimage, UPGRADED) and the configuration scripts\n"
      "(*.scr) at the top. Sizes and contents are compared with the package file\n"
      "an entry keeps, or else with a PACKAGE.lpk of the same name and version.\n"
      "One line per finding; exit 0 when nothing differs, 1 otherwise.\n",
      {{"root", 0, OptionKind::Value, "DIR", "the tree (holding flash/)"}},
      nullptr,
      runAudit};
  return command;
}

}  // namespace qv
