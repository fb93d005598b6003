#pragma once
// The entry into the package engine, run once per install job: a package or
// bundle file read from standard input is installed under "/flash" with a
// copy of the stream kept as "/flash/image" (image mode), or into the running
// system relative to "/" without any install check (direct mode). One plan
// per call, committed when the install succeeded. installFromStandardInput
// itself is declared in pkg/engine_entry.h.
#include <string>

#include "pkg/engine_entry.h"
#include "pkg/file_plan.h"
#include "pkg/install_check.h"
#include "pkg/package_database.h"
#include "pkg/package_installation.h"
#include "pkgfile/byte_stream.h"
#include "pkgfile/package_file_reader.h"

namespace qv {

// Set once an image-mode call has opened the database; later calls in the
// same process do not open it again.
extern bool databaseOpened;

// Results of installStream and installBundle.
enum StreamResult : int {
  kStreamInstalled = 0,
  kStreamNotInstalled = 1,  // unreadable, omitted or failed
  kBundleRejected = 2,      // by its own install check
  kBundleEmpty = 3,         // no member installed
  // Omitted: the same version of the package or bundle is installed. Nothing
  // is committed, and the install job counts it as a success.
  kStreamAlreadyInstalled = 4,
};

constexpr char kImageFile[] = "/flash/image";
constexpr char kBootImageFile[] = "/flash/bootimage";

// Installs the package or bundle file read from input; every byte read is
// also written to copyTarget (may be null). imageDirectory is set to the
// entry directory of a package or bundle that keeps its package file, and
// bootImage tells that the stream is to become the boot image. installed,
// when given, receives the exact reference of the stand-alone package or
// bundle installed. copyNeeded, when given, is told once the header of the
// package or bundle has been read whether the copy can be kept at all.
int installStream(PackageDatabase& database, FilePlan& plan, ByteSource& input,
                  InstallFindings accepted, const PreviousPackages& previousPackages,
                  ByteSink* copyTarget, std::string& imageDirectory, bool& bootImage,
                  PackageRef* installed = nullptr, const CopyNeed* copyNeeded = nullptr);

// Installs the bundle whose header part the reader stands at, and its members.
int installBundle(PackageDatabase& database, FilePlan& plan, PackageFileReader& reader,
                  InstallFindings accepted, const PreviousPackages& previousPackages,
                  std::string& imageDirectory, bool& bootImage, PackageRef* installed = nullptr,
                  const CopyNeed* copyNeeded = nullptr);

}  // namespace qv
