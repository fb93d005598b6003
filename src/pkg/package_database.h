#pragma once
// The installed-package database: one directory of small text files per
// package under "/flash/var/pdb/" (or the stored package file of a package
// that keeps it), held in memory by one object per install process. It is
// loaded once, changed in memory, and written back only through the install's
// FilePlan, so its files change when the plan is committed and not before.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/file_plan.h"
#include "pkg/package.h"

namespace qv {

class PackageDatabase {
 public:
  PackageDatabase() = default;
  PackageDatabase(const PackageDatabase&) = delete;
  PackageDatabase& operator=(const PackageDatabase&) = delete;

  // The process's database, created empty on first use.
  static PackageDatabase& instance();

  // The installed package of that name, or null.
  InstalledPackage* find(std::string_view name) const;

  std::string architecture;
  // In load and installation order.
  std::vector<std::unique_ptr<InstalledPackage>> packages;
  // The engine's console output (engine_output.h).
  std::string statusLine;
  bool quiet = false;
};

constexpr char kDatabaseDirectory[] = "/flash/var/pdb/";
constexpr char kStoredImagesDirectory[] = "/rw/pckg/.images/";
constexpr char kScheduleDirectory[] = "/ram/pdb/";

// Sets quiet and architecture and loads every installed package: stored
// package files first (in the entry directories, then in the images
// directory), then the text files of each entry. Warns "could not open repo"
// and loads nothing when the database directory cannot be read.
void openDatabase(PackageDatabase& database, bool quiet, const std::string& architecture);
// One record per readable stored package file (a bundle file adds its
// members, then itself) for the entries of the database directory; source
// is kStoredImagesDirectory or anything else for the entries' own "image".
// False when the database directory cannot be opened.
bool loadStoredImages(PackageDatabase& database, const std::string& source);
// Reads the entry's text files and state markers into the package; a missing
// or malformed list marks it for uninstalling.
void loadEntry(InstalledPackage& package);
// loadEntry on an entry directory (ending in "/") and schedule file of the
// caller's choosing.
void loadEntryAt(InstalledPackage& package, const std::string& entryDirectory,
                 const std::string& scheduleFile);
// Lines of name, minimum, maximum (and a signed weight): appended to list. A
// file that cannot be opened reads as empty; false when an entry is short or
// malformed (the entries before it stay).
bool readRefList(const std::string& path, std::vector<PackageRef>& list, bool withWeight);

// Stages the package's entry (text files in the relative or absolute form,
// state markers always absolute); false after a reported write failure.
bool writeEntry(const InstalledPackage& package, FilePlan& plan, bool relative);
bool writeRefList(FilePlan& plan, const std::string& path, const std::vector<PackageRef>& list,
                  bool withWeight);
bool writeFilesList(const InstalledPackage& package, FilePlan& plan, bool relative);
// checkEntryDirectory, then writeEntry, both absolute.
bool writeBundleEntry(const InstalledPackage& bundle, FilePlan& plan);
void markDisabled(InstalledPackage& package, FilePlan& plan);
void markEnabled(InstalledPackage& package, FilePlan& plan);
// Schedules the removal of the package's installed files, its entry and,
// when it holds the only link to it, "/flash/bootimage".
void removePackage(InstalledPackage& package, FilePlan& plan);
// Removes and destroys the installed package of that name; false when none.
bool replaceInstalled(PackageDatabase& database, FilePlan& plan, std::string_view name);
bool checkEntryDirectory(const InstalledPackage& package, FilePlan& plan, bool relative);

// Where removal finds the installed file of a recorded path, always below
// "/flash": a path recorded by an install into "/flash" ("/flash/bin/ls")
// stands as it is, one recorded relative to an installed system's root
// ("./bin/ls", read back as "/./bin/ls") is taken below "/flash". Empty
// for a path with a ".." component, one that names "/flash" itself, or one
// that passes through a symbolic link on its way.
std::string installedPathOf(std::string_view recorded);
// A name that is usable as one entry of the database directory: not empty,
// not beginning with "." (which opening the database passes over), no "/"
// and no zero byte.
bool isPlainName(std::string_view name);

}  // namespace qv
