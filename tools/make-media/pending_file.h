#pragma once
// An output file (a CD or disk image) made under a temporary name beside
// its final path by other programs, and renamed into place only when it is
// complete; otherwise removed, also when the build is interrupted. The
// signals that end a build from the terminal are held while it exists, so
// an interrupted build still removes it (and dies once it is gone); the
// programs make-media runs take those signals at once (runTool).
#include <csignal>
#include <string>

namespace qv::media {

// Empty when path may be written: it does not exist or is a regular file.
std::string outputPathFault(const std::string& path);

class PendingFile {
 public:
  PendingFile() = default;
  ~PendingFile() { discard(); }
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  // An empty file PATH.tmpXXXXXX, mode 0644. Refuses a path that exists
  // and is no regular file, such as a device named by mistake.
  bool create(const std::string& path, std::string& error);
  const std::string& temporaryPath() const { return temporary_; }
  // Syncs the file and renames it to the path. False with error set (and
  // the file removed) when that fails or an ending signal arrived meanwhile.
  bool commit(std::string& error);
  // Removes the file unless it was committed; lets held signals through.
  void discard();

 private:
  std::string path_, temporary_;
  sigset_t saved_;
  bool holding_ = false;
};

}  // namespace qv::media
