#pragma once
// Selection and ordering of a list of packages: of several copies of one
// package the newest stays, and every package is placed after the packages
// it needs. The local sources order the chosen package files with it; the
// pending-action planning orders providers and the packages to enable.
#include <vector>

#include "pkg/package.h"
#include "pkg/package_database.h"

namespace qv {

// Changes list in place. Copies are pairs of the same package by name or
// bundle member; an older copy is dropped (with a warning when verbose), of
// two equal copies the first stays, a bundle before a plain package. Each
// kept entry is then inserted right after the last entry placed so far that
// it depends on or that conflicts with it, or at the front, so unrelated
// packages come out in reverse order.
void selectAndOrder(PackageDatabase& database, std::vector<Package*>& list, bool verbose);

}  // namespace qv
