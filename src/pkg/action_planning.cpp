#include "pkg/action_planning.h"

#include <algorithm>

#include "pkg/install_check.h"
#include "pkg/package_selection.h"

namespace qv {

namespace {

// Keeps needs and providers. A package whose needs are being kept further up
// is not entered again: database entries may name each other as their
// bundles, and such a ring would otherwise never end.
class NeedKeeper {
 public:
  explicit NeedKeeper(PackageDatabase& database) : database_(database) {}

  void needs(InstalledPackage& package) {
    if (std::find(inProgress_.begin(), inProgress_.end(), &package) != inProgress_.end()) return;
    inProgress_.push_back(&package);
    if (!package.bundle.name.empty())
      if (InstalledPackage* bundle = database_.find(package.bundle.name)) provider(*bundle);
    for (const PackageRef& dependency : package.deps) {
      std::vector<InstalledPackage*> providers = collectProviders(database_, dependency, true);
      if (providerStatus(providers) == ProviderStatus::Active) continue;
      if (providers.empty()) break;
      std::vector<Package*> ordered(providers.begin(), providers.end());
      selectAndOrder(database_, ordered, false);
      provider(*static_cast<InstalledPackage*>(ordered.back()));
    }
    inProgress_.pop_back();
  }

  void provider(InstalledPackage& q) {
    if (q.pendingAction == PendingAction::Uninstall || q.pendingAction == PendingAction::Disable) {
      q.pendingAction = PendingAction::None;
      needs(q);
    } else if (q.disabled) {
      q.pendingAction = PendingAction::Enable;
      needs(q);
    }
  }

 private:
  PackageDatabase& database_;
  std::vector<const InstalledPackage*> inProgress_;
};

bool staysInstalledDisabled(const InstalledPackage& p) {
  if (p.disabled)
    return p.pendingAction == PendingAction::None || p.pendingAction == PendingAction::Disable;
  return p.pendingAction == PendingAction::Disable;
}

void bundlesToMembers(PackageDatabase& database) {
  for (const auto& member : database.packages) {
    if (member->bundle.name.empty()) continue;
    const InstalledPackage* bundle = database.find(member->bundle.name);
    if (!bundle) continue;
    switch (bundle->pendingAction) {
      case PendingAction::Disable:
        if (member->pendingAction != PendingAction::Uninstall)
          member->pendingAction = PendingAction::Disable;
        break;
      case PendingAction::Uninstall:
        member->pendingAction = PendingAction::Uninstall;
        break;
      case PendingAction::Enable:
        if (member->disabled) member->pendingAction = PendingAction::Enable;
        break;
      case PendingAction::None:
        break;
    }
  }
}

// One change for a package whose dependency lost its providers, or none.
bool cascadeOnce(PackageDatabase& database) {
  for (const auto& package : database.packages) {
    for (const PackageRef& dependency : package->deps) {
      ProviderStatus status = providerStatus(collectProviders(database, dependency, true));
      PendingAction& action = package->pendingAction;
      if (status == ProviderStatus::Gone && action != PendingAction::Uninstall) {
        action = PendingAction::Uninstall;
        return true;
      }
      if (status == ProviderStatus::OnlyDisabled && action != PendingAction::Uninstall &&
          action != PendingAction::Disable &&
          (!package->disabled || action == PendingAction::Enable)) {
        action = PendingAction::Disable;
        return true;
      }
    }
  }
  return false;
}

void bundlesFollowMembers(PackageDatabase& database) {
  for (const auto& bundle : database.packages) {
    if (!bundle->isBundle || bundle->pendingAction == PendingAction::Uninstall) continue;
    bool someActive = false;
    bool someDisabled = false;
    for (const auto& member : database.packages) {
      if (!sameName(member->bundle.name, bundle->name) || isPlaceholder(*member)) continue;
      someActive = someActive || staysActive(*member);
      someDisabled = someDisabled || staysInstalledDisabled(*member);
    }
    if (someActive) continue;
    if (!someDisabled || !bundle->disabled) {
      bundle->pendingAction = PendingAction::Uninstall;
    } else if (bundle->pendingAction == PendingAction::Enable) {
      bundle->pendingAction = PendingAction::None;
    }
  }
}

}  // namespace

void keepNeeds(PackageDatabase& database, InstalledPackage& package) {
  NeedKeeper(database).needs(package);
}

void keepProvider(PackageDatabase& database, InstalledPackage& provider) {
  NeedKeeper(database).provider(provider);
}

void settleConflicts(PackageDatabase& database, InstalledPackage& package) {
  for (const auto& other : database.packages) {
    InstalledPackage& q = *other;
    if (&q == &package || !staysActive(q)) continue;
    if (conflictsWith(package, q)) {
      if (q.pendingAction == PendingAction::None) q.pendingAction = PendingAction::Disable;
      continue;
    }
    if (package.pendingAction == PendingAction::Enable && conflictsWith(q, package)) {
      if (q.pendingAction == PendingAction::None) {
        q.pendingAction = PendingAction::Disable;
      } else if (q.pendingAction == PendingAction::Enable) {
        package.pendingAction = PendingAction::None;
        return;
      }
    }
  }
}

bool planPendingActions(PackageDatabase& database, std::vector<InstalledPackage*>& removals,
                        std::vector<InstalledPackage*>& enables) {
  removals.clear();
  enables.clear();
  bundlesToMembers(database);
  for (const auto& package : database.packages)
    if (staysActive(*package)) keepNeeds(database, *package);
  for (const auto& package : database.packages)
    if (staysActive(*package)) settleConflicts(database, *package);
  while (cascadeOnce(database)) {
  }
  bundlesFollowMembers(database);

  bool anyActive = false;
  for (const auto& package : database.packages) anyActive = anyActive || staysActive(*package);
  if (!database.packages.empty() && !anyActive) {
    for (const auto& package : database.packages) package->pendingAction = PendingAction::None;
    return false;
  }
  for (auto it = database.packages.rbegin(); it != database.packages.rend(); ++it) {
    PendingAction action = (*it)->pendingAction;
    if (action == PendingAction::Uninstall || action == PendingAction::Disable)
      removals.push_back(it->get());
  }
  std::vector<Package*> toEnable;
  for (const auto& package : database.packages)
    if (package->pendingAction == PendingAction::Enable) toEnable.push_back(package.get());
  selectAndOrder(database, toEnable, false);
  for (Package* p : toEnable) enables.push_back(static_cast<InstalledPackage*>(p));
  return true;
}

bool applyPendingActions(PackageDatabase& database, FilePlan& plan) {
  std::vector<InstalledPackage*> removals, enables;
  if (!planPendingActions(database, removals, enables)) return false;
  for (InstalledPackage* package : removals) {
    if (package->pendingAction == PendingAction::Disable) {
      markDisabled(*package, plan);
      continue;
    }
    removePackage(*package, plan);
    auto& packages = database.packages;
    packages.erase(std::find_if(packages.begin(), packages.end(),
                                [&](const auto& p) { return p.get() == package; }));
  }
  for (InstalledPackage* package : enables) markEnabled(*package, plan);
  return !removals.empty() || !enables.empty();
}

}  // namespace qv
