#include "pkg/action_planning.h"

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "pkg/install_check.h"
#include "pkg/package_selection.h"
#include "pkg/planning_index.h"

namespace qv {

namespace {

// The planning of one set of installed packages: every lookup goes through
// the index, which gives what a walk over the database would, so that the
// planning stays the plain walk it is described as while it visits only the
// packages that can matter.
class Planner {
 public:
  explicit Planner(PackageDatabase& database) : database_(database), index_(database) {}

  // Keeps needs and providers. A package whose needs are being kept further
  // up is not entered again: database entries may name each other as their
  // bundles, and such a ring would otherwise never end.
  void keepNeeds(InstalledPackage& package) {
    if (std::find(inProgress_.begin(), inProgress_.end(), &package) != inProgress_.end()) return;
    inProgress_.push_back(&package);
    if (!package.bundle.name.empty())
      if (InstalledPackage* bundle = index_.find(package.bundle.name)) keepProvider(*bundle);
    const size_t position = index_.positionOf(package);
    const bool indexed = position < index_.size();
    for (size_t d = 0; d < package.deps.size(); ++d) {
      std::vector<InstalledPackage*> own;
      if (!indexed) own = index_.providers(package.deps[d], true);
      const std::vector<InstalledPackage*>& providers = indexed ? index_.providersOf(position, d) : own;
      if (providerStatus(providers) == ProviderStatus::Active) continue;
      if (providers.empty()) break;
      keepProvider(indexed ? bestProvider(position, d) : lastOf(providers));
    }
    inProgress_.pop_back();
  }

  void keepProvider(InstalledPackage& q) {
    if (q.pendingAction == PendingAction::Uninstall || q.pendingAction == PendingAction::Disable) {
      q.pendingAction = PendingAction::None;
      keepNeeds(q);
    } else if (q.disabled) {
      q.pendingAction = PendingAction::Enable;
      keepNeeds(q);
    }
  }

