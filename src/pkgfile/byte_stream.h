#pragma once
// The byte streams a package file is read from and copied to.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace qv {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to n bytes; 0 at the end, -1 on error. Waits for at least one byte.
  virtual ssize_t read(uint8_t* buffer, size_t n) = 0;
  // Moves forward by n bytes without reading them; false when the source
  // cannot be repositioned (a pipe), in which case nothing moved.
  virtual bool skipForward(uint64_t n) = 0;
};

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual bool write(const uint8_t* data, size_t n) = 0;
};

// A source on a descriptor (not owned); reads repeat on EINTR.
class FdSource final : public ByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  ssize_t read(uint8_t* buffer, size_t n) override;
  bool skipForward(uint64_t n) override;

 private:
  int fd_;
  int seekable_ = -1;  // unknown until the first skip
};

// A sink on a descriptor (not owned); writes the whole buffer.
class FdSink final : public ByteSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  bool write(const uint8_t* data, size_t n) override;

 private:
  int fd_;
};

}  // namespace qv
