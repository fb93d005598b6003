#include "pkg/package_installation.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "pkg/action_planning.h"
#include "pkg/engine_output.h"
#include "pkg/package_contents.h"
#include "pkg/package_header_parser.h"

namespace qv {

namespace {

constexpr size_t kSkipPiece = 4096;
constexpr uint64_t kUpgradedMarkerSize = 1;
const char kUpgradedMarker[] = "/flash/UPGRADED";

// Takes the kept-image part's bytes (they still reach the copy target),
// showing progress before each piece.
bool skipKeptImage(const InstalledPackage& package, PackageFileReader& reader) {
  uint8_t piece[kSkipPiece];
  while (reader.remaining() > 0) {
    showInstalling(package, reader);
    size_t n = std::min<size_t>(reader.remaining(), sizeof piece);
    if (reader.read(piece, n) != n) return false;
  }
  return true;
}

// Moves an omitted member's reader on to the next member's header.
void skipToNextMember(PackageFileReader& reader) {
  while (reader.partType() != kPartHeader && reader.nextPart() != -1) {
  }
}

}  // namespace

bool bootImageRequested() {
  return std::getenv("bootimage") != nullptr;
}

bool installContents(InstalledPackage& package, FilePlan& plan, PackageFileReader& reader,
                     bool relative) {
  showInstalling(package, reader);
  bool ordinary = !reader.isSecondKind();
  if (ordinary && !checkEntryDirectory(package, plan, relative)) return false;
  if (reader.partType() == kPartKeptImage) {
    // A read that falls short leaves the reader failed; the signature check
    // below then reports the package as broken.
    skipKeptImage(package, reader);
    reader.nextPart();
  }
  if (reader.partType() == kPartFiles) {
    bool keptAsBootImage = !relative && bootImageRequested() && (package.flags & kFlagBootImage);
    if (!keptAsBootImage && !unpackFiles(package, plan, reader, relative)) return false;
    reader.nextPart();
  }
  if (reader.partType() != kPartSignature || !reader.verifySignature()) {
    reportBrokenPackage(package);
    return false;
  }
  reader.nextPart();
  if (ordinary && !writeEntry(package, plan, relative)) return false;
  if (!relative && (package.flags & kFlagBootImage))
    plan.stageFile(kUpgradedMarker, kUpgradedMarkerSize, 0).close();
  return true;
}

void reportInstalled(const InstalledPackage& package) {
  PackageDatabase& database = PackageDatabase::instance();
  setStatusLine(database, "");
  reportNotice(database, "installed %s%s", package.disabled ? "(disabled) " : "",
               fullName(package).c_str());
}

PackageInstall installPackage(PackageDatabase& database, FilePlan& plan, PackageFileReader& reader,
                              InstallFindings accepted, const PreviousPackages& previousPackages,
                              const PackageRef* bundle, std::string* imageDirectory,
                              bool* bootImage, const CopyNeed* copyNeeded) {
  PackageInstall outcome;
  auto package = std::make_unique<InstalledPackage>();
  // The name becomes a directory of the database: one that is not a plain
  // name makes the header unreadable.
  if (!parsePackageHeader(reader, *package) || !isPlainName(package->name)) {
    if (bundle) {
      // The members after it cannot be found any more.
      package->bundle = *bundle;
      reportBrokenPackage(*package);
      outcome.failed = true;
    }
    return outcome;
  }
  bool ordinary = !reader.isSecondKind();
  // A file of the second kind has no entry of its own, so its copy must not
  // take the place of the stored image of a package of its name.
  if (package->imageMark && imageDirectory && ordinary)
    *imageDirectory = databaseDir(*package, false);
  // The copy is kept as the stored image (above) or as the boot image (at
  // the end), and only then.
  if (copyNeeded)
    (*copyNeeded)((package->imageMark && imageDirectory && ordinary) ||
                  (bootImage && (package->flags & kFlagBootImage) && bootImageRequested()));

  InstallFindings checkAccepted =
      bundle ? InstallFindings::all() : accepted.with({InstallFinding::Conflict});
  InstallFindings findings = checkInstallable(database, *package, bundle != nullptr, checkAccepted);

  auto previous = previousPackages.find(package->name);
  if (previous != previousPackages.end()) {
    package->disabled = previous->second;
    package->userForced = true;
  } else {
    package->disabled = false;
  }
  if (findings.has(InstallFinding::Conflict)) {
    findings.remove(InstallFinding::Conflict);
    package->disabled = true;
  }
  const InstallFindings refused = findings.without(accepted.with({InstallFinding::Rebundled}));
  if (!refused.empty()) {
    if (bundle) {
      skipToNextMember(reader);
      outcome.package = database.find(package->name);
    } else {
      outcome.alreadyInstalled = refused.has(InstallFinding::AlreadyInstalled);
    }
    return outcome;
  }
  if (bundle) package->bundle = *bundle;
  if (ordinary) replaceInstalled(database, plan, package->name);
  if (!installContents(*package, plan, reader, false)) {
    outcome.failed = true;
    return outcome;
  }
  InstalledPackage* installed = package.get();
  if (bootImage) *bootImage = (installed->flags & kFlagBootImage) && bootImageRequested();
  database.packages.push_back(std::move(package));
  applyPendingActions(database, plan);
  // The planning may have uninstalled the package again: then nothing is
  // committed, and nothing may say it was installed.
  auto& packages = database.packages;
  bool stillThere = std::any_of(packages.begin(), packages.end(),
                                [&](const auto& p) { return p.get() == installed; });
  outcome.package = stillThere ? installed : nullptr;
  if (stillThere && !bundle) reportInstalled(*installed);
  return outcome;
}

}  // namespace qv
