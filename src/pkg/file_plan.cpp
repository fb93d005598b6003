#include "pkg/file_plan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/eintr.h"
#include "base/io.h"

namespace qv {

namespace {

constexpr size_t kOutputBufferSize = 16 * 1024;
constexpr size_t kCopyPiece = 16 * 1024;
const char kFallbackStagingDirectory[] = "/ram";

// Where a file of expectedSize bytes for target is staged: the nearest
// existing ancestor of the target when its file system has room for the size
// plus a tenth, otherwise the fallback.
std::string stagingDirectory(const std::string& target, uint64_t expectedSize) {
  if (expectedSize == 0) return kFallbackStagingDirectory;
  std::string candidate = parentDirectory(target);
  for (;;) {
    struct statfs fs;
    if (::statfs(candidate.c_str(), &fs) == 0) {
      uint64_t room = static_cast<uint64_t>(fs.f_bsize) * static_cast<uint64_t>(fs.f_bfree);
      if (expectedSize + expectedSize / 10 < room) return candidate;
      return kFallbackStagingDirectory;
    }
    if (candidate == "/" || candidate == ".") return kFallbackStagingDirectory;
    candidate = parentDirectory(candidate);
  }
}

// A copy across file systems goes to a temporary name beside the target and
// is renamed over it, so a failed copy (a full disk) leaves the old file
// whole instead of truncated, and a link at the target is replaced rather
// than written through. A failure is reported.
void copyIntoPlace(const std::string& source, const std::string& target) {
  std::string temporary = target + ".XXXXXX";
  UniqueFd fd(::mkstemp(temporary.data()));
  if (!fd) {
    reportSystemError("copy");
    return;
  }
  struct stat st;
  bool ok = ::fstat(fd.get(), &st) == 0 && ::stat(source.c_str(), &st) == 0 &&
            ::fchmod(fd.get(), st.st_mode & 07777) == 0;
  fd.reset();
  if (!ok || !copyFile(source, temporary) || ::rename(temporary.c_str(), target.c_str()) != 0) {
    int savedErrno = errno;
    ::unlink(temporary.c_str());
    errno = savedErrno != 0 ? savedErrno : EIO;
    reportSystemError("copy");
  }
}

// Empties a directory one level deep (entries whose names begin with "."
// stay, and so do subdirectories) and removes it when that left it empty.
void removeDirectory(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return;
  while (struct dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '\0' || entry->d_name[0] == '.') continue;
    ::unlink((path + "/" + entry->d_name).c_str());
  }
  ::closedir(dir);
  ::rmdir(path.c_str());
}

}  // namespace

// ---- StagedOutput ----

StagedOutput::StagedOutput(UniqueFd fd, int error) : fd_(std::move(fd)), error_(error) {
  if (error_ == 0 && !fd_) error_ = EBADF;
}

StagedOutput::StagedOutput(StagedOutput&& other) noexcept
    : fd_(std::move(other.fd_)),
      error_(std::exchange(other.error_, EBADF)),
      buffer_(std::move(other.buffer_)),
      used_(std::exchange(other.used_, 0)) {}

StagedOutput& StagedOutput::operator=(StagedOutput&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::move(other.fd_);
    error_ = std::exchange(other.error_, EBADF);
    buffer_ = std::move(other.buffer_);
    used_ = std::exchange(other.used_, 0);
  }
  return *this;
}

StagedOutput::~StagedOutput() {
  close();
}

void StagedOutput::fail(int error) {
  if (error_ == 0) error_ = error != 0 ? error : EIO;
}

void StagedOutput::write(const void* data, size_t n) {
  if (error_ != 0 || n == 0) return;
  if (used_ + n > kOutputBufferSize && !flush()) return;
  if (n >= kOutputBufferSize) {
    if (!writeFully(fd_.get(), data, n)) fail(errno);
    return;
  }
  if (!buffer_) buffer_.reset(new uint8_t[kOutputBufferSize]);
  std::memcpy(buffer_.get() + used_, data, n);
  used_ += n;
}

bool StagedOutput::flush() {
  if (error_ == 0 && used_ > 0 && !writeFully(fd_.get(), buffer_.get(), used_)) fail(errno);
  used_ = 0;
  return error_ == 0;
}

bool StagedOutput::close() {
  if (!fd_) return error_ == 0;
  flush();
  if (::close(fd_.release()) != 0) fail(errno);
  return error_ == 0;
}

// ---- FilePlan ----

FilePlan::~FilePlan() {
  for (const std::string& path : temporaries_) ::unlink(path.c_str());
}

