#pragma once
// The state the start-up sequence hands to the installation flow; exactly one
// instance, owned by start-up for the whole run.
#include <map>
#include <string>

#include "pkg/package.h"

namespace qv {

struct DiskTarget;

// Package name -> the user had disabled it in the old installation.
using PreviousPackages = std::map<std::string, bool, NameLess>;

struct InstallContext {
  // The chosen row of the drive table, or none.
  const DiskTarget* drive = nullptr;
  PreviousPackages previousPackages;
};

}  // namespace qv
