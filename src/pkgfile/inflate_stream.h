#pragma once
// The decompressed bytes of a files part: a zlib stream (window bits 15) read
// through the package reader, so the compressed bytes are hashed and copied
// as they pass. One byte can be given back.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "pkgfile/package_file_reader.h"

namespace qv {

class InflateStream {
 public:
  explicit InflateStream(PackageFileReader& reader);
  ~InflateStream();
  InflateStream(const InflateStream&) = delete;
  InflateStream& operator=(const InflateStream&) = delete;

  // Up to n bytes; 0 at the end of the stream, -1 on corrupt or truncated data.
  ssize_t read(uint8_t* out, size_t n);
  // Exactly n bytes; false on the end of the stream or an error.
  bool readExact(uint8_t* out, size_t n);
  // Passes over n bytes.
  bool skip(uint64_t n);
  int get();
  bool putBack();
  // The zlib stream ended cleanly (its check value matched).
  bool finished() const { return finished_; }
  bool failed() const { return failed_; }

 private:
  bool refill();

  PackageFileReader& reader_;
  z_stream zs_{};
  bool initialised_ = false;
  bool finished_ = false;
  bool failed_ = false;
  std::unique_ptr<uint8_t[]> input_;
  std::unique_ptr<uint8_t[]> output_;
  size_t outStart_ = 0;
  size_t outEnd_ = 0;
};

}  // namespace qv