  void settleConflicts(InstalledPackage& package) {
    const size_t position = index_.positionOf(package);
    std::vector<InstalledPackage*> everyone;
    if (position == index_.size())
      for (const auto& p : database_.packages) everyone.push_back(p.get());
    for (InstalledPackage* other :
         position < index_.size() ? index_.conflictPartners(position) : everyone) {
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

  bool plan(std::vector<InstalledPackage*>& removals, std::vector<InstalledPackage*>& enables);

 private:
  // The provider selectAndOrder puts last, which depends only on the
  // packages themselves: chosen once a dependency.
  InstalledPackage& bestProvider(size_t position, size_t index) {
    auto key = std::make_pair(position, index);
    auto it = best_.find(key);
    if (it != best_.end()) return *it->second;
    InstalledPackage& best = lastOf(index_.providersOf(position, index));
    best_.emplace(key, &best);
    return best;
  }

  InstalledPackage& lastOf(const std::vector<InstalledPackage*>& providers) {
    std::vector<Package*> ordered(providers.begin(), providers.end());
    selectAndOrder(database_, ordered, false);
    return *static_cast<InstalledPackage*>(ordered.back());
  }

  void bundlesToMembers();
  void cascade();
  bool fires(InstalledPackage& package, size_t position);
  void bundlesFollowMembers();

  PackageDatabase& database_;
  PlanningIndex index_;
  std::vector<const InstalledPackage*> inProgress_;
  std::map<std::pair<size_t, size_t>, InstalledPackage*> best_;
};

bool staysInstalledDisabled(const InstalledPackage& p) {
  if (p.disabled)
    return p.pendingAction == PendingAction::None || p.pendingAction == PendingAction::Disable;
  return p.pendingAction == PendingAction::Disable;
}

void Planner::bundlesToMembers() {
  for (size_t i = 0; i < index_.size(); ++i) {
    InstalledPackage& member = index_.at(i);
    if (member.bundle.name.empty()) continue;
    const InstalledPackage* bundle = index_.find(member.bundle.name);
    if (!bundle) continue;
    switch (bundle->pendingAction) {
      case PendingAction::Disable:
        if (member.pendingAction != PendingAction::Uninstall)
          member.pendingAction = PendingAction::Disable;
        break;
      case PendingAction::Uninstall:
        member.pendingAction = PendingAction::Uninstall;
        break;
      case PendingAction::Enable:
        if (member.disabled) member.pendingAction = PendingAction::Enable;
        break;
      case PendingAction::None:
        break;
    }
  }
}

// Makes the change of the first dependency of package that lost its
// providers, and tells whether there was one.
bool Planner::fires(InstalledPackage& package, size_t position) {
  for (size_t d = 0; d < package.deps.size(); ++d) {
    ProviderStatus status = providerStatus(index_.providersOf(position, d));
    PendingAction& action = package.pendingAction;
    if (status == ProviderStatus::Gone && action != PendingAction::Uninstall) {
      action = PendingAction::Uninstall;
      return true;
    }
    if (status == ProviderStatus::OnlyDisabled && action != PendingAction::Uninstall &&
        action != PendingAction::Disable &&
        (!package.disabled || action == PendingAction::Enable)) {
      action = PendingAction::Disable;
      return true;
    }
  }
  return false;
}

// The cascade walks the packages from the first one and starts again after
// every change, until a walk changes nothing. Whether a package changes
// depends only on its own action and on those of its providers, so after a
// change the packages before it that do not depend on it would change no
// more than they did in the walk that led there: the next walk starts at
// the first package that can have changed its mind.
void Planner::cascade() {
  size_t start = 0;
  for (;;) {
    size_t changed = index_.size();
    for (size_t i = start; i < index_.size(); ++i) {
      if (fires(index_.at(i), i)) {
        changed = i;
        break;
      }
    }
    if (changed == index_.size()) return;
    start = changed;
    for (uint32_t dependent : index_.dependents(changed)) start = std::min<size_t>(start, dependent);
  }
}

void Planner::bundlesFollowMembers() {
  for (size_t i = 0; i < index_.size(); ++i) {
    InstalledPackage& bundle = index_.at(i);
    if (!bundle.isBundle || bundle.pendingAction == PendingAction::Uninstall) continue;
    bool someActive = false;
    bool someDisabled = false;
    for (const InstalledPackage* member : index_.membersOf(bundle.name)) {
      if (isPlaceholder(*member)) continue;
      someActive = someActive || staysActive(*member);
      someDisabled = someDisabled || staysInstalledDisabled(*member);
    }
    if (someActive) continue;
    if (!someDisabled || !bundle.disabled) {
      bundle.pendingAction = PendingAction::Uninstall;
    } else if (bundle.pendingAction == PendingAction::Enable) {
      bundle.pendingAction = PendingAction::None;
    }
  }
}

bool Planner::plan(std::vector<InstalledPackage*>& removals,
                   std::vector<InstalledPackage*>& enables) {
  removals.clear();
  enables.clear();
  bundlesToMembers();
  for (size_t i = 0; i < index_.size(); ++i)
    if (staysActive(index_.at(i))) keepNeeds(index_.at(i));
  for (size_t i = 0; i < index_.size(); ++i)
    if (staysActive(index_.at(i))) settleConflicts(index_.at(i));
  cascade();
  bundlesFollowMembers();

  bool anyActive = false;
  for (const auto& package : database_.packages) anyActive = anyActive || staysActive(*package);
  if (!database_.packages.empty() && !anyActive) {
    for (const auto& package : database_.packages) package->pendingAction = PendingAction::None;
    return false;
  }
  for (auto it = database_.packages.rbegin(); it != database_.packages.rend(); ++it) {
    PendingAction action = (*it)->pendingAction;
    if (action == PendingAction::Uninstall || action == PendingAction::Disable)
      removals.push_back(it->get());
  }
  std::vector<Package*> toEnable;
  for (const auto& package : database_.packages)
    if (package->pendingAction == PendingAction::Enable) toEnable.push_back(package.get());
  selectAndOrder(database_, toEnable, false);
  for (Package* p : toEnable) enables.push_back(static_cast<InstalledPackage*>(p));
  return true;
}

}  // namespace

void keepNeeds(PackageDatabase& database, InstalledPackage& package) {
  Planner(database).keepNeeds(package);
}

void keepProvider(PackageDatabase& database, InstalledPackage& provider) {
  Planner(database).keepProvider(provider);
}

void settleConflicts(PackageDatabase& database, InstalledPackage& package) {
  Planner(database).settleConflicts(package);
}

bool planPendingActions(PackageDatabase& database, std::vector<InstalledPackage*>& removals,
                        std::vector<InstalledPackage*>& enables) {
  return Planner(database).plan(removals, enables);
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
