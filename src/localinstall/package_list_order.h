#pragma once
// The display order of a medium's package list: by name, with the packages
// every router needs first. Pure: it only moves the records of the list.
#include <array>
#include <cstddef>
#include <string_view>

#include "localinstall/local_package_sources.h"

namespace qv {

// Shell sort gaps, largest first; the last pass (gap 1) is a plain insertion
// sort, so any list comes out sorted.
constexpr std::array<size_t, 16> kSortGaps = {436692, 198496, 90225, 41011, 18641, 8473,
                                              3851,   1750,   701,   301,   132,   57,
                                              23,     10,     4,     1};

// Moved to positions 0, 1 and 2, in this order.
constexpr std::array<std::string_view, 3> kPreferredNames = {"system", "ppp", "dhcp"};

// Ascending by compareNames of the names, with a Shell sort over kSortGaps.
// Records of equal names keep the order this sort leaves them in, which is
// not their original order in general.
void sortByName(PackageList& list);

// The first record of the i-th preferred name is taken out and put at
// position i (at the end when fewer records remain). A missing name leaves
// its position to the sorted records.
void movePreferredFirst(PackageList& list);

}  // namespace qv
