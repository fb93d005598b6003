#include "pkg/package_selection.h"

#include "pkg/engine_output.h"

namespace qv {

namespace {

bool sameCopy(const Package& x, const Package& y) {
  return matchesNameOrMember(x, y.name) || matchesNameOrMember(y, x.name);
}

// Whether entry x of the list gives way to another copy of itself.
bool dropped(PackageDatabase& database, const std::vector<Package*>& list, size_t x, bool verbose) {
  for (size_t y = 0; y < list.size(); ++y) {
    if (y == x || !sameCopy(*list[x], *list[y])) continue;
    int order = compareVersions(*list[y], *list[x], false);
    if (order > 0) {
      if (verbose)
        reportWarning(database, "omitting package %s: newer package is already provided",
                      fullName(*list[x]).c_str());
      return true;
    }
    if (order < 0) continue;
    // Equal versions: a bundle wins over a plain package; otherwise the
    // earlier entry stays, so that one of two equal copies is always kept.
    if (list[x]->isBundle && !list[y]->isBundle) continue;
    if (!list[x]->isBundle && list[y]->isBundle) return true;
    if (y < x) return true;
  }
  return false;
}

}  // namespace

void selectAndOrder(PackageDatabase& database, std::vector<Package*>& list, bool verbose) {
  std::vector<Package*> kept;
  kept.reserve(list.size());
  for (size_t x = 0; x < list.size(); ++x)
    if (!dropped(database, list, x, verbose)) kept.push_back(list[x]);

  std::vector<Package*> result;
  result.reserve(kept.size());
  for (Package* x : kept) {
    size_t at = 0;
    for (size_t i = result.size(); i > 0; --i) {
      const Package& y = *result[i - 1];
      if (dependsOn(*x, y) || conflictsWith(y, *x)) {
        at = i;
        break;
      }
    }
    result.insert(result.begin() + static_cast<std::ptrdiff_t>(at), x);
  }
  list = std::move(result);
}

}  // namespace qv
