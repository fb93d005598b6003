/*
 * Reads the package database of an installed tree into TreePackage records and collects what
 * package files say the installed files should hold. readTreePackages prefers an entry's kept
 * package file for name and version and falls back on its text files; an entry it cannot fully
 * read is still returned, with the reason in problem. Contents are keyed by path in the package
 * while entries hold installed paths, and packagePathOf and installedPathOf convert between the
 * two.
 */
#include "installed_tree.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

#include "base/io.h"
#include "package_examination.h"
#include "pkgfile/package_public_key.h"

namespace qv {

namespace {

bool exists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling link counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

// The kept package file of an entry; a link to "/flash/bootimage" means the
// tree's own flash/bootimage.
std::string keptImagePath(const std::string& root, const std::string& entryDir) {
  std::string path = entryDir + "image";
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return "";
  if (!S_ISLNK(st.st_mode)) return S_ISREG(st.st_mode) ? path : "";
  char target[4096];
  // readlink adds no terminating null, so the string below is built from the returned length.
  ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
  if (n <= 0) return "";
  std::string link(target, static_cast<size_t>(n));
  // An absolute target is taken below the tree: with root "/mnt", "/flash/bootimage" becomes
  // "/mnt/flash/bootimage" and not the running machine's file. A relative target starts at the
  // entry's directory.
  return link[0] == '/' ? root + link : entryDir + link;
}

std::string stripLeadingSlashes(std::string path) {
  size_t start = path.find_first_not_of('/');
  return start == std::string::npos ? "" : path.substr(start);
}

}  // namespace

std::string treeRelative(const std::string& recorded) {
  // Doubled slashes are folded first, then leading "/" and "./" are removed in any mix:
  // ".//./flash//bin/x" becomes "././flash/bin/x", then "flash/bin/x". A ".." is kept as it is.
  std::string path;
  for (char c : recorded)
    if (!(c == '/' && !path.empty() && path.back() == '/')) path += c;
  for (;;) {
    if (path.rfind("/", 0) == 0)
      path.erase(0, 1);
    else if (path.rfind("./", 0) == 0)
      path.erase(0, 2);
    else
      break;
  }
  return path;
}

std::string packagePathOf(const std::string& installedPath, const TreePackage& package) {
  std::string path = treeRelative(installedPath);
  if (path.rfind("flash/", 0) != 0) return path;  // a direct install: below the tree itself
  path.erase(0, 6);
  const std::string disabledDir = "x/" + package.name + "/";
  // For a disabled package "foo", "x/foo/bin/a" becomes "bin/a". For an enabled one the prefix
  // stays, since it is then part of the package's own path.
  if (package.disabled && path.rfind(disabledDir, 0) == 0) path.erase(0, disabledDir.size());
  return path;
}

std::string installedPathOf(const std::string& packagePath, const TreePackage& package) {
  return treeRelative("flash/" + (package.disabled ? "x/" + package.name + "/" : std::string()) +
                      stripLeadingSlashes(packagePath));
}

bool addPackageContents(const std::string& file, ContentsByName& contents, std::string& error) {
  Inspection in = inspectPackageFile(file, packagePublicKey().data(), true);
  if (!in.isPackageFile) {
    error = file + ": " + in.fileFault;
    return false;
  }
  for (const InspectedPackage& p : in.packages) {
    // contents and files are matched by index, so a package whose counts differ is left out; its
    // digests could land on the wrong paths.
    if (!p.record || p.contents.size() != p.files.size()) continue;
    PackageContents c;
    c.version = p.record->version;
    c.source = file;
    for (size_t i = 0; i < p.files.size(); ++i)
      if (p.contents[i].installed)
        c.files[stripLeadingSlashes(p.files[i].path)] = {p.files[i].size, p.contents[i].digest};
    // emplace keeps an existing element: when two files hold a package of the same name, the one
    // added first counts.
    contents.emplace(p.record->name, std::move(c));
  }
  return true;
}

bool readTreePackages(const std::string& root, std::vector<TreePackage>& packages, std::string& error) {
  const std::string database = root + "/flash/var/pdb";
  DIR* dir = ::opendir(database.c_str());
  if (!dir) {
    error = database + ": " + std::strerror(errno);
    return false;
  }
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(dir))
    if (e->d_name[0] != '.') names.push_back(e->d_name);
  ::closedir(dir);
  // readdir gives no particular order; sorting makes the result repeatable.
  std::sort(names.begin(), names.end());

  for (const std::string& name : names) {
    TreePackage p;
    // The directory name serves as the package name until a kept package file supplies the real
    // one.
    p.entry = p.name = name;
    const std::string entryDir = database + "/" + name + "/";
    p.disabled = exists(entryDir + "disabled");
    std::string text;
    if (const std::string image = keptImagePath(root, entryDir); !image.empty()) {
      p.imagePath = image;
      Inspection in = inspectPackageFile(image, packagePublicKey().data(), true);
      if (in.bundle) {
        p.keptImage = p.isBundle = true;
        p.name = in.bundle->name;
        p.version = in.bundle->version;
        p.versionKnown = true;
      } else if (in.packages.size() == 1 && in.packages[0].record) {
        const InspectedPackage& kept = in.packages[0];
        p.keptImage = true;
        // Must be set before the loop below, as must disabled: installedPathOf builds a disabled
        // package's paths from both.
        p.name = kept.record->name;
        p.version = kept.record->version;
        p.versionKnown = true;
        for (size_t i = 0; i < kept.files.size() && i < kept.contents.size(); ++i)
          if (kept.contents[i].installed) p.files.push_back(installedPathOf(kept.files[i].path, p));
      } else {
        p.problem = "its kept package file cannot be read";
      }
    }
    if (!p.versionKnown) {
      std::istringstream words(readWholeFile(entryDir + "version", text) ? text : std::string());
      unsigned long long version = 0, buildTime = 0;
      // Both numbers must be present, though only the version is used. A version such as
      // 4294967296 is refused, as it does not fit in 32 bits.
      if (words >> version >> buildTime && version <= UINT32_MAX) {
        p.version = static_cast<PackageVersion>(version);
        p.versionKnown = true;
      } else if (p.problem.empty()) {
        p.problem = "no readable version file (the next install removes the entry)";
      }
    }
    if (readWholeFile(entryDir + "bundle", text)) {
      std::istringstream words(text);
      words >> p.bundle;
    }
    if (readWholeFile(entryDir + "files", text)) {
      p.filesListed = true;
      // The entry's own list replaces paths taken from the kept file. Without a list those paths
      // stay.
      p.files.clear();
      std::istringstream lines(text);
      std::string line;
      while (std::getline(lines, line))
        if (!line.empty()) p.files.push_back(treeRelative(line));
    } else if (!p.keptImage) {
      p.isBundle = true;  // an entry without a file list is a bundle's
    }
    packages.push_back(std::move(p));
  }
  return true;
}

}  // namespace qv
