#pragma once
// The state the start-up sequence hands to the installation flow; exactly one
// instance, owned by start-up for the whole run.
#include "pkg/previous_packages.h"

namespace qv {

struct DiskTarget;

struct InstallContext {
  // The chosen row of the drive table, or none.
  const DiskTarget* drive = nullptr;
  PreviousPackages previousPackages;
};

}  // namespace qv
