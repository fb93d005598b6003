// make-media disk: a ready-made installation disk image, partitioned and
// formatted by the installer's own code and holding the directories of a
// new installation and, when asked, installed packages. The image is made
// under a temporary name beside IMAGE by a building child (disk_build.h)
// and renamed when it is complete; whatever fails, no half-made IMAGE is
// left.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/eintr.h"
#include "base/unique_fd.h"
#include "byte_size.h"
#include "disk/disk_output.h"
#include "disk/ext2_geometry.h"
#include "disk/master_boot_record.h"
#include "disk_build.h"
#include "media_commands.h"
#include "media_messages.h"
#include "pending_file.h"
#include "pkg/engine_output.h"

namespace qv {

namespace {

using media::reportFileProblem;
using media::reportProblem;

// The smallest disk: sector 0 and a partition the formatter takes.
constexpr uint64_t kSmallestDiskBytes =
    uint64_t{kBootPartitionStart} * kSectorSize + uint64_t{kExt2MinimumBlocks} * kExt2BlockSize;
static_assert(kSmallestDiskBytes == 66048, "the help of --size names it");

// The image under its temporary name, sparse and of its full size; removed
// unless committed.
class PendingImage {
 public:
  PendingImage() = default;
  ~PendingImage() { discard(); }
  PendingImage(const PendingImage&) = delete;
  PendingImage& operator=(const PendingImage&) = delete;

  bool create(const std::string& path, uint64_t bytes) {
    std::string pattern = path + ".tmpXXXXXX";
    UniqueFd fd(::mkstemp(pattern.data()));
    if (!fd) {
      reportFileProblem(path);
      return false;
    }
    temporary_ = pattern;
    path_ = path;
    if (::fchmod(fd.get(), 0644) != 0 || ::ftruncate(fd.get(), static_cast<off_t>(bytes)) != 0) {
      reportFileProblem(path);
      return false;
    }
    return true;
  }
  const std::string& temporaryPath() const { return temporary_; }
  bool commit() {
    UniqueFd fd(retryOnEintr([&] { return ::open(temporary_.c_str(), O_RDONLY | O_CLOEXEC); }));
    if (!fd || ::fsync(fd.get()) != 0 || ::rename(temporary_.c_str(), path_.c_str()) != 0) {
      reportFileProblem(path_);
      return false;
    }
    temporary_.clear();
    return true;
  }
  void discard() {
    if (!temporary_.empty() && ::unlink(temporary_.c_str()) != 0 && errno != ENOENT)
      reportFileProblem(temporary_);
    temporary_.clear();
  }

