// A data partition that fails to format: disk preparation fails with the
// formatter's message instead of putting the installation on the boot
// partition, and make-media disk removes the image instead of reporting it
// ready. The failing writes are real ones: the drive lies in memory that
// cannot grow past a point inside the data partition, or the image lies on a
// file system too small for it.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>

#include "base/unique_fd.h"
#include "disk/disk_preparation.h"
#include "disk/disk_target.h"
#include "disk_sandbox.h"
#include "sandbox.h"
#include "test_support.h"

namespace qv::test {
namespace {

constexpr uint64_t kMiB = 1 << 20;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string mountsBelowFlash() {
  std::ifstream in("/proc/mounts");
  std::string device, point, rest, text;
  while (in >> device >> point && std::getline(in, rest))
    if (point.rfind("/flash", 0) == 0) text += device + " " + point + "\n";
  return text;
}

// A drive of 160 MiB in memory with loop devices over it and its two
// partitions; afterwards the memory is cut to end 4 MiB into the data
// partition and sealed against growing, so that writes beyond that point
// fail when they reach the backing memory.
class DriveFailingInsideItsDataPartition {
 public:
  static constexpr uint64_t kBytes = 160 * kMiB;

  DriveFailingInsideItsDataPartition()
      : memory_(::memfd_create("drive", MFD_CLOEXEC | MFD_ALLOW_SEALING)) {
    if (!memory_ || ::ftruncate(memory_.get(), static_cast<off_t>(kBytes)) != 0) return;
    const std::string path = "/proc/self/fd/" + std::to_string(memory_.get());
    const PartitionRange boot = bootPartitionRange(kBytes), data = dataPartitionRange(kBytes);
    whole_ = std::make_unique<LoopDevice>(path, true);
    first_ = std::make_unique<LoopDevice>(path, boot.offset, boot.bytes);
    second_ = std::make_unique<LoopDevice>(path, data.offset, data.bytes);
    cut_ = whole_->valid() && first_->valid() && second_->valid() &&
           ::ftruncate(memory_.get(), static_cast<off_t>(data.offset + 4 * kMiB)) == 0 &&
           ::fcntl(memory_.get(), F_ADD_SEALS, F_SEAL_GROW) == 0;
  }
  bool valid() const { return cut_; }
  std::vector<DeviceNode> nodes() const {
    return {{"/dev/sda", whole_->device()}, {"/dev/sda1", first_->device()}, {"/dev/sda2", second_->device()}};
  }
  // The boot partition's first 64 KiB, where a file system would begin.
  bool bootPartitionUntouched() const {
    std::vector<uint8_t> start(64 << 10), zero(start.size(), 0);
    const PartitionRange boot = bootPartitionRange(kBytes);
    return ::pread(memory_.get(), start.data(), start.size(), static_cast<off_t>(boot.offset)) ==
               static_cast<ssize_t>(start.size()) &&
           start == zero;
  }

