// make-media disk: a ready-made, empty installation disk image, partitioned
// and formatted by the installer's own code and holding the directories of a
// new installation. The kernel here may read no partition tables, so each
// partition gets a loop device of its own over its byte range; the formatter
// reaches them through links named like the drive's partitions.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/eintr.h"
#include "base/unique_fd.h"
#include "byte_size.h"
#include "disk/disk_preparation.h"
#include "disk/disk_target.h"
#include "disk/master_boot_record.h"
#include "disk_packages.h"
#include "disk/install_context.h"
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
    "128M the disk has one partition. Needs root: it attaches loop devices.\n"
    "The image is built by a child process in a mount namespace of its own: when\n"
    "the build is interrupted or killed, no mount and no loop device stays behind.\n"
    "When the disk cannot be made (partitioning, formatting, mounting), IMAGE is\n"
    "removed and the exit status is 1; a package that was not installed leaves the\n"
    "image in place, also with exit status 1.\n";

// The building child's exit status when the disk itself could not be made:
// the parent removes the image, which must not pass for a disk.
constexpr int kNoDisk = 3;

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

// The working directory, made on the machine by the command and removed by
// it again. Everything in it (the links to the loop devices, nodes made for
// them, the mount points) lives on a tmpfs that only the building child's
// private mount namespace sees, so a build that is killed leaves at most
// this empty directory behind.
class WorkDirectory {
 public:
  bool make() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/make-media-disk.XXXXXX";
    if (!::mkdtemp(pattern.data())) {
      std::perror("mkdtemp");
      return false;
    }
    path_ = pattern;
    return true;
  }
  ~WorkDirectory() {
    if (path_.empty()) return;
    // A mount point can stay busy for a moment after its namespace went on
    // a loaded machine: try again for a while before giving up with a message.
    for (int attempt = 0; attempt < 50; ++attempt) {
      if (::rmdir(path_.c_str()) == 0 || errno == ENOENT) return;
      ::usleep(20000);
    }
    std::fprintf(stderr, "make-media disk: could not remove %s: %s\n", path_.c_str(),
                 std::strerror(errno));
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The building child's own mount namespace, with a private tmpfs over the
// working directory: every mount it makes ends with it, however it ends.
bool enterPrivateMounts(const std::string& work) {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::unshare(CLONE_NEWNS) != 0) {
    std::perror("make-media disk: mount namespace");
    return false;
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", work.c_str(), "tmpfs", MS_NOSUID, "size=1m,mode=0700") != 0) {
    std::perror("make-media disk: private mounts");
    return false;
  }
  return true;
}

volatile sig_atomic_t builderPid = 0;
volatile sig_atomic_t stopSignal = 0;

// Ctrl-C, a hang-up or a termination request ends the building child at
// once (its mounts and loop devices go with it); the command then reports
// and removes its working directory.
void stopBuilder(int signal) {
  stopSignal = signal;
  if (builderPid > 0) ::kill(builderPid, SIGKILL);
}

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

// Partitions, formats and fills the image, in the building child.
int buildImage(const std::string& output, uint64_t size, const media::DiskPackages& packages,
               const std::string& work) {
  const PartitionLayout layout = partitionLayout(size);
  // Detached (and their nodes removed) when the build ends.
  LoopAttachment whole, boot, data;
  // The partitions as the new table will give them.
  if (!whole.attach(output, 0, 0, true, work) ||
      !boot.attach(output, uint64_t{layout.bootStart} * kSectorSize,
                   uint64_t{layout.bootSectors} * kSectorSize, false, work) ||
      (layout.dataSectors && !data.attach(output, uint64_t{layout.dataStart} * kSectorSize,
                                          uint64_t{layout.dataSectors} * kSectorSize, false, work)))
    return kNoDisk;
  const std::string device = work + "/disk";
  if (!link(whole.path(), device) || !link(boot.path(), device + "1") ||
      (layout.dataSectors && !link(data.path(), device + "2")))
    return kNoDisk;
  // The image's own devices, for a post-installation step that writes a boot sector.
  std::vector<ImageDevice> devices = {whole.imageDevice(), boot.imageDevice()};
  if (layout.dataSectors) devices.push_back(data.imageDevice());
  // A second device over the boot partition, never mounted: the step writes
  // the boot sector through it where the kernel refuses writes to a mounted one.
  const media::BootPartitionView bootView{output, uint64_t{layout.bootStart} * kSectorSize};
  LoopAttachment bootSecond;
  if (packages.postInstall) {
    if (!bootSecond.attach(output, bootView.offset, uint64_t{layout.bootSectors} * kSectorSize,
                           false, work))
      return kNoDisk;
    devices.push_back(bootSecond.imageDevice());
  }

  const DiskTarget drive{device.c_str(), "disk image"};
  InstallContext context;
  context.drive = &drive;
  if (!createFileSystems(context) || !addInstallationDirectories(drive, work + "/mnt"))
    return kNoDisk;
  const bool installed = media::installDiskPackages(drive, work, packages, devices, bootView);
  if (!whole.flush() || !boot.flush() || (layout.dataSectors && !data.flush())) {
    std::perror("make-media disk: flush");
    return kNoDisk;
  }
  if (!installed) return 1;
  std::printf("make-media disk: %s is ready (%llu bytes)\n", output.c_str(),
              static_cast<unsigned long long>(size));
  return 0;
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
      std::fprintf(stderr, "make-media disk: unknown option or missing value: %s\n%s", a.c_str(),
                   kHelp);
      return 2;
    }
    (a == "--size" ? sizeText : output) = argv[++i];
  }
  const uint64_t size = media::parseByteSize(sizeText);
  if (output.empty() || size == 0) {
    std::fprintf(stderr, "make-media disk: --size (a number of bytes) and -o are needed\n%s",
                 kHelp);
    return 2;
  }
  if (::geteuid() != 0) {
    std::fprintf(stderr, "make-media disk: needs root, to attach loop devices\n");
    return 1;
  }

  WorkDirectory work;
  if (!createImage(output, size) || !work.make()) return 1;
  std::fflush(nullptr);
  const pid_t builder = ::fork();
  if (builder < 0) {
    std::perror("fork");
    return 1;
  }
  if (builder == 0) {
    const int code =
        enterPrivateMounts(work.path()) ? buildImage(output, size, packages, work.path()) : kNoDisk;
    std::fflush(nullptr);
    ::_exit(code);
  }
  builderPid = builder;
  struct sigaction action {};
  action.sa_handler = stopBuilder;
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
  int status = 0;
  const pid_t waited = retryOnEintr([&] { return ::waitpid(builder, &status, 0); });
  builderPid = 0;
  if (stopSignal) {
    std::fprintf(stderr, "make-media disk: stopped by signal %d; %s is incomplete\n",
                 static_cast<int>(stopSignal), output.c_str());
    return 128 + stopSignal;
  }
  if (waited != builder || !WIFEXITED(status)) {
    std::fprintf(stderr, "make-media disk: the build ended abnormally; %s is incomplete\n",
                 output.c_str());
    return 1;
  }
  if (WEXITSTATUS(status) == kNoDisk) {
    if (::unlink(output.c_str()) == 0)
      std::fprintf(stderr, "make-media disk: %s removed\n", output.c_str());
    else
      std::perror(output.c_str());
    return 1;
  }
  return WEXITSTATUS(status);
}

}  // namespace qv
