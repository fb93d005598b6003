#include "pkgfile/inflate_stream.h"

#include <algorithm>
#include <cstring>

namespace qv {

namespace {
// The compressed part is taken in 4 KiB pieces and inflated into a 4 KiB
// window; larger buffers measured no faster (zlib's own speed decides).
constexpr size_t kInputSize = 4096;
constexpr size_t kOutputSize = 4096;
}  // namespace

InflateStream::InflateStream(PackageFileReader& reader)
    : reader_(reader), input_(new uint8_t[kInputSize]), output_(new uint8_t[kOutputSize]) {
  initialised_ = inflateInit2(&zs_, 15) == Z_OK;
  if (!initialised_) failed_ = true;
}

InflateStream::~InflateStream() {
  if (initialised_) inflateEnd(&zs_);
}

bool InflateStream::refill() {
  // Keep the last byte handed out in front so that it can be given back.
  if (outStart_ > 0) {
    output_[0] = output_[outStart_ - 1];
    outStart_ = outEnd_ = 1;
  }
  while (!failed_ && !finished_) {
    if (zs_.avail_in == 0) {
      size_t got = reader_.readSome(input_.get(), kInputSize);
      if (got == 0) {  // the part or the source ended inside the stream
        failed_ = true;
        return false;
      }
      zs_.next_in = input_.get();
      zs_.avail_in = static_cast<uInt>(got);
    }
    zs_.next_out = output_.get() + outEnd_;
    zs_.avail_out = static_cast<uInt>(kOutputSize - outEnd_);
    int rc = inflate(&zs_, Z_NO_FLUSH);
    outEnd_ = kOutputSize - zs_.avail_out;
    if (rc == Z_STREAM_END) {
      finished_ = true;
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      failed_ = true;
      return false;
    }
    if (outEnd_ > outStart_) return true;
  }
  return outEnd_ > outStart_;
}

ssize_t InflateStream::read(uint8_t* out, size_t n) {
  if (outStart_ == outEnd_ && !refill()) return failed_ ? -1 : 0;
  size_t piece = std::min(n, outEnd_ - outStart_);
  std::memcpy(out, output_.get() + outStart_, piece);
  outStart_ += piece;
  return static_cast<ssize_t>(piece);
}

bool InflateStream::readExact(uint8_t* out, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t got = read(out + done, n - done);
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

bool InflateStream::skip(uint64_t n) {
  while (n > 0) {
    if (outStart_ == outEnd_ && !refill()) return false;
    size_t piece = static_cast<size_t>(std::min<uint64_t>(n, outEnd_ - outStart_));
    outStart_ += piece;
    n -= piece;
  }
  return true;
}

int InflateStream::get() {
  uint8_t byte;
  return read(&byte, 1) == 1 ? byte : -1;
}

bool InflateStream::putBack() {
  if (outStart_ == 0) return false;
  --outStart_;
  return true;
}

}  // namespace qv