 private:
  UniqueFd memory_;
  std::unique_ptr<LoopDevice> whole_, first_, second_;
  bool cut_ = false;
};

// prepareDisk on /dev/sda; the body succeeds when preparation failed.
SandboxRun prepareFailing(const std::vector<DeviceNode>& devices) {
  SandboxOptions o;
  o.devices = devices;
  return runWithOutput(o, [] {
    InstallContext context;
    context.drive = &driveTable()[4];  // /dev/sda
    const bool prepared = prepareDisk(context, false);
    std::ofstream("/shared/report") << mountsBelowFlash();
    ::umount("/flash/boot");
    ::umount("/flash");
    return prepared ? 1 : 0;
  });
}

void expectFailedBeforeTheBootPartition(const SandboxRun& run) {
  // Nothing mounted, no other partition formatted in its place.
  EXPECT_EQ(run.report, "");
  EXPECT_FALSE(contains(run.out, "Formatting disk"));
  EXPECT_FALSE(contains(run.out, "Formatting boot partition"));
  EXPECT_EQ(run.out.substr(0, 22), "Creating partition...\n");
  ASSERT_GE(run.out.size(), 35u);
  EXPECT_EQ(run.out.substr(run.out.size() - 35), "ERROR: could not format partitions\n");
}

TEST(DataPartitionFailure, PrepareDiskFailsWithoutTouchingTheBootPartition) {
  QV_REQUIRE_SANDBOX();
  DriveFailingInsideItsDataPartition drive;
  ASSERT_TRUE(drive.valid());
  SandboxRun run = prepareFailing(drive.nodes());
  ASSERT_EQ(run.status, 0) << run.err;
  expectFailedBeforeTheBootPartition(run);
  EXPECT_EQ(run.out.substr(22, 29), "\rFormatting data partition 0%");
  EXPECT_EQ(run.out.substr(run.out.size() - 37, 2), "%\n");
  EXPECT_EQ(run.err, "fdatasync: Input/output error\nfailed formatting: Input/output error\n");
  EXPECT_TRUE(drive.bootPartitionUntouched());
}

// The table has a data partition, but its device is not there (the kernel
// did not take the new table): the drive is not taken for a small one.
TEST(DataPartitionFailure, PrepareDiskFailsWhenTheDataPartitionIsMissing) {
  QV_REQUIRE_SANDBOX();
  TestDrive drive(DriveFailingInsideItsDataPartition::kBytes);
  ASSERT_TRUE(drive.valid());
  std::vector<DeviceNode> nodes = drive.nodes("/dev/sda");
  nodes.pop_back();  // /dev/sda2
  SandboxRun run = prepareFailing(nodes);
  ASSERT_EQ(run.status, 0) << run.err;
  expectFailedBeforeTheBootPartition(run);
  EXPECT_EQ(run.out, "Creating partition...\nERROR: could not format partitions\n");
  EXPECT_EQ(run.err, "/dev/sda2: No such file or directory\n");
  EXPECT_NE(runCommand("dumpe2fs -h '" + drive.partition(1)->path() + "' >/dev/null 2>&1"), 0);
}

const std::string kMakeMedia = std::string(QV_BINARY_DIR) + "/tools/make-media/make-media";

// make-media disk in the sandbox writing output: with a tmpfs size, on a
// tmpfs of that size mounted at /small, whose entries the report lists
// afterwards; else into the shared directory.
SandboxRun makeDisk(const std::string& diskSize, const std::string& output, const std::string& tmpfsSize,
                    const std::string& shared = "") {
  SandboxOptions o;
  o.readOnlyBinds = {"/usr", "/lib", "/lib64", kMakeMedia};
  o.directories = {"/small"};
  o.sharedDirectory = shared;
  return runWithOutput(o, [&] {
    if (::mknod("/dev/loop-control", S_IFCHR | 0600, makedev(10, 237)) != 0) return 120;
    const std::string options = "size=" + tmpfsSize;
    if (!tmpfsSize.empty() && ::mount("tmpfs", "/small", "tmpfs", 0, options.c_str()) != 0) return 121;
    std::fflush(nullptr);
    pid_t child = ::fork();
    if (child == 0) {
      ::execl(kMakeMedia.c_str(), "make-media", "disk", "--size", diskSize.c_str(), "-o", output.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    std::ofstream report("/shared/report");
    if (DIR* d = ::opendir("/small")) {
      while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') report << e->d_name << '\n';
      ::closedir(d);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 126;
  });
}

// The image on a tmpfs of 4 MiB: the data partition's journal alone needs
// 16 MiB, and its writes fail once the tmpfs is full.
TEST(DataPartitionFailure, MakeMediaDiskRemovesTheImage) {
  QV_REQUIRE_SANDBOX();
  ASSERT_EQ(::access(kMakeMedia.c_str(), X_OK), 0) << kMakeMedia;
  SandboxRun run = makeDisk("200M", "/small/disk.img", "4m");
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(run.report, "");
  EXPECT_FALSE(contains(run.out, "an installation disk"));
  // Not a terminal: the step's line tells how far it came.
  EXPECT_TRUE(contains(run.out, "%\nERROR: could not format partitions\n")) << run.out;
  EXPECT_FALSE(contains(run.out, "\r")) << run.out;
  EXPECT_FALSE(contains(run.out, "Formatting boot partition"));
  EXPECT_TRUE(contains(run.err, "failed formatting: ")) << run.err;
  EXPECT_TRUE(contains(run.err, "\nmake-media: disk: /small/disk.img not written\n")) << run.err;
}

// A drive size whose data partition (98437 blocks) ended in a group too
// short for its metadata: the image is made and its data partition is clean.
TEST(DataPartitionFailure, MakeMediaDiskOfASizeWhoseLastGroupIsTooShort) {
  QV_REQUIRE_SANDBOX();
  ASSERT_EQ(::access(kMakeMedia.c_str(), X_OK), 0) << kMakeMedia;
  ImageDirectory shared;
  ::chmod(shared.path().c_str(), 0755);
  SandboxRun run = makeDisk("436752896", "/shared/disk.img", "", shared.path());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.report, "");
  EXPECT_TRUE(contains(run.out, "\nFormatting data partition 100%\n"));
  EXPECT_TRUE(contains(run.out, "\n/shared/disk.img: 436752896 bytes, an installation disk without packages\n"));
  const std::string data = shared.file("disk.img") + "?offset=33554944";
  std::string out;
  EXPECT_EQ(runCommand("e2fsck -fn '" + data + "' >/dev/null 2>&1"), 0);
  EXPECT_EQ(runCommand("dumpe2fs -h '" + data + "' 2>/dev/null | grep '^Block count:'", &out), 0);
  EXPECT_EQ(out, "Block count:              98304\n");
}

}  // namespace
}  // namespace qv::test