void FilePlan::discardTemporary(const std::string& path) {
  ::unlink(path.c_str());
  temporaries_.erase(path);
}

void FilePlan::record(const std::string& target, Kind kind, std::string source) {
  auto it = entries_.find(target);
  if (it == entries_.end()) {
    entries_.emplace(target, Operation{kind, std::move(source)});
    return;
  }
  // The staged file of a replaced entry is deleted at once; other kinds own
  // nothing on disk.
  if (it->second.kind == Kind::StagedFile) discardTemporary(it->second.source);
  it->second = Operation{kind, std::move(source)};
}

StagedOutput FilePlan::stageFile(const std::string& target, uint64_t expectedSize, mode_t mode) {
  std::string path = stagingDirectory(target, expectedSize) + "/tmpXXXXXX";
  UniqueFd fd(::mkostemp(path.data(), O_CLOEXEC));
  if (!fd) return StagedOutput(UniqueFd(), errno);
  temporaries_.insert(path);
  if (mode != 0 && ::fchmod(fd.get(), mode & 07777) != 0) {
    int error = errno;
    discardTemporary(path);
    return StagedOutput(UniqueFd(), error);
  }
  record(target, Kind::StagedFile, path);
  return StagedOutput(std::move(fd), 0);
}

void FilePlan::scheduleMove(const std::string& source, const std::string& target) {
  record(target, Kind::Move, source);
}

void FilePlan::scheduleSymlink(const std::string& linkText, const std::string& target) {
  record(target, Kind::Symlink, linkText);
}

void FilePlan::scheduleRemove(const std::string& target) {
  struct stat st;
  if (::stat(target.c_str(), &st) == 0) {
    record(target, Kind::Remove, {});
    return;
  }
  // Nothing to remove: a pending operation for the path is cancelled. Its
  // temporary file, if any, stays until the plan ends.
  entries_.erase(target);
}

bool FilePlan::prepareDirectory(const std::string& path) {
  auto it = entries_.find(path);
  if (it != entries_.end()) {
    if (it->second.kind != Kind::Remove) return false;
    entries_.erase(it);
  }
  // Only a path that is missing can become a directory at commit: a file
  // stat'ed with a trailing "/" fails too (ENOTDIR), and must not pass.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return errno == ENOENT;
  return S_ISDIR(st.st_mode);
}

void FilePlan::commit() {
  for (const auto& [target, op] : entries_) {
    if (op.kind == Kind::Remove) {
      if (::unlink(target.c_str()) != 0 && errno == EISDIR) removeDirectory(target);
    } else if (op.kind == Kind::Symlink) {
      makeDirectories(parentDirectory(target));
      ::unlink(target.c_str());
      if (::symlink(op.source.c_str(), target.c_str()) != 0) reportSystemError("symlink");
    }
  }
  for (const auto& [target, op] : entries_) {
    if (op.kind != Kind::Move && op.kind != Kind::StagedFile) continue;
    makeDirectories(parentDirectory(target));
    if (::rename(op.source.c_str(), target.c_str()) == 0) {
      temporaries_.erase(op.source);
    } else if (errno == EXDEV) {
      // The staged copy in the fallback directory is removed with the
      // plan's other leftovers below.
      copyIntoPlace(op.source, target);
    } else {
      reportSystemError("rename");
    }
  }
  entries_.clear();
  for (const std::string& path : temporaries_) ::unlink(path.c_str());
  temporaries_.clear();
}

// ---- helpers ----

std::string parentDirectory(std::string_view path) {
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  path = path.substr(0, end);
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  while (slash > 0 && path[slash - 1] == '/') --slash;
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

void makeDirectories(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) == 0 || errno == EEXIST) return;
  makeDirectories(parentDirectory(path));
  ::mkdir(path.c_str(), 0777);
}

bool copyFile(const std::string& source, const std::string& target) {
  struct stat st;
  if (::stat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  UniqueFd out(retryOnEintr([&] {
    return ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777);
  }));
  UniqueFd in(retryOnEintr([&] { return ::open(source.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!out || !in) return false;
  std::unique_ptr<uint8_t[]> chunk(new uint8_t[kCopyPiece]);
  for (;;) {
    ssize_t got = retryOnEintr([&] { return ::read(in.get(), chunk.get(), kCopyPiece); });
    if (got < 0) return false;
    if (got == 0) return true;
    ssize_t put =
        retryOnEintr([&] { return ::write(out.get(), chunk.get(), static_cast<size_t>(got)); });
    if (put != got) return false;
  }
}

}  // namespace qv
