#pragma once
// The package engine's entry, run inside an install job: reads one package
// file from standard input and installs it, onto the target disk under
// "/flash" keeping a copy as "/flash/image" (keepImage), or into the running
// system. quiet: print nothing. 0 on success, otherwise non-zero.
#include "pkg/previous_packages.h"

namespace qv {

int installFromStandardInput(const PreviousPackages& previousPackages, bool keepImage, bool quiet);

}  // namespace qv