 private:
  std::string path_, temporary_;
};

volatile sig_atomic_t builderPid = 0;
volatile sig_atomic_t stopSignal = 0;

// Ctrl-C, a hang-up or a termination request ends the building child at
// once (its mounts and loop devices go with it); the command then removes
// what it made and reports.
void stopBuilder(int signal) {
  stopSignal = signal;
  if (builderPid > 0) ::kill(builderPid, SIGKILL);
}

// What is wrong with the size for a disk image; empty when nothing.
std::string diskSizeFault(const std::string& text, uint64_t& size) {
  std::string error;
  if (!media::parseByteSize("--size", text, size, error) ||
      !media::checkWholeSectors("--size", size, error))
    return error;
  if (size < kSmallestDiskBytes)
    return "--size " + media::sizeText(size) + " is too small: the smallest disk image is " +
           std::to_string(kSmallestDiskBytes) + " bytes (--size " +
           media::sizeText(kSmallestDiskBytes) + "), a partition of " +
           std::to_string(kExt2MinimumBlocks) + " blocks of 4096 bytes after the first sector";
  if (size > kLargestDriveBytes)
    return "--size " + media::sizeText(size) +
           " is too large: the partition table's 32-bit sector numbers reach " +
           std::to_string(kLargestDriveBytes) + " bytes (--size " +
           media::sizeText(kLargestDriveBytes) + ")";
  return {};
}

// A package file the install job can read, told before the disk is made.
bool checkPackageFile(const std::string& file) {
  UniqueFd fd(retryOnEintr([&] { return ::open(file.c_str(), O_RDONLY | O_CLOEXEC); }));
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0) {
    reportFileProblem(file);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    reportProblem(file + " is not a regular file (give package files)");
    return false;
  }
  return true;
}

// The output styles of the disk code and the package engine: the console's
// redrawn lines on a terminal, lines elsewhere, problems alone when quiet.
void chooseOutputStyles() {
  if (media::quietOutput()) {
    setDiskOutputStyle(DiskOutputStyle::Problems);
    setEngineOutputStyle(EngineOutputStyle::Problems);
  } else if (::isatty(STDOUT_FILENO) != 1) {
    setDiskOutputStyle(DiskOutputStyle::Lines);
    setEngineOutputStyle(EngineOutputStyle::Lines);
  }
}

// Forks the building child and waits for it; its exit status, or 128 + the
// signal that stopped the build.
int runBuilder(const media::DiskBuild& build) {
  std::fflush(nullptr);
  const pid_t builder = ::fork();
  if (builder < 0) {
    reportProblem(std::string("fork: ") + std::strerror(errno));
    return media::kNoDisk;
  }
  if (builder == 0) {
    const int code = media::buildDiskImage(build);
    std::fflush(nullptr);
    ::_exit(code);
  }
  builderPid = builder;
  if (stopSignal) ::kill(builder, SIGKILL);
  int status = 0;
  const pid_t waited = retryOnEintr([&] { return ::waitpid(builder, &status, 0); });
  builderPid = 0;
  if (stopSignal) {
    reportProblem("stopped by signal " + std::to_string(stopSignal));
    return 128 + stopSignal;
  }
  if (waited != builder || !WIFEXITED(status)) {
    reportProblem("the build ended abnormally");
    return media::kNoDisk;
  }
  return WEXITSTATUS(status);
}

int runDisk(const ToolRun& run, const ParsedArguments& a) {
  media::beginCommand(run, a);
  media::DiskBuild build;
  build.packages.files = a.values("package");
  build.packages.postInstall = a.has("post-install");
  if (!a.operands().empty())
    return run.usage("unexpected argument '" + a.operands()[0] + "'" +
                     (a.has("package") ? " (package files follow --package, before the next option)"
                                       : ""));
  if (!a.has("size")) return run.usage("missing --size SIZE");
  const std::string fault = diskSizeFault(a.value("size"), build.size);
  if (!fault.empty()) return run.usage(fault);
  const std::string& output = a.value("output");
  if (output.empty()) return run.usage("missing -o IMAGE");
  if (build.packages.postInstall && build.packages.files.empty())
    return run.usage("--post-install without --package: no installed system has a step to run");

  // Everything given is checked before the disk is made.
  for (const std::string& file : build.packages.files)
    if (!checkPackageFile(file)) return kExitFailure;
  const std::string outputFault = media::outputPathFault(output);
  if (!outputFault.empty()) return run.fail(outputFault);
  if (::geteuid() != 0) return run.fail("needs root, to attach loop devices");
  chooseOutputStyles();

  struct sigaction action {};
  action.sa_handler = stopBuilder;
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
  PendingImage image;
  media::WorkDirectory work;
  if (!image.create(output, build.size) || !work.make()) return kExitFailure;
  build.image = image.temporaryPath();
  build.workDirectory = work.path();
  const int status = runBuilder(build);
  if (status == 0 && !stopSignal && image.commit()) {
    const size_t files = build.packages.files.size();
    const std::string what = files == 0 ? "without packages"
                                        : "with " + std::to_string(files) + " package file" +
                                              (files == 1 ? "" : "s") + " installed";
    media::printResult("%s: %llu bytes, an installation disk %s\n", output.c_str(),
                       static_cast<unsigned long long>(build.size), what.c_str());
    return kExitOk;
  }
  image.discard();
  reportProblem(output + " not written");
  return status > 128 ? status : kExitFailure;
}

}  // namespace

const ToolCommand& diskCommand() {
  static const ToolCommand command{
      "disk",
      "a ready-made installation disk image",
      "--size SIZE -o IMAGE [--package FILE... [--post-install]]\n"
      "  [--quiet]",
      "Writes IMAGE, a disk image of SIZE bytes (suffix K, M, G or T for binary\n"
      "multiples) with the installer's master boot record and boot program, its\n"
      "partitions formatted, and the directories of a new installation; below 128M\n"
      "the disk has one partition. Needs root: it attaches loop devices. The image is\n"
      "built by a child process in a mount namespace of its own: when the build is\n"
      "interrupted or killed, no mount and no loop device stays behind. It is written\n"
      "under a temporary name beside IMAGE and renamed when complete: when anything\n"
      "fails (the disk, a package, the post-installation step), no IMAGE is written\n"
      "and the exit status is 1. At the end a summary: the partitions with their file\n"
      "systems and the bytes used and free, the packages installed, and whether the\n"
      "post-installation step ran.\n",
      {{"size", 0, OptionKind::Value, "SIZE",
        "the disk's size, whole 512-byte sectors, at least\n66048 bytes"},
       {"output", 'o', OptionKind::Value, "IMAGE", "the disk image to write"},
       {"package", 0, OptionKind::List, "FILE",
        "install these package files into the new image, one\n"
        "after another, as an installation installs them (the\n"
        "list ends at the next option)"},
       {"post-install", 0, OptionKind::Flag, nullptr,
        "then run the installed system's post-installation\n"
        "step confined to the image: it is their whole file\n"
        "system, with a /dev of their own (null, zero,\n"
        "urandom, tty and the image's loop devices), no\n"
        "network, no restart, no module loading, no mounts\n"
        "and no device nodes of their own making"},
       media::kQuietOption},
      "On a terminal the formatting shows its percentage as it goes; into a pipe or a\n"
      "file each step prints one line when it ends.\n",
      runDisk};
  return command;
}

}  // namespace qv
