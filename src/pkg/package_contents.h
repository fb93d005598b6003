#pragma once
// The files of a package: the files part is one zlib stream of entries (the
// 30-byte header, the path, the data). unpackFiles decodes it while the
// reader hashes the compressed bytes and stages every installable regular
// file in the install's plan; nothing reaches its target before commit.
#include <string>
#include <string_view>

#include "pkg/file_plan.h"
#include "pkg/package.h"
#include "pkgfile/package_file_reader.h"

namespace qv {

// Where an entry of package is installed: below "/flash", or below "." in
// the relative form, and below "/x/" + name when the package is disabled.
std::string contentTarget(const InstalledPackage& package, std::string_view entryPath,
                          bool relative);

// Stages every regular file of the files part the reader stands at (skipped
// entries, directories and links are passed over) and adds its target to
// the package's files. An entry path with a ".." component makes the package
// broken, and so does an installable one that names no file below the root.
// False after a failure it has reported.
bool unpackFiles(InstalledPackage& package, FilePlan& plan, PackageFileReader& reader,
                 bool relative);

}  // namespace qv
