#pragma once
// The user's choices in the installation a new one replaces: handed from
// disk preparation to every install job and to the engine.
#include <map>
#include <string>

#include "pkg/package.h"

namespace qv {

// Package name -> the user had disabled it in the old installation.
using PreviousPackages = std::map<std::string, bool, NameLess>;

}  // namespace qv
