#pragma once
// An initramfs: a cpio archive in the "newc" format, compressed with gzip.
// Entries are collected first; write() sorts them so that every directory
// comes before what it holds, adding missing parent directories (the
// kernel's unpacker creates none by itself).
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qv::media {

class CpioArchive {
 public:
  // Paths are inside the archive, without a leading "/" ("sbin/init").
  void addDirectory(const std::string& path, mode_t mode = 0755);
  void addFile(const std::string& path, std::vector<uint8_t> data, mode_t mode = 0644);
  void addCharDevice(const std::string& path, unsigned major, unsigned minor, mode_t mode = 0600);
  bool contains(const std::string& path) const { return entries_.count(path) != 0; }

  // The uncompressed archive bytes, entries in path order, then the trailer.
  std::vector<uint8_t> bytes() const;
  // Writes the archive compressed with gzip; false with a message on failure.
  bool writeGzip(const std::string& outputPath) const;

 private:
  struct Entry {
    uint32_t mode;  // type and permission bits
    std::vector<uint8_t> data;
    unsigned rdevMajor = 0, rdevMinor = 0;
  };
  void addParents(const std::string& path);
  std::map<std::string, Entry> entries_;
};

}  // namespace qv::media
