// make-media disk: a ready-made, empty installation disk image, partitioned
// and formatted by the installer's own code and holding the directories of a
// new installation. The kernel here may read no partition tables, so each
// partition gets a loop device of its own over its byte range; the formatter
// reaches them through links named like the drive's partitions.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/unique_fd.h"
#include "disk/disk_preparation.h"
#include "disk/disk_target.h"
#include "disk/master_boot_record.h"
#include "init/install_context.h"
#include "disk_packages.h"
#include "loop_attachment.h"
#include "media_commands.h"

namespace qv {

namespace {

using media::LoopAttachment;

const char kHelp[] =
    "Usage: make-media disk --size SIZE -o IMAGE [--package FILE... [--post-install]]\n"
    "Writes IMAGE, a disk image of SIZE bytes (suffix K, M, G or T for binary\n"
    "multiples) with the installer's master boot record and boot program, its\n"
    "partitions formatted, and the directories of a new installation. Below\n"
    "128M the disk has one partition. Needs root: it attaches loop devices.\n";

// Bytes with an optional binary suffix; 0 when the text is not a size.
uint64_t parseSize(const std::string& text) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return 0;
  errno = 0;
  char* end = nullptr;
  const unsigned long long number = std::strtoull(text.c_str(), &end, 10);
  if (errno != 0) return 0;
  unsigned shift = 0;
  const std::string suffix = end;
  if (suffix == "K" || suffix == "k") shift = 10;
  else if (suffix == "M" || suffix == "m") shift = 20;
  else if (suffix == "G" || suffix == "g") shift = 30;
  else if (suffix == "T" || suffix == "t") shift = 40;
  else if (!suffix.empty()) return 0;
  if (number > (~0ull >> shift)) return 0;
  return static_cast<uint64_t>(number) << shift;
}

// A new, sparse image; an existing file is replaced only when it is a
// regular file (never a device someone named by mistake).
bool createImage(const std::string& path, uint64_t bytes) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0) {
    std::perror(path.c_str());
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    std::fprintf(stderr, "make-media disk: %s is not a regular file\n", path.c_str());
    return false;
  }
  if (::ftruncate(fd.get(), 0) != 0 || ::ftruncate(fd.get(), static_cast<off_t>(bytes)) != 0) {
    std::perror(path.c_str());
    return false;
  }
  return true;
}

// The working directory: the links to the loop devices and the mount point.
class WorkDirectory {
 public:
  bool make() {
    char pattern[] = "/tmp/make-media-disk.XXXXXX";
    if (!::mkdtemp(pattern)) {
      std::perror("mkdtemp");
      return false;
    }
    path_ = pattern;
    return true;
  }
  ~WorkDirectory() {
    if (path_.empty()) return;
    for (const char* name : {"disk", "disk1", "disk2"}) ::unlink((path_ + "/" + name).c_str());
    // A mount point can stay busy for a moment after its unmount on a loaded
    // machine: try again for a while before giving up with a message.
    for (int attempt = 0; attempt < 50; ++attempt) {
      ::rmdir((path_ + "/mnt").c_str());
      if (::rmdir(path_.c_str()) == 0 || errno == ENOENT) return;
      ::usleep(20000);
    }
    std::fprintf(stderr, "make-media disk: could not remove %s: %s\n", path_.c_str(), std::strerror(errno));
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

bool link(const std::string& target, const std::string& name) {
  if (::symlink(target.c_str(), name.c_str()) != 0) {
    std::perror(name.c_str());
    return false;
  }
  return true;
}

// The directories of a new installation, made in the mounted image.
bool addInstallationDirectories(const DiskTarget& drive, const std::string& mountPoint) {
  if (::mkdir(mountPoint.c_str(), 0755) != 0) {
    std::perror(mountPoint.c_str());
    return false;
  }
  if (!mountInstallationAt(drive, true, mountPoint)) {
    std::fprintf(stderr, "make-media disk: the new file systems do not mount\n");
    return false;
  }
  createInstallationDirectories(mountPoint);
  const std::string boot = mountPoint + "/boot";
  ::umount(boot.c_str());  // a small drive has nothing there
  if (::umount(mountPoint.c_str()) != 0) {
    std::perror("umount");
    return false;
  }
  return true;
}

}  // namespace

int runDiskCommand(int argc, char** argv) {
  std::string sizeText, output;
  media::DiskPackages packages;
  for (int i = 0; i < argc; ++i) {
    const int taken = media::takeDiskPackagesArgument(argc, argv, i, packages);
    if (taken < 0) return 2;
    if (taken > 0) {
      i += taken - 1;
      continue;
    }
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kHelp, stdout);
      std::fputs(media::kDiskPackagesHelp, stdout);
      return 0;
    }
    if ((a != "--size" && a != "-o") || i + 1 >= argc) {
      std::fprintf(stderr, "make-media disk: unknown option or missing value: %s\n%s", a.c_str(), kHelp);
      return 2;
    }
    (a == "--size" ? sizeText : output) = argv[++i];
  }
  const uint64_t size = parseSize(sizeText);
  if (output.empty() || size == 0) {
    std::fprintf(stderr, "make-media disk: --size (a number of bytes) and -o are needed\n%s", kHelp);
    return 2;
  }
  if (::geteuid() != 0) {
    std::fprintf(stderr, "make-media disk: needs root, to attach loop devices\n");
    return 1;
  }

  // Declared before the loop devices: they are detached (and their nodes
  // removed) before the directory goes.
  WorkDirectory work;
  if (!createImage(output, size) || !work.make()) return 1;
  const PartitionLayout layout = partitionLayout(size);
  LoopAttachment whole, boot, data;
  // The partitions as the new table will give them.
  if (!whole.attach(output, 0, 0, true, work.path()) ||
      !boot.attach(output, uint64_t{layout.bootStart} * kSectorSize, uint64_t{layout.bootSectors} * kSectorSize,
                   false, work.path()) ||
      (layout.dataSectors &&
       !data.attach(output, uint64_t{layout.dataStart} * kSectorSize, uint64_t{layout.dataSectors} * kSectorSize,
                    false, work.path())))
    return 1;
  const std::string device = work.path() + "/disk";
  if (!link(whole.path(), device) || !link(boot.path(), device + "1") ||
      (layout.dataSectors && !link(data.path(), device + "2")))
    return 1;

  const DiskTarget drive{device.c_str(), "disk image"};
  InstallContext context;
  context.drive = &drive;
  if (!createFileSystems(context) || !addInstallationDirectories(drive, work.path() + "/mnt") ||
      !media::installDiskPackages(drive, work.path(), packages))
    return 1;
  if (!whole.flush() || !boot.flush() || (layout.dataSectors && !data.flush())) {
    std::perror("make-media disk: flush");
    return 1;
  }
  std::printf("make-media disk: %s is ready (%llu bytes)\n", output.c_str(), static_cast<unsigned long long>(size));
  return 0;
}

}  // namespace qv
