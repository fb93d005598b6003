#pragma once
// Helpers of the disk tests: image files in a scratch directory of their own
// and little-endian fields read back from an image.
#include <cstdint>
#include <string>
#include <vector>

namespace qv::test {

// A scratch directory under $TMPDIR (or /tmp), removed with everything in it.
class ImageDirectory {
 public:
  ImageDirectory();
  ~ImageDirectory();
  ImageDirectory(const ImageDirectory&) = delete;
  ImageDirectory& operator=(const ImageDirectory&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A sparse file of that many bytes, made afresh; a symbolic link in its
// place is refused.
void createSparseFile(const std::string& path, uint64_t bytes);
// Bytes of a file at an offset.
std::vector<uint8_t> readAt(const std::string& path, uint64_t offset, size_t n);
uint32_t le32At(const std::string& path, uint64_t offset);
uint16_t le16At(const std::string& path, uint64_t offset);

// The figures e2fsck prints for a clean file system in its summary line,
// "LABEL: USED/INODES files (N% non-contiguous), USED/BLOCKS blocks".
std::string e2fsckSummary(const std::string& label, uint32_t usedInodes, uint32_t inodes,
                          uint32_t usedBlocks, uint32_t blocks, const char* nonContiguous);

}  // namespace qv::test
