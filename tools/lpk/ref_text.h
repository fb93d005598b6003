#pragma once
// Package references as the tool's command line writes them: "base",
// "base>=6.40", "base<=6.45", "base=6.40", "base>=6.40<=6.45", and for
// provides an optional ":WEIGHT" at the end.
#include <string>
#include <string_view>

#include "pkg/package.h"

namespace qv {

// False with a one-line reason in error.
bool parseRefText(std::string_view text, bool allowWeight, PackageRef& ref, std::string& error);
// The same form back, for listings.
std::string describeRef(const PackageRef& ref, bool withWeight);
// A package name fits the 16-byte field, holds no separators or zero bytes and
// does not begin with ".".
bool validPackageName(std::string_view name, std::string& error);

}  // namespace qv
