// The files part is outside input until the signature check that follows it:
// unpackFiles must survive any stream, never stage outside its root, and a
// dropped plan must leave nothing behind. The first byte chooses whether the
// rest is taken as the compressed part itself or as the decompressed entries
// (compressed here, so that the entry parser sees well-formed zlib).
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "package_writer.h"
#include "pkg/file_plan.h"
#include "pkg/package_contents.h"
#include "pkg/package_database.h"
#include "pkgfile/package_file_reader.h"

namespace {

class MemorySource final : public qv::ByteSource {
 public:
  explicit MemorySource(const std::vector<uint8_t>& data) : data_(data) {}
  ssize_t read(uint8_t* buffer, size_t n) override {
    size_t piece = std::min(n, data_.size() - offset_);
    std::memcpy(buffer, data_.data() + offset_, piece);
    offset_ += piece;
    return static_cast<ssize_t>(piece);
  }
  bool skipForward(uint64_t n) override {
    offset_ = n > data_.size() - offset_ ? data_.size() : offset_ + static_cast<size_t>(n);
    return true;
  }

 private:
  const std::vector<uint8_t>& data_;
  size_t offset_ = 0;
};

// The relative form stages below the working directory, which is the
// scratch root only while one input runs: libFuzzer keeps its corpus and
// artifacts relative to its own.
std::string root;
int outsideDirectory = -1;

int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
  if (root != path) ::remove(path);
  return 0;
}

void emptyRoot() {
  ::nftw(root.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

bool rootIsEmpty() {
  DIR* dir = ::opendir(root.c_str());
  if (!dir) abort();
  bool empty = true;
  while (struct dirent* e = ::readdir(dir))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) empty = false;
  ::closedir(dir);
  return empty;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Under $TMPDIR, which run-fuzzer points into a scratch directory it
  // removes even after a crash; a normal exit removes it here.
  const char* base = getenv("TMPDIR");
  std::string pattern =
      std::string(base && base[0] == '/' ? base : "/tmp") + "/qvfuzz-files.XXXXXX";
  if (!::mkdtemp(pattern.data())) abort();
  root = pattern;
  qv::PackageDatabase::instance().quiet = true;
  outsideDirectory = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (outsideDirectory < 0) abort();
  atexit([] {
    emptyRoot();
    ::rmdir(root.c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::vector<uint8_t> part;
  if (data[0] & 1) {
    part.assign(data + 1, data + size);
  } else {
    uLongf bound = compressBound(static_cast<uLong>(size - 1));
    part.resize(bound);
    if (compress2(part.data(), &bound, data + 1, static_cast<uLong>(size - 1), 1) != Z_OK) abort();
    part.resize(bound);
  }
  qv::Bytes file = qv::fileHeader(qv::kPackageMagic, part.size() + 6);
  qv::appendPart(file, qv::kPartFiles, part);
  MemorySource source(file);
  qv::PackageFileReader reader(source, true, nullptr);
  reader.acceptPart(qv::kPartFiles);
  if (reader.nextPart() != qv::kPartFiles) abort();

  if (::chdir(root.c_str()) != 0) abort();
  qv::InstalledPackage package("fuzz");
  package.disabled = data[0] & 2;
  bool ok;
  {
    qv::FilePlan plan;
    ok = qv::unpackFiles(package, plan, reader, true);
    for (const auto& [target, op] : plan.entries()) {
      if (target.compare(0, 2, "./") != 0 || target.find("/../") != std::string::npos ||
          target.size() >= 3 && target.compare(target.size() - 3, 3, "/..") == 0)
        abort();  // staged outside the root
    }
    if (ok && (data[0] & 4)) plan.commit();
  }
  if (!ok && !rootIsEmpty()) abort();  // a dropped plan left something
  emptyRoot();
  if (::fchdir(outsideDirectory) != 0) abort();
  return 0;
}
