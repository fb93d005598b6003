#include "disk/saved_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "base/byte_order.h"
#include "base/eintr.h"
#include "base/io.h"
#include "base/unique_fd.h"
#include "base/unique_dir.h"

namespace qv {

namespace {

// The status record as it lies in the chain.
constexpr size_t kStatusMode = 0;
constexpr size_t kStatusOwner = 4;
constexpr size_t kStatusGroup = 8;
constexpr size_t kStatusSize = 12;
constexpr size_t kStatusAccessSeconds = 20;
constexpr size_t kStatusAccessNanoseconds = 28;
constexpr size_t kStatusModifySeconds = 32;
constexpr size_t kStatusModifyNanoseconds = 40;
constexpr size_t kStatusRecordSize = 44;

struct SavedStatus {
  uint32_t mode = 0;
  uint32_t owner = 0;
  uint32_t group = 0;
  uint64_t size = 0;
  timespec times[2] = {};  // access, modification
};

void storeTime(uint8_t* seconds, uint8_t* nanoseconds, const timespec& t) {
  storeLe64(seconds, static_cast<uint64_t>(t.tv_sec));
  storeLe32(nanoseconds, static_cast<uint32_t>(t.tv_nsec));
}

timespec loadTime(const uint8_t* seconds, const uint8_t* nanoseconds) {
  timespec t{};
  t.tv_sec = static_cast<time_t>(loadLe64(seconds));
  t.tv_nsec = static_cast<long>(loadLe32(nanoseconds));
  return t;
}

bool appendStatus(ChainBlock*& current, const struct stat& st) {
  uint8_t record[kStatusRecordSize];
  storeLe32(record + kStatusMode, st.st_mode);
  storeLe32(record + kStatusOwner, st.st_uid);
  storeLe32(record + kStatusGroup, st.st_gid);
  storeLe64(record + kStatusSize, static_cast<uint64_t>(st.st_size));
  storeTime(record + kStatusAccessSeconds, record + kStatusAccessNanoseconds, st.st_atim);
  storeTime(record + kStatusModifySeconds, record + kStatusModifyNanoseconds, st.st_mtim);
  return appendToChain(current, record, sizeof record);
}

bool takeStatus(ChainBlock*& current, SavedStatus& status) {
  uint8_t record[kStatusRecordSize];
  if (!takeFromChain(current, record, sizeof record)) return false;
  status.mode = loadLe32(record + kStatusMode);
  status.owner = loadLe32(record + kStatusOwner);
  status.group = loadLe32(record + kStatusGroup);
  status.size = loadLe64(record + kStatusSize);
  status.times[0] = loadTime(record + kStatusAccessSeconds, record + kStatusAccessNanoseconds);
  status.times[1] = loadTime(record + kStatusModifySeconds, record + kStatusModifyNanoseconds);
  return true;
}

// Directories being saved, by device and inode: a link that leads back to
// one of them would otherwise be followed forever.
using OpenDirectories = std::vector<std::pair<dev_t, ino_t>>;

bool saveFile(ChainBlock*& current, const std::string& path, const struct stat& st) {
  UniqueFd fd(retryOnEintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!fd) return false;
  if (!appendTextToChain(current, path) || !appendStatus(current, st)) return false;
  uint64_t total = 0;
  for (;;) {
    if (current->room() == 0 && !linkChainBlock(current, kChainBlockSize)) return false;
    ssize_t got = retryOnEintr(
        [&] { return ::read(fd.get(), current->data() + current->position, current->room()); });
    if (got < 0) return false;
    if (got == 0) break;
    current->position += static_cast<int32_t>(got);
    total += static_cast<uint64_t>(got);
  }
  return total == static_cast<uint64_t>(st.st_size);
}

bool saveEntry(ChainBlock*& current, const std::string& path, OpenDirectories& open) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    // A link that leads nowhere (to a missing name, through a file, or round
    // in a loop of links) has nothing to keep; one such link must not cost
    // the whole configuration.
    const int why = errno;
    struct stat link;
    return (why == ENOENT || why == ENOTDIR || why == ELOOP) && ::lstat(path.c_str(), &link) == 0 &&
           S_ISLNK(link.st_mode);
  }
  if (S_ISREG(st.st_mode)) return saveFile(current, path, st);
  if (!S_ISDIR(st.st_mode)) return true;  // devices, FIFOs, sockets are not kept

