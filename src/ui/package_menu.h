#pragma once
// The full-screen package menu of the local installations: the user moves a
// highlight over the package files, ticks and unticks them and ends with
// install or cancel. Only the selected flags change; collecting the ticked
// files is the caller's.
#include <vector>

#include "pkg/package.h"

namespace qv {

// items: the packages in display order, at least one. True for install,
// false for cancel; the end of input cancels too, so a console that went
// away never starts an installation.
bool runPackageMenu(const std::vector<PackageFile*>& items);

}  // namespace qv
