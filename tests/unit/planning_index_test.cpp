/*
 * Compares the planning index, and the planning itself, with a slow and plain version of the same
 * rules. RandomSystem fills a small database from a seed, and copyDatabase makes a twin with the
 * same packages at the same positions. The real planning changes one copy and PlainPlanning the
 * other, both in place, so the tests compare pending actions by position and turn lists of
 * pointers into positions first. The index is checked against direct walks over one database.
 */
#include "pkg/planning_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "pkg/action_planning.h"
#include "pkg/install_check.h"
#include "pkg/package_selection.h"

namespace qv {
namespace {

// ---- random installed systems ----

// Few names, so that names, provides, conflicts and bundles meet often;
// the empty name stands for the records that hold the user's choices.
const char* const kNames[] = {"", "base", "ppp", "dhcp", "routing", "svc", "web", "extra"};

// Draws happen in a fixed sequence, so one seed gives one system. Adding or moving a draw changes
// the later ones, and with them the system behind each seed.
class RandomSystem {
 public:
  explicit RandomSystem(uint32_t seed) : random_(seed) {}

  std::string name() { return kNames[below(std::size(kNames))]; }
  uint32_t below(size_t n) { return static_cast<uint32_t>(random_() % n); }
  bool chance(int percent) { return below(100) < static_cast<uint32_t>(percent); }
  PackageVersion version() { return below(4) == 0 ? 0 : below(5) + 1; }

  PackageRef ref(bool withWeight) {
    PackageRef r{name(), version(), version(), 0};
    // The weight runs from -2 to 2. The cast comes before the subtraction, as 0 - 2 in uint32_t
    // would wrap to a huge value.
    if (withWeight) r.weight = static_cast<int32_t>(below(5)) - 2;
    return r;
  }

  void fill(Package& p) {
    p.name = name();
    p.version = below(5) + 1;
    p.buildTime = below(3);
    if (chance(5)) p.version = p.buildTime = kPlaceholderMark;
    for (uint32_t n = below(3); n > 0; --n) p.deps.push_back(ref(false));
    for (uint32_t n = below(3); n > 0; --n) p.provides.push_back(ref(true));
    for (uint32_t n = below(2); n > 0; --n) p.conflicts.push_back(ref(false));
    p.isBundle = chance(15);
  }

  void fill(PackageDatabase& database) {
    database.architecture = "i386";
    // At least one package, up to 24; PartsAsThePlainPlanning picks one with below(size), which
    // must not divide by zero.
    for (uint32_t n = below(24) + 1; n > 0; --n) {
      auto p = std::make_unique<InstalledPackage>();
      fill(*p);
      if (chance(10)) {
        auto member = std::make_unique<Package>();
        fill(*member);
        member->isBundle = false;
        p->members.push_back(std::move(member));
      }
      if (chance(30)) p->bundle.name = name();
      p->disabled = chance(30);
      p->userForced = chance(30);
      // The action is drawn without regard to the disabled flag, so odd pairs come up too, such as
      // Enable on a package that is not disabled.
      p->pendingAction = chance(60) ? PendingAction::None : static_cast<PendingAction>(below(4));
      database.packages.push_back(std::move(p));
    }
  }

 private:
  std::mt19937 random_;
};

// Packages own their members through unique_ptr, so members are copied recursively. A new field
// that planning reads has to be added here, or the two copies drift apart. The target must start
// empty, because members are appended.
void copyPackage(const Package& from, Package& to) {
  to.name = from.name;
  to.version = from.version;
  to.buildTime = from.buildTime;
  to.deps = from.deps;
  to.provides = from.provides;
  to.conflicts = from.conflicts;
  to.isBundle = from.isBundle;
  for (const auto& m : from.members) {
    auto member = std::make_unique<Package>();
    copyPackage(*m, *member);
    to.members.push_back(std::move(member));
  }
}

void copyDatabase(const PackageDatabase& from, PackageDatabase& to) {
  to.architecture = from.architecture;
  for (const auto& p : from.packages) {
    auto q = std::make_unique<InstalledPackage>();
    copyPackage(*p, *q);
    q->bundle = p->bundle;
    q->disabled = p->disabled;
    q->userForced = p->userForced;
    q->pendingAction = p->pendingAction;
    to.packages.push_back(std::move(q));
  }
}

// ---- the planning as plain walks over the whole database ----

class PlainPlanning {
 public:
  explicit PlainPlanning(PackageDatabase& database) : db_(database) {}

