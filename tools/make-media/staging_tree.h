#pragma once
// A tree a package is archived from, in a mkdtemp directory removed again
// with the owner. The signals that end a build from the terminal are held
// while it exists, so an interrupted build still removes it (and dies once
// it is gone).
#include <sys/types.h>

#include <csignal>
#include <cstdint>
#include <string>

namespace qv::media {

class StagingTree {
 public:
  StagingTree() = default;
  ~StagingTree() { remove(); }
  StagingTree(const StagingTree&) = delete;
  StagingTree& operator=(const StagingTree&) = delete;

  // prefix names the directory ("make-media-drivers" gives
  // $TMPDIR/make-media-drivers.XXXXXX).
  bool make(const std::string& prefix, std::string& error);

  // Paths are relative, without a leading "/"; the directories on the way
  // are made with mode 0755. Each is false with error set.
  bool addFile(const std::string& path, const std::string& source, std::string& error,
               mode_t mode = 0644);
  bool addBytes(const std::string& path, const std::string& bytes, mode_t mode, std::string& error);

  const std::string& path() const { return path_; }
  void remove();

 private:
  bool makeParents(const std::string& path, std::string& error);

  std::string path_;
  sigset_t saved_;
  bool holding_ = false;
};

// SOURCE_DATE_EPOCH when set, else now; false when the variable is no
// number of seconds that fits.
bool packageBuildTime(uint32_t& seconds);
// What is wrong with SOURCE_DATE_EPOCH when packageBuildTime refused it.
std::string buildTimeFault();

}  // namespace qv::media
