/*
 * Creates disk images, reads bytes and little-endian numbers back from them, and builds the
 * summary line expected of e2fsck. Each file helper opens and closes the file itself, so no
 * descriptor is shared between calls, and failures are thrown as exceptions.
 */
#include "disk_image.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "test_support.h"

namespace qv::test {

ImageDirectory::ImageDirectory() : path_(makeScratchDirectory("qvdisk")) {}

ImageDirectory::~ImageDirectory() {
  removeTree(path_);
}

void createSparseFile(const std::string& path, uint64_t bytes) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  // O_TRUNC has already dropped old contents, so the file grown here reads as zeros throughout.
  bool made = fd >= 0 && ::ftruncate(fd, static_cast<off_t>(bytes)) == 0;
  if (fd >= 0) ::close(fd);
  if (!made) throw std::runtime_error("create " + path);
}

std::vector<uint8_t> readAt(const std::string& path, uint64_t offset, size_t n) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<uint8_t> bytes(n);
  // A short read counts as a failure, so a range running past the end of the image throws instead
  // of returning zeros.
  bool read = fd >= 0 && ::pread(fd, bytes.data(), n, static_cast<off_t>(offset)) == static_cast<ssize_t>(n);
  if (fd >= 0) ::close(fd);
  if (!read) throw std::runtime_error("read " + path);
  return bytes;
}

uint32_t le32At(const std::string& path, uint64_t offset) {
  std::vector<uint8_t> b = readAt(path, offset, 4);
  // The top byte is widened to unsigned first; as an int, a value of 0x80 or more would be shifted
  // into the sign bit.
  return b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
}

uint16_t le16At(const std::string& path, uint64_t offset) {
  std::vector<uint8_t> b = readAt(path, offset, 2);
  return static_cast<uint16_t>(b[0] | b[1] << 8);
}

std::string e2fsckSummary(const std::string& label, uint32_t usedInodes, uint32_t inodes,
                          uint32_t usedBlocks, uint32_t blocks, const char* nonContiguous) {
  char line[200];
  std::snprintf(line, sizeof line, "%s: %u/%u files (%s%% non-contiguous), %u/%u blocks", label.c_str(),
                usedInodes, inodes, nonContiguous, usedBlocks, blocks);
  return line;
}

}  // namespace qv::test
