/*
 * Packs a directory tree into one zlib stream: for each entry a header, its path, then the file's
 * bytes or the link's target. Walker recurses through the tree and feeds Deflater, which appends
 * its output to the caller's buffer. The entry list grows in the same order as the stream. finish
 * has to follow the last entry, since it writes out what zlib still holds and ends the stream.
 */
#include "tree_archive.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/eintr.h"
#include "base/unique_fd.h"
#include "pkgfile/file_entry.h"

namespace qv {

namespace {

// Keeps a reference to out, which must outlive it. ok() has to be checked before the first add.
class Deflater {
 public:
  Deflater(Bytes& out) : out_(out) {
    ok_ = deflateInit2(&zs_, Z_BEST_COMPRESSION, Z_DEFLATED, 15, 9, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Deflater() { deflateEnd(&zs_); }
  bool ok() const { return ok_; }

  bool add(const void* data, size_t n) { return run(data, n, Z_NO_FLUSH); }
  bool finish() { return run(nullptr, 0, Z_FINISH); }

 private:
  bool run(const void* data, size_t n, int flush) {
    zs_.next_in = static_cast<Bytef*>(const_cast<void*>(data));
    // Callers here pass at most 65536 bytes at a time, well within uInt.
    zs_.avail_in = static_cast<uInt>(n);
    uint8_t chunk[65536];
    for (;;) {
      zs_.next_out = chunk;
      zs_.avail_out = sizeof chunk;
      int rc = deflate(&zs_, flush);
      if (rc == Z_STREAM_ERROR) return false;
      out_.insert(out_.end(), chunk, chunk + (sizeof chunk - zs_.avail_out));
      // A completely filled chunk may mean more output is waiting, so plain input is done only
      // when it is used up and room is left over. Finishing goes on until zlib reports the end of
      // the stream.
      if (flush == Z_FINISH ? rc == Z_STREAM_END : zs_.avail_in == 0 && zs_.avail_out != 0)
        return true;
    }
  }

  Bytes& out_;
  z_stream zs_{};
  bool ok_ = false;
};

struct Walker {
  std::string root;
  Deflater& deflater;
  std::vector<ArchivedEntry>& entries;
  std::string& error;
  std::vector<std::string>* specialFiles;

  // Reads errno, so call it before anything else can change that.
  bool fail(const std::string& what, const std::string& path) {
    error = what + " '" + path + "': " + std::strerror(errno);
    return false;
  }

  // Writes only the header and path; the caller must then add exactly size bytes of content, none
  // for a directory.
  bool addEntry(uint16_t mode, uint32_t size, const std::string& path) {
    if (path.size() > 0xffff) {
      error = "path too long for a package: '" + path + "'";
      return false;
    }
    FileEntryHeader h;
    h.mode = mode;
    h.size = size;
    h.pathLength = static_cast<uint16_t>(path.size());
    uint8_t header[kFileEntryHeaderSize];
    encodeFileEntryHeader(h, header);
    entries.push_back({mode, size, path});
    return deflater.add(header, sizeof header) && deflater.add(path.data(), path.size());
  }

  bool addFile(const std::string& full, const std::string& path, const struct stat& st) {
    // The installed system lists its installed files one a line.
    if (path.find('\n') != std::string::npos) {
      error = "file name holding a newline: '" + full + "'";
      return false;
    }
    if (static_cast<uint64_t>(st.st_size) > UINT32_MAX) {
      error = "file larger than 4 GiB: '" + full + "'";
      return false;
    }
    // O_NOFOLLOW makes the open fail if the file was replaced by a symbolic link after lstat.
    UniqueFd fd(
        retryOnEintr([&] { return ::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW); }));
    if (!fd) return fail("cannot open", full);
    auto size = static_cast<uint32_t>(st.st_size);
    if (!addEntry(static_cast<uint16_t>(st.st_mode), size, path)) return false;
    uint8_t chunk[65536];
    // The header already states the size, so exactly that many bytes must follow: 150000 bytes go
    // as 65536, 65536 and 18928. Bytes appended meanwhile are left out, and an early end fails the
    // build.
    uint32_t left = size;
    while (left > 0) {
      ssize_t got = retryOnEintr(
          [&] { return ::read(fd.get(), chunk, std::min<size_t>(left, sizeof chunk)); });
      if (got < 0) return fail("cannot read", full);
      if (got == 0) {
        error = "file changed size while being packed: '" + full + "'";
        return false;
      }
      if (!deflater.add(chunk, static_cast<size_t>(got))) return false;
      left -= static_cast<uint32_t>(got);
    }
    return true;
  }

  // Depth first, with a directory's entry ahead of its contents. The root has an empty prefix and
  // no entry of its own, so paths come out relative, such as "etc" and then "etc/hosts".
  bool walk(const std::string& dirPath, const std::string& prefix) {
    DIR* dir = ::opendir(dirPath.c_str());
    if (!dir) return fail("cannot open directory", dirPath);
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error; only errno tells them apart.
    errno = 0;
    while (struct dirent* e = ::readdir(dir)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
        names.push_back(e->d_name);
    }
    bool readFailed = errno != 0;
    ::closedir(dir);
    if (readFailed) return fail("cannot read directory", dirPath);
    // readdir gives no fixed order; sorting makes the entry order depend on the names alone.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      std::string full = dirPath + "/" + name;
      std::string path = prefix.empty() ? name : prefix + "/" + name;
      struct stat st;
      // lstat, so a link is stored as a link and a link to a directory is not descended into.
      if (::lstat(full.c_str(), &st) != 0) return fail("cannot stat", full);
      if (S_ISDIR(st.st_mode)) {
        if (!addEntry(static_cast<uint16_t>(st.st_mode), 0, path) || !walk(full, path))
          return false;
      } else if (S_ISREG(st.st_mode)) {
        if (!addFile(full, path, st)) return false;
      } else if (S_ISLNK(st.st_mode)) {
        char target[4096];
        ssize_t n = ::readlink(full.c_str(), target, sizeof target);
        // readlink does not report a cut-off target, so a result that fills the buffer is refused;
        // up to 4095 bytes pass.
        if (n < 0 || static_cast<size_t>(n) >= sizeof target) return fail("cannot read link", full);
        if (!addEntry(static_cast<uint16_t>(st.st_mode), static_cast<uint32_t>(n), path) ||
            !deflater.add(target, static_cast<size_t>(n)))
          return false;
      } else if (specialFiles) {
        specialFiles->push_back(path);
      } else {
        error = "not a regular file, directory or symbolic link: '" + full + "'";
        return false;
      }
    }
    return true;
  }
};

}  // namespace

bool archiveTree(const std::string& root, Bytes& compressed, std::vector<ArchivedEntry>& entries,
                 std::string& error, std::vector<std::string>* specialFiles) {
  // stat follows links here, so root itself may be a symbolic link to a directory.
  struct stat st;
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    error = "not a directory: '" + root + "'";
    return false;
  }
  // Earlier contents are dropped; after a failure further down, both may hold a partial result.
  compressed.clear();
  entries.clear();
  Deflater deflater(compressed);
  if (!deflater.ok()) {
    error = "cannot start compression";
    return false;
  }
  Walker walker{root, deflater, entries, error, specialFiles};
  if (!walker.walk(root, "")) return false;
  if (!deflater.finish()) {
    error = "compression failed";
    return false;
  }
  return true;
}

}  // namespace qv
