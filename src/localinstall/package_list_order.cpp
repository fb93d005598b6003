/*
 * Reorders the package list in place by moving its owning pointers, first into name order, then
 * with the preferred names pulled to the front.
 */
#include "localinstall/package_list_order.h"

#include <utility>
#include <vector>

namespace qv {

void sortByName(PackageList& list) {
  const size_t count = list.size();
  for (size_t gap : kSortGaps) {
    for (size_t i = gap; i < count; ++i) {
      std::unique_ptr<PackageFile> entry = std::move(list[i]);
      size_t hole = i;
      // The test hole >= gap keeps the unsigned index from wrapping. With gap 4 and i = 9, the
      // entry is compared with slots 5 and 1, then stops.
      while (hole >= gap && compareNames(entry->name, list[hole - gap]->name) < 0) {
        list[hole] = std::move(list[hole - gap]);
        hole -= gap;
      }
      list[hole] = std::move(entry);
    }
  }
}

void movePreferredFirst(PackageList& list) {
  for (size_t position = 0; position < kPreferredNames.size(); ++position) {
    // Rebuilt for each name, since the previous move shifted the indices: a, dhcp, ppp, system
    // becomes system, a, dhcp, ppp, then system, ppp, a, dhcp.
    std::vector<Package*> records;
    records.reserve(list.size());
    for (const auto& record : list) records.push_back(record.get());
    const int found = findByName(records, kPreferredNames[position]);
    if (found < 0) continue;
    auto from = list.begin() + found;
    std::unique_ptr<PackageFile> entry = std::move(*from);
    list.erase(from);
    const size_t to = position < list.size() ? position : list.size();
    list.insert(list.begin() + static_cast<std::ptrdiff_t>(to), std::move(entry));
  }
}

}  // namespace qv
