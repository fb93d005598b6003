#pragma once
// The lookups the pending-action planning makes again and again, for one
// set of installed packages that does not change while it is planned (only
// the pending actions do): the package of a name, the providers of each
// dependency, the members of a bundle and the packages a package could
// conflict with. Each answer is the one a walk over the whole database gives,
// in database order; the index only leaves out packages that cannot match.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/package_database.h"

namespace qv {

class PlanningIndex {
 public:
  // Holds pointers into database: valid while no package is added, removed
  // or renamed and no list of a package changes.
  explicit PlanningIndex(const PackageDatabase& database);
  PlanningIndex(const PlanningIndex&) = delete;
  PlanningIndex& operator=(const PlanningIndex&) = delete;

  size_t size() const { return packages_.size(); }
  InstalledPackage& at(size_t position) const { return *packages_[position]; }
  // The package's position, or size() for a package that is not there.
  size_t positionOf(const InstalledPackage& package) const;

  // database.find(name).
  InstalledPackage* find(std::string_view name) const;
  // collectProviders(database, dependency, includeDisabled).
  std::vector<InstalledPackage*> providers(const PackageRef& dependency,
                                           bool includeDisabled) const;
  // The same, disabled ones included, for dependency number index of the
  // package at position; made once.
  const std::vector<InstalledPackage*>& providersOf(size_t position, size_t index);
  // The packages whose bundle is named name (placeholders too).
  const std::vector<InstalledPackage*>& membersOf(std::string_view name) const;
  // Every other package Q for which conflictsWith(P, Q) or conflictsWith(Q,
  // P) may hold, for the package P at position (and some for which neither
  // does): those that share a name with it, among names, provides,
  // conflicts and the same of members.
  const std::vector<InstalledPackage*>& conflictPartners(size_t position);
  // The positions of the packages among whose providers the package at
  // position is, for some dependency.
  const std::vector<uint32_t>& dependents(size_t position);

 private:
  using Positions = std::vector<uint32_t>;
  using NameMap = std::unordered_map<std::string_view, Positions>;
  static void add(NameMap& map, std::string_view name, uint32_t position);
  void mentionsOf(const Package& package, std::vector<std::string_view>& names) const;

  std::vector<InstalledPackage*> packages_;
  std::unordered_map<const InstalledPackage*, uint32_t> positions_;
  NameMap byName_;       // packages of each name
  NameMap byProvide_;    // packages that provide each name
  NameMap byMention_;    // packages that mention each name (see conflictPartners)
  std::unordered_map<std::string_view, std::vector<InstalledPackage*>> byBundle_;
  // Made when first asked for.
  std::vector<std::vector<std::vector<InstalledPackage*>>> providersOf_;
  std::vector<std::vector<InstalledPackage*>> partners_;
  std::vector<bool> partnersMade_;
  std::vector<Positions> dependents_;
  bool dependentsMade_ = false;
};

}  // namespace qv
