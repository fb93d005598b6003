#pragma once
// The package engine's console output: one status line with a progress bar,
// rewritten in place with carriage returns, and messages printed as whole
// lines above it. Everything goes to standard output through stdio; nothing
// is printed when the database's quiet switch is set.
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/package.h"
#include "pkg/package_database.h"
#include "pkgfile/package_file_reader.h"

namespace qv {

// How the output reaches its reader. The installer's console has the status
// line (the default); a tool whose output goes to a pipe or a file takes
// lines.
enum class EngineOutputStyle {
  Console,   // the status line redrawn in place, messages above it
  Lines,     // no cursor codes or carriage returns: a step's line once when it
             // begins ("installing NAME"), messages as lines
  Problems,  // errors and warnings only, as lines
};
// Process-wide; install jobs forked afterwards inherit it.
void setEngineOutputStyle(EngineOutputStyle style);
EngineOutputStyle engineOutputStyle();

// Replaces the status line by text; an empty text removes it.
void setStatusLine(PackageDatabase& database, std::string_view text);
// text, " [", a bar of consumed/total "#" and "]": 77 characters in all.
void showProgress(PackageDatabase& database, std::string_view text, uint64_t consumed,
                  uint64_t total);

// Messages, formatted into 256 bytes (cut to 255 characters).
// An error removes the status line; a warning keeps it below the message; a
// notice removes it and has no prefix.
void reportError(PackageDatabase& database, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
void reportWarning(PackageDatabase& database, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
void reportNotice(PackageDatabase& database, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// The messages installs share; they print through the process's database.
// Progress of the package being read: "installing " and its display name.
void showInstalling(const InstalledPackage& package, const PackageFileReader& reader);
// The failed write of item (a package-relative path or a "meta/..." name);
// the error number chooses the text. Pass errno before anything can change it.
void reportWriteFailure(const InstalledPackage& package, std::string_view item, int errorNumber);
void reportBrokenPackage(const InstalledPackage& package);
// A bundle member is named by its bundle, any other package by its full name.
std::string displayName(const InstalledPackage& package);

}  // namespace qv
