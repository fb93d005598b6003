#include "pkgfile/byte_stream.h"

#include <unistd.h>

#include <cerrno>

#include "base/eintr.h"
#include "base/io.h"

namespace qv {

ssize_t FdSource::read(uint8_t* buffer, size_t n) {
  return retryOnEintr([&] { return ::read(fd_, buffer, n); });
}

bool FdSource::skipForward(uint64_t n) {
  if (seekable_ == 0) return false;
  if (n > static_cast<uint64_t>(INT64_MAX)) return false;
  off_t here = ::lseek(fd_, 0, SEEK_CUR);
  if (here < 0) {
    seekable_ = 0;
    return false;
  }
  seekable_ = 1;
  // A seek past the end succeeds; the following read then finds nothing,
  // which is how a part running past the end shows up.
  return ::lseek(fd_, static_cast<off_t>(n), SEEK_CUR) >= 0;
}

bool FdSink::write(const uint8_t* data, size_t n) {
  return writeFully(fd_, data, n);
}

}  // namespace qv
