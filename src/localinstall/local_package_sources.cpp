#include "localinstall/local_package_sources.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <new>
#include <string_view>

#include "base/eintr.h"
#include "base/unique_dir.h"
#include "base/unique_fd.h"
#include "localinstall/package_list_order.h"
#include "pkg/package_database.h"
#include "pkg/package_header_parser.h"
#include "pkg/package_selection.h"
#include "pkgfile/package_file_reader.h"

namespace qv {

namespace {

constexpr std::string_view kPackageSuffix = ".lpk";

bool isPackageFileName(std::string_view name) {
  return name.size() >= kPackageSuffix.size() &&
         name.compare(name.size() - kPackageSuffix.size(), kPackageSuffix.size(),
                      kPackageSuffix) == 0;
}

// The header parts of a package file, then the members of a bundle; the
// files and signature parts are skipped (the install checks them).
bool readPackageHeaders(PackageFileReader& reader, PackageFile& record) {
  reader.acceptParts({kPartBundleHeader, kPartHeader, kPartText24, kPartArchitecture,
                      kPartDescription, kPartText23, kPartDependencies, kPartProvides,
                      kPartConflicts, kPartKeptImage});
  reader.nextPart();
  if (!parsePackageHeader(reader, record)) return false;
  if (!record.isBundle) return true;
  if (reader.partType() == kPartKeptImage) reader.nextPart();
  while (reader.partType() == kPartHeader) {
    auto member = std::make_unique<Package>();
    if (!parsePackageHeader(reader, *member)) return false;
    record.members.push_back(std::move(member));
    if (reader.partType() == kPartKeptImage) reader.nextPart();
  }
  return !record.members.empty();
}

}  // namespace

bool loadPackageFile(PackageFile& record, const std::string& path) {
  record.path = path;
  UniqueFd fd(retryOnEintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!fd) return false;
  PackageFileReader reader(fd.get(), true);
  // The stated length is 32 bits plus the file header: a total of 4 GiB or
  // more does not fit the record, and a truncated value could match the size
  // of another file.
  if (reader.totalLength() > UINT32_MAX) return false;
  record.fileLength = static_cast<uint32_t>(reader.totalLength());
  struct stat status;
  if (::fstat(fd.get(), &status) == 0 &&
      static_cast<uint64_t>(status.st_size) != reader.totalLength())
    return false;
  return readPackageHeaders(reader, record);
}

bool scanLocalPackages(PackageList& list, const std::string& directory) {
  size_t found = 0;
  {
    UniqueDir dir(::opendir(directory.c_str()));
    if (!dir) {
      std::puts("FATAL ERROR: No packages found");
      return false;
    }
    while (const dirent* entry = ::readdir(dir.get())) {
      const std::string_view name = entry->d_name;
      if (!isPackageFileName(name)) continue;
      ++found;
      list.push_back(std::make_unique<PackageFile>());
      PackageFile& record = *list.back();
      if (!loadPackageFile(record, directory + "/" + std::string(name))) {
        std::printf("FATAL ERROR: Bad package %s\n", fullName(record).c_str());
        return false;
      }
    }
  }
  if (found == 0) {
    std::puts("FATAL ERROR: No packages found");
    return false;
  }
  sortByName(list);
  movePreferredFirst(list);
  return true;
}

void collectSelection(const PackageList& list, std::vector<PackageFile*>& installList) {
  std::vector<Package*> chosen;
  for (const auto& record : list)
    if (record->selected) chosen.push_back(record.get());
  selectAndOrder(PackageDatabase::instance(), chosen, true);
  installList.clear();
  // Every entry came from list, so each is a PackageFile.
  for (Package* package : chosen) installList.push_back(static_cast<PackageFile*>(package));
}

bool readWholeFile(FileImage& image, const std::string& path) {
  UniqueFd fd(retryOnEintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!fd) return false;
  struct stat status;
  if (::fstat(fd.get(), &status) != 0) return false;
  // Only a regular file has a size that is its content: a directory or a
  // pipe of stated size 0 would otherwise pass as an empty file.
  if (!S_ISREG(status.st_mode)) return false;
  if (status.st_size < 0 || static_cast<uint64_t>(status.st_size) > UINT32_MAX) return false;
  const auto size = static_cast<uint32_t>(status.st_size);
  if (size == 0) {
    image.size = 0;
    image.data.reset();
    return true;
  }
  std::unique_ptr<uint8_t[]> data(new (std::nothrow) uint8_t[size]);
  if (!data) return false;
  uint32_t done = 0;
  while (done < size) {
    const ssize_t got =
        retryOnEintr([&] { return ::read(fd.get(), data.get() + done, size - done); });
    // A file that shrank since its size was taken is not whole.
    if (got <= 0) return false;
    done += static_cast<uint32_t>(got);
  }
  image.size = size;
  image.data = std::move(data);
  return true;
}

}  // namespace qv
