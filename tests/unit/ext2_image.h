#pragma once
// Formatting an image file with the ext2 formatter, for the disk tests.
#include <fcntl.h>

#include <cstdint>
#include <string>
#include <utility>

#include "base/unique_fd.h"
#include "disk/ext2_formatter.h"

namespace qv::test {

// Formats the image file (or the byte range from offset) with the ext2
// formatter until it finishes or fails; returns the last step result.
inline int formatImage(const std::string& path, uint64_t bytes, bool journal = true, uint64_t offset = 0) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd) return SteppedJob::kFailed;
  Ext2Formatter formatter(std::move(fd), bytes, "system", offset, journal);
  int r;
  do {
    r = formatter.step();
  } while (r != SteppedJob::kFailed && r != SteppedJob::kFinished);
  return r;
}

}  // namespace qv::test
