// The package files of a CD-ROM or a staging area are outside input: the
// scan reads the header parts of each (and of a bundle's members) before
// anything is installed. The first byte chooses the form. Even: the rest is
// one file, read by loadPackageFile. Odd: the rest is up to three files,
// separated by kNextFile, scanned as a medium's directory, all of them
// ticked and collected into an install list.
//
// A file read must state its own size; a bundle has members, none of them a
// bundle; the install list holds only ticked records of the list, each name
// once. The files lie in a directory of the target's own, made by mkdtemp
// under $TMPDIR. The scan's messages go to /dev/null.
#include <fcntl.h>
#include <ftw.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/io.h"
#include "localinstall/local_package_sources.h"
#include "pkg/package_database.h"

namespace {

const std::string kNextFile("\0QV-FILE\0", 9);
std::string directory;

int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
  if (directory != path) ::remove(path);
  return 0;
}

void put(const std::string& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 || !qv::writeFully(fd, bytes.data(), bytes.size())) abort();
  ::close(fd);
}

void checkRecord(const qv::PackageFile& record, size_t size) {
  if (record.fileLength != size) __builtin_trap();
  if (record.name.size() > qv::kMaxNameLength || record.name.find('\0') != std::string::npos) __builtin_trap();
  if (record.isBundle && record.members.empty()) __builtin_trap();
  if (!record.isBundle && !record.members.empty()) __builtin_trap();
  for (const auto& member : record.members)
    if (member->isBundle || !member->members.empty()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base && base[0] == '/' ? base : "/tmp") + "/qvfuzz-medium.XXXXXX";
  if (!::mkdtemp(pattern.data())) abort();
  directory = pattern;
  atexit([] {
    ::nftw(directory.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
    ::rmdir(directory.c_str());
  });
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0 || ::dup2(null, 1) < 0) abort();
  ::close(null);
  qv::PackageDatabase::instance().quiet = true;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  ::nftw(directory.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
  if ((data[0] & 1) == 0) {
    const std::string path = directory + "/package.lpk";
    put(path, input);
    qv::PackageFile record;
    if (qv::loadPackageFile(record, path)) checkRecord(record, input.size());
    if (record.path != path) __builtin_trap();
    return 0;
  }
  std::vector<size_t> sizes;
  for (size_t at = 0, n = 0; at <= input.size() && n < 3; ++n) {
    size_t end = input.find(kNextFile, at);
    if (end == std::string::npos || n == 2) end = input.size();
    put(directory + "/" + static_cast<char>('a' + n) + ".lpk", input.substr(at, end - at));
    sizes.push_back(end - at);
    at = end + kNextFile.size();
  }
  qv::PackageList list;
  if (!qv::scanLocalPackages(list, directory)) return 0;
  if (list.size() != sizes.size()) __builtin_trap();
  for (const auto& record : list) {
    // ".../a.lpk" is the first file, ".../b.lpk" the second.
    const size_t n = static_cast<size_t>(record->path[record->path.size() - 5] - 'a');
    if (n >= sizes.size()) __builtin_trap();
    checkRecord(*record, sizes[n]);
    record->selected = true;
  }
  std::vector<qv::PackageFile*> installList;
  qv::collectSelection(list, installList);
  for (size_t i = 0; i < installList.size(); ++i) {
    const qv::PackageFile* p = installList[i];
    if (!p->selected || std::none_of(list.begin(), list.end(), [&](const auto& r) { return r.get() == p; }))
      __builtin_trap();
    for (size_t j = 0; j < i; ++j)
      if (installList[j]->name == p->name) __builtin_trap();
  }
  return 0;
}
