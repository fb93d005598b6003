#pragma once
// One entry of the decompressed files part: a 30-byte header, the path and
// the file's bytes.
#include <cstddef>
#include <cstdint>
#include <string>

namespace qv {

constexpr size_t kFileEntryHeaderSize = 30;
constexpr size_t kEntryModeOffset = 0;         // 2 bytes, st_mode layout
constexpr size_t kEntrySkipOffset = 23;        // 1 byte: non-zero means not installed
constexpr size_t kEntrySizeOffset = 24;        // 4 bytes: data bytes after the path
constexpr size_t kEntryPathLengthOffset = 28;  // 2 bytes

constexpr uint16_t kModeTypeMask = 0xF000;
constexpr uint16_t kModeRegular = 0x8000;
constexpr uint16_t kModeDirectory = 0x4000;
constexpr uint16_t kModeSymlink = 0xA000;

struct FileEntryHeader {
  uint16_t mode = 0;
  uint8_t skip = 0;
  uint32_t size = 0;
  uint16_t pathLength = 0;

  bool isRegular() const { return (mode & kModeTypeMask) == kModeRegular; }
  bool isDirectory() const { return (mode & kModeTypeMask) == kModeDirectory; }
  bool isSymlink() const { return (mode & kModeTypeMask) == kModeSymlink; }
};

FileEntryHeader decodeFileEntryHeader(const uint8_t* bytes);
void encodeFileEntryHeader(const FileEntryHeader& header, uint8_t* bytes);

}  // namespace qv
