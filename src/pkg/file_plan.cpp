#include "pkg/file_plan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "base/eintr.h"
#include "base/io.h"

namespace qv {

namespace {

constexpr size_t kOutputBufferSize = 64 * 1024;
constexpr size_t kCopyPiece = 16 * 1024;
const char kFallbackStagingDirectory[] = "/ram";

constexpr int kTemporaryAttempts = 100;
// Bytes that outputs opened before a statfs may still hold in their buffers.
constexpr uint64_t kUnflushedSlack = 1024 * 1024;
const char kNameCharacters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// The room a staged file needs: its expected size plus a tenth.
uint64_t needed(uint64_t expectedSize) {
  return expectedSize + expectedSize / 10;
}

uint64_t nextName(uint64_t& state) {
  // splitmix64: the names need only be spread, O_EXCL makes them safe.
  uint64_t z = (state += 0x9E3779B97F4A7C15u);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
  return z ^ (z >> 31);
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

StagedOutput::StagedOutput(UniqueFd fd, int error, std::shared_ptr<uint64_t> written)
    : StagedOutput(std::move(fd), error) {
  written_ = std::move(written);
}

StagedOutput::StagedOutput(StagedOutput&& other) noexcept
    : fd_(std::move(other.fd_)),
      error_(std::exchange(other.error_, EBADF)),
      buffer_(std::move(other.buffer_)),
      used_(std::exchange(other.used_, 0)),
      written_(std::move(other.written_)) {}

StagedOutput& StagedOutput::operator=(StagedOutput&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::move(other.fd_);
    error_ = std::exchange(other.error_, EBADF);
    buffer_ = std::move(other.buffer_);
    used_ = std::exchange(other.used_, 0);
    written_ = std::move(other.written_);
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
  if (written_) *written_ += n;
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
  auto [it, added] = entries_.try_emplace(target, Operation{kind, std::string()});
  if (added) {
    it->second.source = std::move(source);
    return;
  }
  // The staged file of a replaced entry is deleted at once; other kinds own
  // nothing on disk.
  if (it->second.kind == Kind::StagedFile) discardTemporary(it->second.source);
  it->second = Operation{kind, std::move(source)};
}

// Where a file of expectedSize bytes for target is staged: the nearest
// existing ancestor of the target when its file system has room for the size
// plus a tenth, otherwise the fallback.
std::string FilePlan::stagingDirectory(const std::string& target, uint64_t expectedSize,
                                       bool again) {
  if (expectedSize == 0) return kFallbackStagingDirectory;
  const std::string start = parentDirectory(target);
  auto known = existingAncestors_.find(start);
  if (known == existingAncestors_.end()) {
    // Every directory passed on the way up is missing too and leads to the
    // same ancestor.
    std::vector<std::string> missing;
    std::string candidate = start;
    for (;;) {
      if (candidate != start) {
        auto passed = existingAncestors_.find(candidate);
        if (passed != existingAncestors_.end()) {
          candidate = passed->second;
          break;
        }
      }
      struct statfs fs;
      if (::statfs(candidate.c_str(), &fs) == 0) {
        rooms_[candidate] = roomOf(fs);
        break;
      }
      missing.push_back(candidate);
      if (candidate == "/" || candidate == ".") {
        candidate.clear();
        break;
      }
      candidate = parentDirectory(candidate);
    }
    for (std::string& directory : missing) existingAncestors_.emplace(std::move(directory), candidate);
    if (candidate == start) existingAncestors_.emplace(start, candidate);
    known = existingAncestors_.find(start);
  }
  if (known->second.empty()) return kFallbackStagingDirectory;
  bool asked = false;
  if (roomFor(known->second, expectedSize, asked)) return known->second;
  if (!asked && !again) {
    // statfs failed: the directory went away under the plan; climb again.
    existingAncestors_.clear();
    rooms_.clear();
    return stagingDirectory(target, expectedSize, true);
  }
  return kFallbackStagingDirectory;
}

FilePlan::Room FilePlan::roomOf(const struct statfs& fs) const {
  const auto blockSize = static_cast<uint64_t>(fs.f_bsize);
  return Room{blockSize * static_cast<uint64_t>(fs.f_bfree), blockSize, *written_, filesStaged_};
}

// Whether the file system of directory has room for a file of expectedSize
// (plus a tenth), as statfs tells. What statfs said before still answers
// while this plan cannot have used up the difference since: every byte it
// wrote since (and what outputs still open may hold unwritten), each file
// in whole blocks with two more for indirect blocks and directory entries,
// must leave twice the room needed. A file system filling up is therefore
// always asked again.
bool FilePlan::roomFor(const std::string& directory, uint64_t expectedSize, bool& asked) {
  asked = true;
  auto it = rooms_.find(directory);
  if (it != rooms_.end()) {
    const Room& r = it->second;
    const uint64_t files = filesStaged_ - r.filesThen;
    const uint64_t bytes = *written_ - r.writtenThen;
    const uint64_t used = bytes + bytes / 64 + (files + 1) * 3 * r.blockSize + kUnflushedSlack;
    const uint64_t need = needed(expectedSize);
    if (r.bytes > used && need < (r.bytes - used) / 2) return true;
  }
  struct statfs fs;
  if (::statfs(directory.c_str(), &fs) != 0) {
    asked = false;
    return false;
  }
  const Room fresh = roomOf(fs);
  rooms_[directory] = fresh;
  return needed(expectedSize) < fresh.bytes;
}

// A new empty file directory + "/tmpXXXXXX" (the X six letters or digits),
// made exclusively as mkstemp makes it. It is made with mode at once when
// the creation mask leaves mode whole (modeSet), else with 0600.
UniqueFd FilePlan::createTemporary(const std::string& directory, mode_t mode, std::string& path,
                                   bool& modeSet) {
  if (nameState_ == 0) {
    if (::getrandom(&nameState_, sizeof nameState_, GRND_NONBLOCK) != sizeof nameState_)
      nameState_ = static_cast<uint64_t>(::getpid()) << 32 ^ reinterpret_cast<uintptr_t>(this);
    nameState_ |= 1;
  }
  mode_t createMode = 0600;
  modeSet = false;
  const mode_t permissions = mode & 07777;
  // The set-ID and sticky bits are left to chmod, which keeps them as given.
  if (mode != 0 && (permissions & 07000) == 0) {
    if (umask_ < 0) {
      umask_ = static_cast<int>(::umask(077));
      ::umask(static_cast<mode_t>(umask_));
    }
    if ((permissions & static_cast<mode_t>(umask_)) == 0) {
      createMode = permissions;
      modeSet = true;
    }
  }
  path = directory + "/tmpXXXXXX";
  const size_t first = path.size() - 6;
  int error = EEXIST;
  for (int attempt = 0; attempt < kTemporaryAttempts && error == EEXIST; ++attempt) {
    uint64_t bits = nextName(nameState_);
    for (size_t i = 0; i < 6; ++i, bits >>= 8)
      path[first + i] = kNameCharacters[(bits & 0xff) % (sizeof kNameCharacters - 1)];
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, createMode));
    if (fd) return fd;
    error = errno;
  }
  errno = error;
  return UniqueFd();
}

StagedOutput FilePlan::stageFile(const std::string& target, uint64_t expectedSize, mode_t mode) {
  std::string path;
  bool modeSet = false;
  UniqueFd fd = createTemporary(stagingDirectory(target, expectedSize), mode, path, modeSet);
  if (!fd && errno == ENOENT && !existingAncestors_.empty()) {
    // A directory went away under the plan: climb again from the target.
    existingAncestors_.clear();
    rooms_.clear();
    fd = createTemporary(stagingDirectory(target, expectedSize, true), mode, path, modeSet);
  }
  if (!fd) return StagedOutput(UniqueFd(), errno);
  temporaries_.insert(path);
  if (mode != 0 && !modeSet && ::fchmod(fd.get(), mode & 07777) != 0) {
    int error = errno;
    discardTemporary(path);
    return StagedOutput(UniqueFd(), error);
  }
  record(target, Kind::StagedFile, path);
  ++filesStaged_;
  return StagedOutput(std::move(fd), 0, written_);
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
  // Files come in key order, so the files of one directory follow each
  // other: a directory made (or found) for one is not made again for the
  // next. Only a move, which could take a directory away, forgets them.
  std::set<std::string, std::less<>> madeDirectories;
  for (const auto& [target, op] : entries_) {
    if (op.kind != Kind::Move && op.kind != Kind::StagedFile) continue;
    std::string parent = parentDirectory(target);
    if (madeDirectories.insert(parent).second) makeDirectories(parent);
    if (op.kind == Kind::Move) madeDirectories.clear();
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
  existingAncestors_.clear();
  rooms_.clear();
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
