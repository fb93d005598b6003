/*
 * Weighs a package about to be installed against the database in a fixed order: same name,
 * architecture, dependencies, conflicts. A finding is recorded whether or not the caller accepts
 * it, and the order of the steps decides which refusal gets the single message. Dependencies go
 * through collectProviders and conflicts through findConflicting, which test the disabled flag as
 * it stands now; staysActive and providerStatus look ahead to the pending actions instead.
 */
#include "pkg/install_check.h"

#include "pkg/engine_output.h"

namespace qv {

namespace {

bool belongsToBundle(const InstalledPackage& package) {
  return !package.bundle.name.empty();
}

}  // namespace

bool staysActive(const InstalledPackage& package) {
  // A pending Enable wins over the disabled flag; an enabled package with any other pending
  // action, such as Uninstall, does not count.
  return package.pendingAction == PendingAction::Enable ||
         (!package.disabled && package.pendingAction == PendingAction::None);
}

InstallFindings checkInstallable(PackageDatabase& database, const Package& package, bool inBundle,
                                 InstallFindings accepted) {
  InstallFindings findings;
  bool messagePrinted = false;
  if (const InstalledPackage* installed = database.find(package.name)) {
    int order = compareVersions(package, *installed, false);
    if (order < 0) {
      findings.add(InstallFinding::Downgrade);
      if (!accepted.has(InstallFinding::Downgrade)) {
        reportWarning(database, "omitting package %s: newer package %s is already installed",
                      fullName(package).c_str(), fullName(*installed).c_str());
        messagePrinted = true;
      }
    } else if (order > 0) {
      // Upgrade and Rebundled are recorded silently even when not accepted, so a later step can
      // still use the message.
      findings.add(InstallFinding::Upgrade);
    } else if (inBundle != belongsToBundle(*installed)) {
      // Only membership is compared, not which bundle: the same version moving from one bundle to
      // another is AlreadyInstalled.
      findings.add(InstallFinding::Rebundled);
    } else {
      // The same package again is omitted, as the warning says. Members of
      // a bundle accept it: a new version of their bundle installs them again.
      findings.add(InstallFinding::AlreadyInstalled);
      if (!accepted.has(InstallFinding::AlreadyInstalled)) {
        reportWarning(database, "omitting package %s: it is already installed",
                      fullName(package).c_str());
        messagePrinted = true;
      }
    }
  }
  // A package that names no architecture fits every database.
  if (!package.architecture.empty() && package.architecture != database.architecture) {
    findings.add(InstallFinding::Unusable);
    if (!messagePrinted && !accepted.has(InstallFinding::Unusable)) {
      reportError(database, "can not install %s: it is not made for %s, but for %s",
                  fullName(package).c_str(), database.architecture.c_str(),
                  package.architecture.c_str());
      messagePrinted = true;
    }
  }
  for (const PackageRef& dependency : package.deps) {
    if (!collectProviders(database, dependency, false).empty()) continue;
    findings.add(InstallFinding::Unusable);
    if (!messagePrinted && !accepted.has(InstallFinding::Unusable)) {
      reportError(database, "can not install %s: %s is not installed, but is required",
                  fullName(package).c_str(), refText(dependency).c_str());
      messagePrinted = true;
    }
    // One unmet dependency settles the finding, so further missing ones are not named.
    break;
  }
  if (const InstalledPackage* conflicting = findConflicting(database, package)) {
    findings.add(InstallFinding::Conflict);
    if (!messagePrinted && !accepted.has(InstallFinding::Conflict))
      reportError(database, "can not install %s: it conflicts with %s", fullName(package).c_str(),
                  fullName(*conflicting).c_str());
  }
  return findings;
}

std::vector<InstalledPackage*> collectProviders(const PackageDatabase& database,
                                                const PackageRef& dependency,
                                                bool includeDisabled) {
  // The pointers are borrowed from the database's owning entries: they survive growth of the list
  // but not the erasing of their record, as forget does.
  std::vector<InstalledPackage*> providers;
  for (const auto& package : database.packages) {
    if (isPlaceholder(*package)) continue;
    if (package->disabled && !includeDisabled) continue;
    if (satisfies(*package, dependency) || providesOverlap(*package, dependency))
      providers.push_back(package.get());
  }
  return providers;
}

ProviderStatus providerStatus(const std::vector<InstalledPackage*>& providers) {
  bool someDisabled = false;
  // An active provider decides at once, wherever it stands: a disabled one followed by an enabled
  // one with nothing pending gives Active. An empty list gives Gone.
  for (const InstalledPackage* p : providers) {
    if (staysActive(*p)) return ProviderStatus::Active;
    if (p->disabled || p->pendingAction == PendingAction::Disable) someDisabled = true;
  }
  return someDisabled ? ProviderStatus::OnlyDisabled : ProviderStatus::Gone;
}

InstalledPackage* findConflicting(const PackageDatabase& database, const Package& package) {
  // Placeholders are not skipped here, unlike in collectProviders: the records installBundle adds
  // for optional members work through their conflicts.
  for (const auto& installed : database.packages)
    if (!installed->disabled && conflictsWith(*installed, package)) return installed.get();
  return nullptr;
}

}  // namespace qv
