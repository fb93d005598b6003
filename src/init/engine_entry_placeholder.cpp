// Stands in for the package engine until it is part of the build: takes the
// whole package file off the pipe, so the feeding side behaves as with the
// real engine, and reports that nothing was installed. The engine's own
// definition of installFromStandardInput replaces this file.
#include <unistd.h>

#include <cstdio>

#include "base/eintr.h"
#include "init/engine_entry.h"

namespace qv {

int installFromStandardInput(const PreviousPackages&, bool, bool quiet) {
  char buffer[4096];
  while (retryOnEintr([&] { return ::read(0, buffer, sizeof buffer); }) > 0) {
  }
  if (!quiet) std::puts("ERROR: the package engine is not part of this build");
  return 1;
}

}  // namespace qv