  const std::pair<dev_t, ino_t> id(st.st_dev, st.st_ino);
  if (std::find(open.begin(), open.end(), id) != open.end()) return true;
  UniqueDir dir(::opendir(path.c_str()));
  if (!dir) return false;
  if (!appendTextToChain(current, path) || !appendStatus(current, st)) return false;
  open.push_back(id);
  bool saved = true;
  while (dirent* entry = ::readdir(dir.get())) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    if (!saveEntry(current, path + "/" + entry->d_name, open)) {
      saved = false;
      break;
    }
  }
  open.pop_back();
  return saved;
}

// Owner before permissions: a change of owner clears the set-user and
// set-group bits that the permissions are to bring back. Neither result is
// checked: the content is back either way.
void applyStatus(int fd, const SavedStatus& status) {
  int ignored = ::fchown(fd, status.owner, status.group);
  ignored = ::fchmod(fd, status.mode & 07777);
  static_cast<void>(ignored);
}

bool restoreFile(ChainBlock*& current, const std::string& path, const SavedStatus& status) {
  UniqueFd fd(retryOnEintr(
      [&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600); }));
  if (!fd) return false;
  uint64_t left = status.size;
  while (left > 0) {
    current = skipExhausted(current);
    if (!current) return false;
    const size_t part = static_cast<size_t>(std::min<uint64_t>(left, current->room()));
    if (!writeFully(fd.get(), current->data() + current->position, part)) return false;
    current->position += static_cast<int32_t>(part);
    left -= part;
  }
  applyStatus(fd.get(), status);
  fd.reset();
  ::utimensat(AT_FDCWD, path.c_str(), status.times, 0);
  return true;
}

bool restoreDirectory(const std::string& path, const SavedStatus& status) {
  if (::mkdir(path.c_str(), 0700) != 0) return false;
  UniqueFd fd(retryOnEintr([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (fd) applyStatus(fd.get(), status);
  return true;
}

// Writing an entry into a directory changes the directory's modification
// time, so a restored directory gets its saved times only once everything
// below it is back. The records come depth first, so the directories still
// being filled are a chain from the root down: each gets its times as soon
// as a record lies outside it, the deepest first, and the rest at the end,
// also after a failure.
class DirectoryTimes {
 public:
  DirectoryTimes() = default;
  DirectoryTimes(const DirectoryTimes&) = delete;
  DirectoryTimes& operator=(const DirectoryTimes&) = delete;
  ~DirectoryTimes() { leaveUpTo(""); }

  // Sets the times of the directories that do not hold path.
  void leaveUpTo(const std::string& path) {
    while (!open_.empty() && !(path.size() > open_.back().path.size() &&
                               path.compare(0, open_.back().path.size(), open_.back().path) == 0 &&
                               path[open_.back().path.size()] == '/')) {
      ::utimensat(AT_FDCWD, open_.back().path.c_str(), open_.back().times, 0);
      open_.pop_back();
    }
  }
  void entered(const std::string& path, const SavedStatus& status) {
    open_.push_back({path, {status.times[0], status.times[1]}});
  }

 private:
  struct Directory {
    std::string path;
    timespec times[2];
  };
  std::vector<Directory> open_;
};

}  // namespace

bool saveTree(ChainBlock*& current, const std::string& path) {
  OpenDirectories open;
  return saveEntry(current, path, open);
}

bool restoreTree(ChainBlock* first) {
  if (!first || first->magic != kChainBlockMagic) return false;
  ChainBlock* current = first;
  DirectoryTimes directories;
  for (;;) {
    current = skipExhausted(current);
    if (!current) return true;
    std::string_view text;
    if (!takeTextFromChain(current, text)) return false;
    const std::string path(text);
    SavedStatus status;
    if (!takeStatus(current, status)) return false;
    directories.leaveUpTo(path);
    if (S_ISREG(status.mode)) {
      if (!restoreFile(current, path, status)) return false;
    } else if (S_ISDIR(status.mode)) {
      if (!restoreDirectory(path, status)) return false;
      directories.entered(path, status);
    }
  }
}

}  // namespace qv
