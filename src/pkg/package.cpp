/*
 * Decides for pairs of package records whether one meets a reference, needs the other, clashes
 * with it or is newer, and builds the names and paths derived from a record. The reference tests
 * are the base: dependsOn and conflictsWith combine satisfies with providesOverlap, then recurse
 * into members, so a bundle answers for its contents.
 */
#include "pkg/package.h"

namespace qv {

bool sameName(std::string_view a, std::string_view b) {
  return a == b;
}

// Bounds are inclusive and 0 leaves a side open: 3 to 5 overlaps 5 to 0 because 5 >= 5, but not 6
// to 0.
bool rangesOverlap(const PackageRef& r1, const PackageRef& r2) {
  if (!sameName(r1.name, r2.name)) return false;
  if (r1.minVersion != 0 && r2.maxVersion != 0 && r1.minVersion > r2.maxVersion) return false;
  if (r1.maxVersion != 0 && r2.minVersion != 0) return r1.maxVersion >= r2.minVersion;
  return true;
}

bool satisfies(const Package& p, const PackageRef& ref) {
  return sameName(p.name, ref.name) && p.version >= ref.minVersion &&
         (ref.maxVersion == 0 || p.version <= ref.maxVersion);
}

bool providesOverlap(const Package& p, const PackageRef& ref) {
  for (const PackageRef& e : p.provides)
    if (rangesOverlap(e, ref)) return true;
  return false;
}

bool dependsOn(const Package& a, const Package& b) {
  for (const PackageRef& d : a.deps)
    if (satisfies(b, d) || providesOverlap(b, d)) return true;
  for (const auto& c : b.members)
    if (dependsOn(a, *c)) return true;
  for (const auto& c : a.members)
    if (dependsOn(*c, b)) return true;
  return false;
}

bool isPlaceholder(const Package& p) {
  return p.version == kPlaceholderMark && p.buildTime == kPlaceholderMark;
}

namespace {

const PackageRef* firstProvideNamed(const Package& p, std::string_view name) {
  for (const PackageRef& e : p.provides)
    if (sameName(e.name, name)) return &e;
  return nullptr;
}

}  // namespace

// One-sided: the conflicts list of b is not consulted, so testing both directions takes a second
// call with the arguments swapped.
bool conflictsWith(const Package& a, const Package& b) {
  if (isPlaceholder(a) || isPlaceholder(b)) return false;
  for (const PackageRef& c : a.conflicts)
    if (satisfies(b, c)) return true;
  // The first entry with this name settles the result, even when that is false; the checks below
  // are then skipped.
  if (const PackageRef* e = firstProvideNamed(b, a.name)) return e->weight < 0;
  for (const PackageRef& e : a.provides) {
    if (sameName(e.name, b.name)) return e.weight >= 0;
    // For a name both provide, the heavier side reports the conflict: weights 5 and 3 give true, 3
    // and 5 or a tie give false.
    if (const PackageRef* f = firstProvideNamed(b, e.name)) return e.weight > f->weight;
  }
  for (const PackageRef& c : a.conflicts)
    if (providesOverlap(b, c)) return true;
  for (const auto& c : b.members)
    if (sameName(c->name, a.name)) return true;
  for (const auto& c : a.members)
    if (conflictsWith(*c, b)) return true;
  return false;
}

bool matchesNameOrMember(const Package& p, std::string_view name) {
  if (sameName(p.name, name)) return true;
  for (const auto& c : p.members)
    if (sameName(c->name, name)) return true;
  return false;
}

namespace {

const Package* memberNamed(const Package& p, std::string_view name) {
  for (const auto& c : p.members)
    if (sameName(c->name, name)) return c.get();
  return nullptr;
}

// Subtracting instead would wrap: 1 - 0xffffffff is 2, the wrong sign.
int compareUnsigned(uint32_t x, uint32_t y) {
  return x == y ? 0 : (x > y ? 1 : -1);
}

}  // namespace

// Equal versions fall back to the build time. Packages that share no name, directly or through a
// member, also give 0, so 0 alone does not prove a match.
int compareVersions(const Package& first, const Package& second, bool reverse) {
  const Package* a = &first;
  const Package* b = &second;
  int sign = 1;
  int result = 0;
  // Members are never bundles, so this descends at most twice.
  for (;;) {
    if (sameName(a->name, b->name)) {
      result = compareUnsigned(a->version, b->version);
      if (result == 0) result = compareUnsigned(a->buildTime, b->buildTime);
      result *= sign;
      break;
    }
    if (const Package* c = memberNamed(*a, b->name)) {
      a = c;
      continue;
    }
    if (const Package* c = memberNamed(*b, a->name)) {
      // The sides swap, so the sign flips: X 5 against a bundle holding X 7 compares 7 with 5,
      // gets 1 and returns -1.
      sign = -sign;
      b = a;
      a = c;
      continue;
    }
    result = 0;
    break;
  }
  return reverse ? -result : result;
}

std::string fullName(const Package& p) {
  return p.name + "-" + formatVersion(p.version);
}

std::string refText(const PackageRef& r) {
  if (r.minVersion == 0) return r.name;
  return r.name + "-" + formatVersion(r.minVersion);
}

PackageRef exactRef(const Package& p) {
  PackageRef ref;
  ref.name = p.name;
  ref.minVersion = p.version;
  ref.maxVersion = p.version;
  return ref;
}

// The trailing slash lets callers append a file name directly.
std::string databaseDir(const Package& p, bool relative) {
  return std::string(relative ? "." : "") + "/flash/var/pdb/" + p.name + "/";
}

int findByName(const std::vector<Package*>& list, std::string_view name) {
  for (size_t i = 0; i < list.size(); ++i)
    if (sameName(list[i]->name, name)) return static_cast<int>(i);
  return -1;
}

}  // namespace qv