  // Keeps what a package depends on: first its bundle, then for each dependency without an active
  // provider the one that selection puts last. provider calls back into this method, so the whole
  // chain is followed; inProgress_ ends it when A needs B and B needs A.
  void needs(InstalledPackage& package) {
    if (std::find(inProgress_.begin(), inProgress_.end(), &package) != inProgress_.end()) return;
    inProgress_.push_back(&package);
    if (!package.bundle.name.empty())
      if (InstalledPackage* bundle = db_.find(package.bundle.name)) provider(*bundle);
    for (const PackageRef& dependency : package.deps) {
      std::vector<InstalledPackage*> providers = collectProviders(db_, dependency, true);
      if (providerStatus(providers) == ProviderStatus::Active) continue;
      // A dependency that nobody provides ends the walk, and later dependencies are not looked at.
      // It is a break and not a return, because the pop below has to run.
      if (providers.empty()) break;
      std::vector<Package*> ordered(providers.begin(), providers.end());
      selectAndOrder(db_, ordered, false);
      provider(*static_cast<InstalledPackage*>(ordered.back()));
    }
    inProgress_.pop_back();
  }

  // Cancels a pending removal or turns a disabled package on, then keeps its needs. One branch
  // runs per call: a disabled package marked Uninstall goes to None and is not enabled as well.
  // For a package that is neither, nothing changes and its needs are not followed.
  void provider(InstalledPackage& q) {
    if (q.pendingAction == PendingAction::Uninstall || q.pendingAction == PendingAction::Disable) {
      q.pendingAction = PendingAction::None;
      needs(q);
    } else if (q.disabled) {
      q.pendingAction = PendingAction::Enable;
      needs(q);
    }
  }

