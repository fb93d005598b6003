/*
 * Builds a cpio archive in memory and writes it out compressed. The add methods collect entries in
 * a map keyed by path and fill in missing parents; bytes() then lays the map out in key order, and
 * writeGzip compresses that in one step. The output file is opened only once compression has
 * succeeded, so a failure there leaves an earlier file as it was.
 */
#include "cpio_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstdio>

#include "base/unique_fd.h"
#include "base/io.h"
#include "media_messages.h"

namespace qv::media {

namespace {

void appendHex(std::vector<uint8_t>& out, uint32_t value) {
  // Eight digits and the terminating zero that snprintf writes; only the digits are appended.
  char text[9];
  std::snprintf(text, sizeof text, "%08X", value);
  out.insert(out.end(), text, text + 8);
}

// Padding is counted from the start of the archive, which works because out holds everything
// written so far.
void padToFour(std::vector<uint8_t>& out) {
  while (out.size() % 4) out.push_back(0);
}

// One newc header: magic, 13 fields of 8 hexadecimal digits, the name with
// its terminating zero, padding to 4 bytes; then the data, padded likewise.
void appendEntry(std::vector<uint8_t>& out, uint32_t inode, const std::string& name, uint32_t mode,
                 const std::vector<uint8_t>& data, unsigned rdevMajor, unsigned rdevMinor) {
  static const char kMagic[] = "070701";
  out.insert(out.end(), kMagic, kMagic + 6);
  // Owner, group and modification time are zero, so the same entries give the same bytes. The name
  // size counts the terminating zero: "init" is stored as 5, and its 110-byte header and name are
  // padded from 115 to 116.
  const uint32_t fields[13] = {inode, mode, 0, 0, S_ISDIR(mode) ? 2u : 1u, 0, static_cast<uint32_t>(data.size()),
                               0, 0, rdevMajor, rdevMinor, static_cast<uint32_t>(name.size() + 1), 0};
  for (uint32_t f : fields) appendHex(out, f);
  out.insert(out.end(), name.begin(), name.end());
  out.push_back(0);
  padToFour(out);
  out.insert(out.end(), data.begin(), data.end());
  padToFour(out);
}

}  // namespace

void CpioArchive::addParents(const std::string& path) {
  for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    std::string parent = path.substr(0, slash);
    // "lib/modules/x" adds "lib" and "lib/modules" but not itself. A parent already present is
    // kept, so the mode given to addDirectory survives later additions below it.
    if (!entries_.count(parent)) entries_[parent] = Entry{S_IFDIR | 0755, {}};
  }
}

void CpioArchive::addDirectory(const std::string& path, mode_t mode) {
  addParents(path);
  // A second call for the same path replaces the entry, also one that addParents made. The mask
  // keeps the caller's mode from altering the file type.
  entries_[path] = Entry{S_IFDIR | (mode & 07777), {}};
}

void CpioArchive::addFile(const std::string& path, std::vector<uint8_t> data, mode_t mode) {
  addParents(path);
  entries_[path] = Entry{S_IFREG | (mode & 07777), std::move(data)};
}

void CpioArchive::addCharDevice(const std::string& path, unsigned major, unsigned minor, mode_t mode) {
  addParents(path);
  entries_[path] = Entry{S_IFCHR | (mode & 07777), {}, major, minor};
}

std::vector<uint8_t> CpioArchive::bytes() const {
  std::vector<uint8_t> out;
  // Each entry gets its own inode number, so none looks like a hard link to another.
  uint32_t inode = 1;
  // std::map orders "a" before "a/b": every directory precedes its contents.
  for (const auto& [path, e] : entries_) appendEntry(out, inode++, path, e.mode, e.data, e.rdevMajor, e.rdevMinor);
  appendEntry(out, 0, "TRAILER!!!", 0, {}, 0, 0);
  return out;
}

bool CpioArchive::writeGzip(const std::string& outputPath) const {
  std::vector<uint8_t> raw = bytes();
  // Zeroed allocator fields make zlib use its default allocation functions.
  z_stream z{};
  // Window bits 15 + 16: a gzip wrapper around the deflate stream.
  if (deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  // Room for the worst case lets a single deflate call finish; any result but Z_STREAM_END is
  // therefore a failure.
  std::vector<uint8_t> packed(deflateBound(&z, static_cast<uLong>(raw.size())));
  z.next_in = raw.data();
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = packed.data();
  z.avail_out = static_cast<uInt>(packed.size());
  int result = deflate(&z, Z_FINISH);
  size_t size = z.total_out;
  deflateEnd(&z);
  if (result != Z_STREAM_END) {
    reportProblem("compressing the initramfs failed");
    return false;
  }
  UniqueFd out(::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  // The buffer is sized for the bound, so just the bytes deflate produced are written.
  if (!out || !writeFully(out.get(), packed.data(), size)) {
    reportFileProblem(outputPath);
    return false;
  }
  return true;
}

}  // namespace qv::media
