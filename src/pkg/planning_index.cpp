/*
 * Builds name lookups over the installed packages and answers the planning's questions from them.
 * Position lists are kept ascending, so results come out in database order. The constructor fills
 * the name maps; provider lists, conflict partners and dependents are worked out on first request
 * and kept, the dependents from the provider lists.
 */
#include "pkg/planning_index.h"

#include <algorithm>

namespace qv {

namespace {

// Shared empty lists, so that a lookup of an unknown name can still yield a reference.
const std::vector<InstalledPackage*> kNone;
const std::vector<uint32_t> kNoPositions;

}  // namespace

PlanningIndex::PlanningIndex(const PackageDatabase& database) {
  packages_.reserve(database.packages.size());
  std::vector<std::string_view> names;
  for (const auto& owned : database.packages) {
    const auto position = static_cast<uint32_t>(packages_.size());
    InstalledPackage* package = owned.get();
    packages_.push_back(package);
    positions_.emplace(package, position);
    add(byName_, package->name, position);
    for (const PackageRef& e : package->provides) add(byProvide_, e.name, position);
    names.clear();
    mentionsOf(*package, names);
    for (std::string_view name : names) add(byMention_, name, position);
    byBundle_[package->bundle.name].push_back(package);
  }
  // The outer lists are sized once, here, so references to inner lists stay good while others are
  // filled in.
  providersOf_.resize(packages_.size());
  partners_.resize(packages_.size());
  partnersMade_.assign(packages_.size(), false);
}

// Positions are added in increasing order; a package is listed once a name.
void PlanningIndex::add(NameMap& map, std::string_view name, uint32_t position) {
  Positions& positions = map[name];
  if (positions.empty() || positions.back() != position) positions.push_back(position);
}

// Every name that can make conflictsWith hold between package and another:
// its name, the names it provides and conflicts with, and the same of its
// members (a member conflicts for its bundle).
void PlanningIndex::mentionsOf(const Package& package, std::vector<std::string_view>& names) const {
  names.push_back(package.name);
  for (const PackageRef& e : package.provides) names.push_back(e.name);
  for (const PackageRef& c : package.conflicts) names.push_back(c.name);
  for (const auto& member : package.members) mentionsOf(*member, names);
}

size_t PlanningIndex::positionOf(const InstalledPackage& package) const {
  auto it = positions_.find(&package);
  return it == positions_.end() ? packages_.size() : it->second;
}

InstalledPackage* PlanningIndex::find(std::string_view name) const {
  auto it = byName_.find(name);
  // The lowest position comes first, so of several packages with one name the first in the
  // database wins.
  return it == byName_.end() ? nullptr : packages_[it->second.front()];
}

std::vector<InstalledPackage*> PlanningIndex::providers(const PackageRef& dependency,
                                                        bool includeDisabled) const {
  // A provider has the dependency's name or provides it.
  std::vector<InstalledPackage*> found;
  auto named = byName_.find(dependency.name);
  auto providing = byProvide_.find(dependency.name);
  const Positions& a = named == byName_.end() ? kNoPositions : named->second;
  const Positions& b = providing == byProvide_.end() ? kNoPositions : providing->second;
  // Merges two ascending lists, taking a position found in both once: {1, 4} and {4, 6} give 1, 4,
  // 6.
  size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    uint32_t position;
    if (j == b.size() || (i < a.size() && a[i] < b[j])) {
      position = a[i++];
    } else {
      if (i < a.size() && a[i] == b[j]) ++i;
      position = b[j++];
    }
    InstalledPackage* package = packages_[position];
    if (isPlaceholder(*package)) continue;
    if (package->disabled && !includeDisabled) continue;
    if (satisfies(*package, dependency) || providesOverlap(*package, dependency))
      found.push_back(package);
  }
  return found;
}

const std::vector<InstalledPackage*>& PlanningIndex::providersOf(size_t position, size_t index) {
  auto& lists = providersOf_[position];
  const auto& deps = packages_[position]->deps;
  // A size mismatch means the lists are not made yet. All are filled together, so references
  // returned earlier hold. index must be below the number of deps.
  if (lists.size() != deps.size()) {
    lists.resize(deps.size());
    for (size_t d = 0; d < deps.size(); ++d) lists[d] = providers(deps[d], true);
  }
  return lists[index];
}

const std::vector<InstalledPackage*>& PlanningIndex::membersOf(std::string_view name) const {
  auto it = byBundle_.find(name);
  return it == byBundle_.end() ? kNone : it->second;
}

const std::vector<InstalledPackage*>& PlanningIndex::conflictPartners(size_t position) {
  // The flag, not an empty list, marks work done: a package without partners is not searched
  // again.
  if (partnersMade_[position]) return partners_[position];
  std::vector<std::string_view> names;
  mentionsOf(*packages_[position], names);
  std::vector<uint32_t> found;
  for (std::string_view name : names) {
    auto it = byMention_.find(name);
    if (it != byMention_.end()) found.insert(found.end(), it->second.begin(), it->second.end());
  }
  // Several names can lead to one package; sorting puts repeats side by side for unique and
  // restores database order: {5, 2, 5} becomes {2, 5}.
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  auto& partners = partners_[position];
  partners.reserve(found.size());
  // The package mentions its own name, so it is among the found and has to be left out.
  for (uint32_t p : found)
    if (p != position) partners.push_back(packages_[p]);
  partnersMade_[position] = true;
  return partners;
}

const std::vector<uint32_t>& PlanningIndex::dependents(size_t position) {
  // The first call turns every provider list around, and so fills providersOf_ for all packages.
  if (!dependentsMade_) {
    dependents_.assign(packages_.size(), {});
    for (size_t q = 0; q < packages_.size(); ++q) {
      for (size_t d = 0; d < packages_[q]->deps.size(); ++d) {
        for (InstalledPackage* provider : providersOf(q, d)) {
          Positions& of = dependents_[positionOf(*provider)];
          // q only grows, so comparing with the last entry is enough to list a package once when
          // several of its dependencies share a provider.
          if (of.empty() || of.back() != q) of.push_back(static_cast<uint32_t>(q));
        }
      }
    }
    dependentsMade_ = true;
  }
  return dependents_[position];
}

}  // namespace qv