  // Looks at each other package that stays active, in both directions. If package conflicts with
  // q, q is disabled unless it already has an action. The reverse counts only while package is
  // about to be enabled: q gives way if it has no action, but if q is to be enabled too, package
  // loses its own Enable and the walk stops. Disables set before that stay.
  void conflicts(InstalledPackage& package) {
    for (const auto& other : db_.packages) {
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

  // Makes at most one change and reports it, so the next call sees all packages in the new state.
  // Repeating it ends: an action only moves to Disable or on to Uninstall, so each package changes
  // at most twice, 48 changes for 24 packages.
  bool cascadeOnce() {
    for (const auto& package : db_.packages) {
      for (const PackageRef& dependency : package->deps) {
        ProviderStatus status = providerStatus(collectProviders(db_, dependency, true));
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

  // The order of the steps counts: bundle actions reach the members, needs are kept, conflicts are
  // settled, and only then do missing providers cascade and emptied bundles go. The outcome is in
  // the packages' actions and in the two lists, which are appended to.
  bool plan(std::vector<InstalledPackage*>& removals, std::vector<InstalledPackage*>& enables) {
    for (const auto& member : db_.packages) {
      if (member->bundle.name.empty()) continue;
      const InstalledPackage* bundle = db_.find(member->bundle.name);
      if (!bundle) continue;
      if (bundle->pendingAction == PendingAction::Disable) {
        // Uninstall is the stronger action and is not weakened to Disable.
        if (member->pendingAction != PendingAction::Uninstall)
          member->pendingAction = PendingAction::Disable;
      } else if (bundle->pendingAction == PendingAction::Uninstall) {
        member->pendingAction = PendingAction::Uninstall;
      } else if (bundle->pendingAction == PendingAction::Enable && member->disabled) {
        member->pendingAction = PendingAction::Enable;
      }
    }
    // staysActive is asked as the walk reaches each package, so changes made for earlier ones
    // count.
    for (const auto& p : db_.packages)
      if (staysActive(*p)) needs(*p);
    for (const auto& p : db_.packages)
      if (staysActive(*p)) conflicts(*p);
    while (cascadeOnce()) {
    }
    for (const auto& bundle : db_.packages) {
      if (!bundle->isBundle || bundle->pendingAction == PendingAction::Uninstall) continue;
      bool someActive = false, someDisabled = false;
      for (const auto& m : db_.packages) {
        if (!sameName(m->bundle.name, bundle->name) || isPlaceholder(*m)) continue;
        someActive = someActive || staysActive(*m);
        // Counts members that end up disabled: already disabled and not to be enabled or removed,
        // or active now and marked Disable.
        someDisabled = someDisabled ||
                       (m->disabled ? m->pendingAction == PendingAction::None ||
                                          m->pendingAction == PendingAction::Disable
                                    : m->pendingAction == PendingAction::Disable);
      }
      if (someActive) continue;
      // A bundle goes when no member is left, or when it is itself enabled and has only disabled
      // members. A disabled bundle with disabled members stays, and only loses a pending Enable.
      if (!someDisabled || !bundle->disabled) {
        bundle->pendingAction = PendingAction::Uninstall;
      } else if (bundle->pendingAction == PendingAction::Enable) {
        bundle->pendingAction = PendingAction::None;
      }
    }
    bool anyActive = false;
    for (const auto& p : db_.packages) anyActive = anyActive || staysActive(*p);
    // A plan that leaves nothing active is refused: all actions go back to None, also those set
    // before the call, and the lists stay untouched. An empty database is not a failure.
    if (!db_.packages.empty() && !anyActive) {
      for (const auto& p : db_.packages) p->pendingAction = PendingAction::None;
      return false;
    }
    for (auto it = db_.packages.rbegin(); it != db_.packages.rend(); ++it)
      if ((*it)->pendingAction == PendingAction::Uninstall ||
          (*it)->pendingAction == PendingAction::Disable)
        removals.push_back(it->get());
    std::vector<Package*> toEnable;
    for (const auto& p : db_.packages)
      if (p->pendingAction == PendingAction::Enable) toEnable.push_back(p.get());
    selectAndOrder(db_, toEnable, false);
    for (Package* p : toEnable) enables.push_back(static_cast<InstalledPackage*>(p));
    return true;
  }

 private:
  PackageDatabase& db_;
  std::vector<const InstalledPackage*> inProgress_;
};

// Positions of packages, to compare lists across two copies of a database.
std::vector<size_t> positions(const PackageDatabase& db, const std::vector<InstalledPackage*>& list) {
  std::vector<size_t> out;
  for (const InstalledPackage* p : list)
    for (size_t i = 0; i < db.packages.size(); ++i)
      if (db.packages[i].get() == p) out.push_back(i);
  return out;
}

std::vector<InstalledPackage*> all(const PackageDatabase& db) {
  std::vector<InstalledPackage*> out;
  for (const auto& p : db.packages) out.push_back(p.get());
  return out;
}

// Every answer of the index is the one a walk over the whole database
// gives; conflict partners hold at least every package that conflicts with
// the package, or with which it conflicts, in either direction.
TEST(PlanningIndex, AnswersAsWalksOverTheDatabase) {
  for (uint32_t seed = 1; seed <= 3000; ++seed) {
    SCOPED_TRACE(seed);
    RandomSystem random(seed);
    PackageDatabase db;
    random.fill(db);
    PlanningIndex index(db);
    ASSERT_EQ(index.size(), db.packages.size());
    for (const char* name : kNames) {
      ASSERT_EQ(index.find(name), db.find(name)) << name;
      std::vector<InstalledPackage*> members;
      for (const auto& p : db.packages)
        if (sameName(p->bundle.name, name)) members.push_back(p.get());
      ASSERT_EQ(index.membersOf(name), members) << name;
    }
    for (int n = 0; n < 10; ++n) {
      PackageRef ref = random.ref(false);
      for (bool disabledToo : {false, true})
        ASSERT_EQ(index.providers(ref, disabledToo), collectProviders(db, ref, disabledToo));
    }
    // Filled while the outer loop climbs, so q arrives in rising order and looking at the last
    // entry is enough against duplicates: if package 5 has two dependencies met by package 2, 5 is
    // listed once. The comparison waits until the loop is done.
    std::vector<std::vector<uint32_t>> dependents(db.packages.size());
    for (size_t q = 0; q < db.packages.size(); ++q) {
      const InstalledPackage& p = *db.packages[q];
      ASSERT_EQ(index.positionOf(p), q);
      for (size_t d = 0; d < p.deps.size(); ++d) {
        auto providers = collectProviders(db, p.deps[d], true);
        ASSERT_EQ(index.providersOf(q, d), providers);
        for (size_t at : positions(db, providers))
          if (dependents[at].empty() || dependents[at].back() != q)
            dependents[at].push_back(static_cast<uint32_t>(q));
      }
      const auto& partners = index.conflictPartners(q);
      ASSERT_TRUE(std::is_sorted(partners.begin(), partners.end(), [&](auto* a, auto* b) {
        return index.positionOf(*a) < index.positionOf(*b);
      }));
      for (InstalledPackage* other : all(db)) {
        if (other == &p) continue;
        const bool related = conflictsWith(p, *other) || conflictsWith(*other, p);
        const bool listed = std::find(partners.begin(), partners.end(), other) != partners.end();
        ASSERT_TRUE(listed || !related) << q << " and " << index.positionOf(*other);
      }
    }
    for (size_t q = 0; q < db.packages.size(); ++q) ASSERT_EQ(index.dependents(q), dependents[q]);
    // The name is one the databases use too, but the position depends on the object; the size
    // stands for not found.
    InstalledPackage outside("base");
    ASSERT_EQ(index.positionOf(outside), db.packages.size());
  }
}

// The planning decides as the plain walks do: the same result, the same
// actions on every package, the same lists in the same order.
TEST(PlanningIndex, PlanningAsThePlainPlanning) {
  int failedPlans = 0, changed = 0;
  for (uint32_t seed = 1; seed <= 5000; ++seed) {
    SCOPED_TRACE(seed);
    RandomSystem random(seed);
    PackageDatabase ours, plain;
    random.fill(ours);
    copyDatabase(ours, plain);
    std::vector<InstalledPackage*> removals, enables, plainRemovals, plainEnables;
    const bool planned = planPendingActions(ours, removals, enables);
    const bool plainPlanned = PlainPlanning(plain).plan(plainRemovals, plainEnables);
    ASSERT_EQ(planned, plainPlanned);
    for (size_t i = 0; i < ours.packages.size(); ++i)
      ASSERT_EQ(ours.packages[i]->pendingAction, plain.packages[i]->pendingAction) << i;
    ASSERT_EQ(positions(ours, removals), positions(plain, plainRemovals));
    ASSERT_EQ(positions(ours, enables), positions(plain, plainEnables));
    failedPlans += !planned;
    changed += !removals.empty() || !enables.empty();
  }
  // The random systems reach both outcomes often.
  EXPECT_GT(failedPlans, 100);
  EXPECT_GT(changed, 1000);
}

// The parts the planning is made of, called on their own, also for a
// package that is not in the database.
TEST(PlanningIndex, PartsAsThePlainPlanning) {
  for (uint32_t seed = 1; seed <= 2000; ++seed) {
    SCOPED_TRACE(seed);
    RandomSystem random(seed);
    PackageDatabase ours, plain;
    random.fill(ours);
    copyDatabase(ours, plain);
    InstalledPackage outsideOurs, outsidePlain;
    // Overload resolution takes the Package version of fill, so bundle, disabled and userForced
    // keep their defaults on both packages.
    random.fill(outsideOurs);
    copyPackage(outsideOurs, outsidePlain);
    // copyPackage leaves out the action, so it is set on both. Enable is the value that opens the
    // reverse direction in conflicts.
    outsideOurs.pendingAction = outsidePlain.pendingAction = PendingAction::Enable;
    const size_t i = random.below(ours.packages.size());
    switch (seed % 3) {
      case 0:
        keepNeeds(ours, *ours.packages[i]);
        PlainPlanning(plain).needs(*plain.packages[i]);
        keepNeeds(ours, outsideOurs);
        PlainPlanning(plain).needs(outsidePlain);
        break;
      case 1:
        keepProvider(ours, *ours.packages[i]);
        PlainPlanning(plain).provider(*plain.packages[i]);
        break;
      default:
        settleConflicts(ours, *ours.packages[i]);
        PlainPlanning(plain).conflicts(*plain.packages[i]);
        settleConflicts(ours, outsideOurs);
        PlainPlanning(plain).conflicts(outsidePlain);
        break;
    }
    for (size_t k = 0; k < ours.packages.size(); ++k)
      ASSERT_EQ(ours.packages[k]->pendingAction, plain.packages[k]->pendingAction) << k;
    ASSERT_EQ(outsideOurs.pendingAction, outsidePlain.pendingAction);
  }
}

}  // namespace
}  // namespace qv
