#pragma once
// Installing one package read from a package file: the install check and the
// user's previous choice decide whether it is installed, installed disabled
// or omitted; an installed package of the same name is replaced; the files
// are unpacked and the signature checked; the database entry is written and
// the pending-action planning settles the consequences. Everything is staged
// in the install's plan and takes effect only when the plan is committed.
#include <functional>
#include <string>

#include "pkg/previous_packages.h"
#include "pkg/file_plan.h"
#include "pkg/install_check.h"
#include "pkg/package_database.h"
#include "pkgfile/package_file_reader.h"

namespace qv {

struct PackageInstall {
  // The package now installed; for an omitted bundle member the installed
  // package of its name. Null when nothing is installed under that name.
  InstalledPackage* package = nullptr;
  // The package's contents, signature or entry failed (or, for a bundle
  // member, its header could not be read): the bundle install ends.
  bool failed = false;
  // A stand-alone package omitted because the same version is installed.
  bool alreadyInstalled = false;
};

// Told whether the copy of a package stream can be kept (as the stored image
// or the boot image), once the header has shown it.
using CopyNeed = std::function<void(bool needed)>;

// Installs the package whose header part the reader stands at; afterwards
// the reader stands after its signature part (at the next member of a
// bundle). accepted: the caller's accepted findings. bundle: the exact
// reference of the bundle being installed, null for a stand-alone package.
// imageDirectory, bootImage: null when the caller does not ask for them.
// copyNeeded (may be null) is told right after the header has been read.
PackageInstall installPackage(PackageDatabase& database, FilePlan& plan, PackageFileReader& reader,
                              InstallFindings accepted, const PreviousPackages& previousPackages,
                              const PackageRef* bundle, std::string* imageDirectory,
                              bool* bootImage, const CopyNeed* copyNeeded = nullptr);

// Stages the package's contents from the reader, which stands after its
// header parts: the files (not unpacked when the package file becomes the
// boot image), the signature check, the database entry and the upgrade
// marker. relative: install below the working directory (the running
// system) instead of "/flash". False after a failure it has reported.
bool installContents(InstalledPackage& package, FilePlan& plan, PackageFileReader& reader,
                     bool relative);

// The notice "installed NAME" (with "(disabled) " in front of a disabled
// package's name), printed once the package is sure to be committed.
void reportInstalled(const InstalledPackage& package);

// The environment variable "bootimage" is set: a package that can serve as
// the boot image is kept as "/flash/bootimage" instead of being unpacked.
bool bootImageRequested();

}  // namespace qv
