#pragma once
// What a directory tree holds as an installation left it: the entries of
// its package database under flash/var/pdb/, read from their text files or
// from the package file an entry keeps, and what each package's files
// should hold, from that kept file or from package files given by the user.
#include <map>
#include <string>
#include <vector>

#include "pkg/package_version.h"
#include "pkgfile/sha1.h"

namespace qv {

struct TreePackage {
  std::string entry;  // the entry's directory name
  std::string name;
  PackageVersion version = 0;
  bool versionKnown = false;
  bool disabled = false;
  bool isBundle = false;
  std::string bundle;        // the bundle the package belongs to; empty when none
  bool keptImage = false;    // the entry holds the package file ("image")
  std::string imagePath;     // that file
  bool filesListed = false;  // the files come from the entry's list, not its image
  // Installed paths relative to the tree, as the entry records them.
  std::vector<std::string> files;
  std::string problem;  // what of the entry could not be read; empty when all
};

// What a package's files should hold, by their path in the package.
struct ExpectedFile {
  uint32_t size = 0;
  Sha1::Digest digest{};
};
struct PackageContents {
  PackageVersion version = 0;
  std::string source;  // the package file it comes from
  std::map<std::string, ExpectedFile> files;
};
// By package name.
using ContentsByName = std::map<std::string, PackageContents>;

// The entries of root/flash/var/pdb/ in name order. False with a reason
// when the directory cannot be read.
bool readTreePackages(const std::string& root, std::vector<TreePackage>& packages, std::string& error);

// Adds the contents of every package in a package or bundle file; false
// with a reason when the file is not a readable package file.
bool addPackageContents(const std::string& file, ContentsByName& contents, std::string& error);

// The path in the package of an installed path as an entry records it
// ("flash/bin/x", "flash/x/NAME/bin/x" of a disabled package, "./bin/x" of
// a direct install): "bin/x".
std::string packagePathOf(const std::string& installedPath, const TreePackage& package);
// The installed path, relative to the tree, of a path in the package.
std::string installedPathOf(const std::string& packagePath, const TreePackage& package);
// An installed path as recorded, made relative to the tree: no leading
// "/" or "./", no doubled "/".
std::string treeRelative(const std::string& recorded);

}  // namespace qv
