/*
 * Supplies the engine tests with captured standard output, a temporary working directory and
 * package bytes built in memory. The two scope classes change state of the whole process and put
 * it back in their destructors, so nested uses must end in reverse order. For packages,
 * encodeEntries makes the raw entries, an outside compressor packs them and packageWithFilesPart
 * wraps the result.
 */
#include "engine_fixtures.h"

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <stdexcept>

#include "package_writer.h"
#include "pkgfile/file_entry.h"
#include "pkgfile/package_file_reader.h"

namespace qv::test {

StdoutCapture::StdoutCapture() {
  // Text still buffered from before must reach the old output, not the capture file.
  std::fflush(stdout);
  saved_ = ::dup(1);
  int fd = ::open(dir_.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (saved_ < 0 || fd < 0 || ::dup2(fd, 1) < 0) throw std::runtime_error("capture stdout");
  ::close(fd);
}

StdoutCapture::~StdoutCapture() {
  // Restores descriptor 1 when a test leaves the scope without calling text().
  text();
}

std::string StdoutCapture::text() {
  if (saved_ >= 0) {
    // Flushing has to come before dup2, or the buffered tail would go to the restored output and
    // be absent from the capture.
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
    // Marks the capture as ended; later calls skip the restore and return the kept text again.
    saved_ = -1;
    std::vector<uint8_t> bytes = readFile(dir_.file("out"));
    captured_.assign(bytes.begin(), bytes.end());
  }
  return captured_;
}

WorkingDirectory::WorkingDirectory(const std::string& path) {
  char buffer[PATH_MAX];
  // The old directory is read before the change, as it could not be learned afterwards.
  if (!::getcwd(buffer, sizeof buffer) || ::chdir(path.c_str()) != 0)
    throw std::runtime_error("chdir " + path);
  previous_ = buffer;
}

WorkingDirectory::~WorkingDirectory() {
  if (::chdir(previous_.c_str()) != 0) std::perror("chdir back");
}

std::vector<uint8_t> encodeEntries(const std::vector<RawEntry>& entries) {
  std::vector<uint8_t> raw;
  for (const RawEntry& e : entries) {
    FileEntryHeader h;
    h.mode = e.mode;
    h.skip = e.skip;
    // A statedSize of 0 or more overrides the real length, so {data "abc", statedSize 10} claims
    // ten bytes but supplies three.
    h.size = static_cast<uint32_t>(e.statedSize >= 0 ? static_cast<uint64_t>(e.statedSize)
                                                     : e.data.size());
    h.pathLength = static_cast<uint16_t>(e.path.size());
    uint8_t header[kFileEntryHeaderSize];
    encodeFileEntryHeader(h, header);
    raw.insert(raw.end(), header, header + sizeof header);
    raw.insert(raw.end(), e.path.begin(), e.path.end());
    raw.insert(raw.end(), e.data.begin(), e.data.end());
  }
  return raw;
}

namespace {

std::vector<uint8_t> compressWith(const std::string& command, const std::vector<uint8_t>& raw) {
  TempDir dir;
  writeFile(dir.file("raw"), raw);
  std::string full = command + " < '" + dir.file("raw") + "' > '" + dir.file("z") + "'";
  if (runCommand(full) != 0) throw std::runtime_error("compress: " + command);
  return readFile(dir.file("z"));
}

}  // namespace

std::vector<uint8_t> pythonZlib(const std::vector<uint8_t>& raw, int level) {
  return compressWith(
      "python3 -c 'import sys, zlib; "
      "sys.stdout.buffer.write(zlib.compress(sys.stdin.buffer.read(), " +
          std::to_string(level) + "))'",
      raw);
}

std::vector<uint8_t> pigzZlib(const std::vector<uint8_t>& raw) {
  return compressWith("pigz -z -c", raw);
}

std::vector<uint8_t> packageWithFilesPart(const std::string& name,
                                          const std::vector<uint8_t>& compressed) {
  Package p(name);
  p.version = 0x01006600;  // 1.0
  Bytes body;
  appendPart(body, kPartHeader, encodeHeaderRecord(p));
  appendPart(body, kPartFiles, compressed);
  // The file header takes the length of the body, so both parts must be appended before it is
  // made.
  Bytes file = fileHeader(kPackageMagic, body.size());
  file.insert(file.end(), body.begin(), body.end());
  return file;
}

}  // namespace qv::test
