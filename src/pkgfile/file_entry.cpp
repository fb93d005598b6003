/*
 * Converts the fixed entry header between its little-endian bytes and the struct; callers supply a
 * buffer of at least kFileEntryHeaderSize bytes.
 */
#include "pkgfile/file_entry.h"

#include <cstring>

#include "base/byte_order.h"

namespace qv {

FileEntryHeader decodeFileEntryHeader(const uint8_t* bytes) {
  FileEntryHeader h;
  h.mode = loadLe16(bytes + kEntryModeOffset);
  h.skip = bytes[kEntrySkipOffset];
  h.size = loadLe32(bytes + kEntrySizeOffset);
  h.pathLength = loadLe16(bytes + kEntryPathLengthOffset);
  return h;
}

void encodeFileEntryHeader(const FileEntryHeader& h, uint8_t* bytes) {
  // Bytes 2 to 22 have no struct field, so they are written as zeros.
  std::memset(bytes, 0, kFileEntryHeaderSize);
  storeLe16(bytes + kEntryModeOffset, h.mode);
  bytes[kEntrySkipOffset] = h.skip;
  storeLe32(bytes + kEntrySizeOffset, h.size);
  storeLe16(bytes + kEntryPathLengthOffset, h.pathLength);
}

}  // namespace qv
