#pragma once
// Fixtures of the package engine tests: standard output captured byte for
// byte, a scoped working directory, and files parts whose zlib stream is made
// by a tool nobody here wrote.
#include <cstdint>
#include <string>
#include <vector>

#include "test_support.h"

namespace qv::test {

// Redirects descriptor 1 (and stdout) into a file until text() is called.
class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;
  // Ends the capture and returns everything written meanwhile.
  std::string text();

 private:
  TempDir dir_;
  int saved_ = -1;
  std::string captured_;
};

// Changes the working directory for the scope.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const std::string& path);
  ~WorkingDirectory();

 private:
  std::string previous_;
};

struct RawEntry {
  uint16_t mode;
  std::string path;
  std::string data;
  uint8_t skip = 0;
  // Stated size when it differs from data.size() (damaged entries).
  int64_t statedSize = -1;
};

// The decompressed bytes of a files part.
std::vector<uint8_t> encodeEntries(const std::vector<RawEntry>& entries);
// zlib streams of bytes (RFC 1950) by Python's zlib module and by pigz.
std::vector<uint8_t> pythonZlib(const std::vector<uint8_t>& raw, int level = 6);
std::vector<uint8_t> pigzZlib(const std::vector<uint8_t>& raw);
// A package file with a header part (name, version 1.0) and a files part
// holding compressed.
std::vector<uint8_t> packageWithFilesPart(const std::string& name,
                                          const std::vector<uint8_t>& compressed);

}  // namespace qv::test
