#pragma once
// The building child of make-media disk: partitions, formats and fills the
// image in a mount namespace of its own, whose mounts end with it. The
// kernel here may read no partition tables, so each partition gets a loop
// device of its own over its byte range; the formatter reaches them through
// links named like the drive's partitions.
#include <cstdint>
#include <string>

#include "disk_packages.h"

namespace qv::media {

// The child's exit statuses besides 0 (made) and 1 (a package was not
// installed, or the post-installation step could not run).
constexpr int kNoDisk = 3;  // the disk itself could not be made

struct DiskBuild {
  std::string image;          // the file the child writes (a temporary name)
  uint64_t size = 0;
  DiskPackages packages;
  std::string workDirectory;  // empty, made by the parent; a private tmpfs covers it
};

// Everything of the build, in the forked child; returns its exit status.
int buildDiskImage(const DiskBuild& build);

// The working directory: made by the command and removed by it again.
// Everything in it (the links to the loop devices, nodes made for them, the
// mount points) lives on a tmpfs that only the building child's private
// mount namespace sees, so a build that is killed leaves at most this
// empty directory behind.
class WorkDirectory {
 public:
  WorkDirectory() = default;
  ~WorkDirectory();
  WorkDirectory(const WorkDirectory&) = delete;
  WorkDirectory& operator=(const WorkDirectory&) = delete;
  // $TMPDIR/make-media-disk.XXXXXX; false after a message.
  bool make();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace qv::media
