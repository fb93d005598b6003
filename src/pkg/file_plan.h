#pragma once
// The pending file changes of one install. Nothing under the target changes
// in place: new contents go at once into temporary files near their
// destination, and only commit removes, links and moves them into place.
// Every pending operation is keyed by the path it affects; a later request
// for a path replaces the earlier one.
#include <sys/statfs.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "base/unique_fd.h"
#include "pkg/package.h"

namespace qv {

// A buffered output on a staged temporary file. Failure is sticky and keeps
// the error number of the call that failed, so callers report it after their
// last write; an output whose file could not be created is failed from the
// start.
class StagedOutput {
 public:
  StagedOutput() = default;
  StagedOutput(UniqueFd fd, int error);
  // written (may be null) grows by every byte given to write().
  StagedOutput(UniqueFd fd, int error, std::shared_ptr<uint64_t> written);
  StagedOutput(StagedOutput&&) noexcept;
  StagedOutput& operator=(StagedOutput&&) noexcept;
  ~StagedOutput();

  void write(const void* data, size_t n);
  void write(std::string_view text) { write(text.data(), text.size()); }
  // Writes the buffer out; false when the output failed, now or before.
  bool flush();
  // Flushes and closes the file; false when anything failed.
  bool close();
  bool good() const { return error_ == 0; }
  // The error number of the first failure (0 while good).
  int error() const { return error_; }

 private:
  void fail(int error);

  UniqueFd fd_;
  int error_ = 0;
  std::unique_ptr<uint8_t[]> buffer_;
  size_t used_ = 0;
  std::shared_ptr<uint64_t> written_;
};

class FilePlan {
 public:
  enum class Kind : uint8_t { Move, StagedFile, Symlink, Remove };
  struct Operation {
    Kind kind;
    // Move: the file renamed to the target; StagedFile: its temporary file;
    // Symlink: the link text; Remove: empty.
    std::string source;
  };
  using Entries = std::map<std::string, Operation, NameLess>;

  FilePlan() = default;
  // A plan dropped without commit deletes the temporary files it created, so
  // a failed install leaves none of its staged files behind.
  ~FilePlan();
  FilePlan(const FilePlan&) = delete;
  FilePlan& operator=(const FilePlan&) = delete;

  // A new empty temporary file that commit moves to target, on the target's
  // own file system when that has room for expectedSize plus a tenth,
  // otherwise in "/ram" (always with expectedSize 0). mode 0 keeps the
  // creation mode 0600. The output is failed when the file cannot be created.
  StagedOutput stageFile(const std::string& target, uint64_t expectedSize, mode_t mode);
  void scheduleMove(const std::string& source, const std::string& target);
  void scheduleSymlink(const std::string& linkText, const std::string& target);
  // Records a removal when target exists now (following links); otherwise
  // cancels whatever is pending for exactly this path.
  void scheduleRemove(const std::string& target);
  // Cancels a pending removal of path; true when path can serve as a
  // directory after commit (it is one, or is missing and can be made).
  bool prepareDirectory(const std::string& path);
  // Removals and links first, then moves, each pass in key order. Every
  // entry is attempted; rename, symlink and copy failures are reported on
  // standard error, others are silent. A staged file that has to be copied
  // to another file system reaches its target whole or not at all.
  void commit();

  const Entries& entries() const { return entries_; }

 private:
  void record(const std::string& target, Kind kind, std::string source);
  void discardTemporary(const std::string& path);
  // again: the climb is being made a second time (no further retry).
  std::string stagingDirectory(const std::string& target, uint64_t expectedSize,
                               bool again = false);
  UniqueFd createTemporary(const std::string& directory, mode_t mode, std::string& path,
                           bool& modeSet);

  // What statfs said of a staging directory's file system, and how much
  // this plan had written then.
  struct Room {
    uint64_t bytes = 0;
    uint64_t blockSize = 0;
    uint64_t writtenThen = 0;
    uint64_t filesThen = 0;
  };
  // asked: false when statfs of directory failed.
  bool roomFor(const std::string& directory, uint64_t expectedSize, bool& asked);
  Room roomOf(const struct statfs& fs) const;

  Entries entries_;
  // Temporary files this plan created that have not reached their target.
  std::set<std::string> temporaries_;
  // The nearest existing ancestor of each directory a file was staged for,
  // or "" when there is none: no directory appears before commit, so the
  // climb to it is made once a directory.
  std::map<std::string, std::string, std::less<>> existingAncestors_;
  std::map<std::string, Room, std::less<>> rooms_;
  // Bytes written into this plan's staged files, and their number.
  std::shared_ptr<uint64_t> written_ = std::make_shared<uint64_t>(0);
  uint64_t filesStaged_ = 0;
  // The creation mask, read when first needed (-1 before).
  int umask_ = -1;
  uint64_t nameState_ = 0;
};

// The path with trailing "/" removed, then its directory part as dirname
// gives it: "/flash/var" -> "/flash", "/x" -> "/", "x" -> ".".
std::string parentDirectory(std::string_view path);
// mkdir with mode 0777 (less the umask), creating missing ancestors on demand.
void makeDirectories(const std::string& path);
// Copies a regular file with its permission bits in 16 KiB pieces.
bool copyFile(const std::string& source, const std::string& target);

}  // namespace qv
