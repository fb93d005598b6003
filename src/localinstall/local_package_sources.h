#pragma once
// The package files of a local medium mounted at /floppy (the CD-ROM or the
// staging area): the scan into records in menu order, the install list of
// the chosen ones, and whole files read into memory.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pkg/package.h"

namespace qv {

constexpr char kLocalSourceDirectory[] = "/floppy";

// The package list: the records in display order, owned by the flow.
using PackageList = std::vector<std::unique_ptr<PackageFile>>;

// One file's content in memory.
struct FileImage {
  uint32_t size = 0;
  uint32_t position = 0;  // how much of data the caller has used
  std::unique_ptr<uint8_t[]> data;  // none when size is 0
};

// Reads the header of every ".lpk" file of directory into a record appended
// to list, then sorts the list by name with "system", "ppp" and "dhcp" first.
// False after printing "FATAL ERROR: No packages found" or "FATAL ERROR: Bad
// package NAME-VERSION".
bool scanLocalPackages(PackageList& list, const std::string& directory = kLocalSourceDirectory);

// Fills record from the package file's header parts; true for a valid
// package file (a bundle with at least one member).
bool loadPackageFile(PackageFile& record, const std::string& path);

// installList becomes the selected records, newest copy of each package,
// every package after the packages it needs.
void collectSelection(const PackageList& list, std::vector<PackageFile*>& installList);

// The whole file into image; false (printing nothing) when it cannot be
// opened, sized, allocated or read, when it ends before its size was read,
// for anything but a regular file, and for files of 4 GiB or more. image is
// left as it was on failure; position is never touched.
bool readWholeFile(FileImage& image, const std::string& path);

}  // namespace qv
