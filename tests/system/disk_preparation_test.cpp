/*
 * Runs prepareDisk on drive images inside a sandbox and compares what it leaves behind with exact
 * expected text. Each body runs under runWithOutput, appends what it sees under /flash to
 * /shared/report, unmounts and returns a code. Outside, the test checks that code as run.status,
 * the printed output, the report, and the partition table on the image against the ranges of the
 * devices it was given. The cases cover a fresh installation on a large and on a small drive, and
 * reinstalling with the old configuration kept, absent, unreadable or too big to write back.
 */
#include "disk/disk_preparation.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "disk/disk_target.h"
#include "disk_sandbox.h"
#include "sandbox.h"
#include "test_support.h"

namespace qv::test {
namespace {

constexpr uint64_t kMiB = 1 << 20;
// With 4 KiB blocks, this size gives a boot partition of 8192 blocks (32 MiB) and a data partition
// of 32767. The small size below gets a single partition.
constexpr uint64_t kLargeDrive = 160 * kMiB;
constexpr uint64_t kSmallDrive = 64 * kMiB;

// Inside the sandbox: one line per file below path (type, permissions,
// size and modification time for regular files), sorted.
void list(const std::string& path, std::vector<std::string>& lines) {
  struct stat st;
  // lstat describes a symbolic link itself, so the recursion never leaves the tree through one. A
  // path that does not exist adds no line.
  if (::lstat(path.c_str(), &st) != 0) return;
  std::ostringstream line;
  line << path << ' ' << std::oct << (st.st_mode & 07777) << std::dec;
  // The nanoseconds are printed without padding, so a whole second ends in ".0". Directories get
  // no time or size, which keeps their lines the same from run to run.
  if (S_ISREG(st.st_mode)) line << " file " << st.st_size << ' ' << st.st_mtim.tv_sec << '.' << st.st_mtim.tv_nsec;
  else if (S_ISDIR(st.st_mode)) line << " dir";
  else line << " other";
  lines.push_back(line.str());
  if (!S_ISDIR(st.st_mode)) return;
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return;
  while (dirent* e = ::readdir(dir))
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") list(path + "/" + e->d_name, lines);
  ::closedir(dir);
}

std::string listing(const std::string& path) {
  std::vector<std::string> lines;
  list(path, lines);
  // readdir returns entries in no fixed order. Sorting makes two listings comparable, and since a
  // blank sorts before a slash, a directory's line comes before those of its contents.
  std::sort(lines.begin(), lines.end());
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  return text;
}

std::string mountsBelowFlash() {
  std::ifstream in("/proc/mounts");
  std::string device, point, type, rest, text;
  // Lines follow the order of mounting, so /flash comes before /flash/boot. The getline discards
  // the mount options.
  while (in >> device >> point >> type && std::getline(in, rest))
    if (point.rfind("/flash", 0) == 0) text += device + " " + point + " " + type + "\n";
  return text;
}

std::string previous(const InstallContext& context) {
  std::string text;
  for (const auto& [name, disabled] : context.previousPackages) text += name + (disabled ? "=disabled " : "=enabled ");
  return text;
}

void writeText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Appends, so successive calls build up one report. The temporary stream closes at the end of the
// statement, so the text is in the file before the body goes on.
void report(const std::string& text) { std::ofstream("/shared/report", std::ios::app) << text; }

// /flash/boot has to go first, because /flash is busy while something is mounted below it. On a
// drive with one partition the first call simply fails and is ignored.
void unmountInstallation() {
  ::umount("/flash/boot");
  ::umount("/flash");
}

InstallContext contextForSda() {
  InstallContext context;
  context.drive = &driveTable()[4];  // /dev/sda
  return context;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(PrepareDisk, LargeDrive) {
  QV_REQUIRE_SANDBOX();
  TestDrive drive(kLargeDrive);
  ASSERT_TRUE(drive.valid());
  SandboxOptions o;
  o.devices = drive.nodes("/dev/sda");
  SandboxRun run = runWithOutput(o, [] {
    InstallContext context = contextForSda();
    if (!prepareDisk(context, false)) return 1;
    report(mountsBelowFlash());
    for (const char* d : {"/flash/rw", "/flash/lume", "/flash/lume/etc", "/flash/var", "/flash/var/pdb"}) {
      struct stat st;
      // Only the permission bits are compared, and they must be exactly 0755.
      const bool made = ::stat(d, &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 0777) == 0755;
      report(std::string(d) + (made ? " ok\n" : " missing\n"));
    }
    unmountInstallation();
    return 0;
  });
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out.substr(0, 22), "Creating partition...\n");
  const size_t data = run.out.find("\rFormatting data partition 100%\n");
  const size_t boot = run.out.find("\rFormatting boot partition 100%\n");
  ASSERT_NE(data, std::string::npos);
  ASSERT_NE(boot, std::string::npos);
  // The data partition must reach 100% before the boot partition shows its first 0%.
  EXPECT_LT(data, run.out.find("\rFormatting boot partition 0%"));
  // The final boot line is 32 characters long with its carriage return and newline, so nothing may
  // be printed after it.
  EXPECT_EQ(boot + 32, run.out.size());
  // The table prepareDisk wrote puts the partitions where the test's devices were.
  EXPECT_EQ(drive.tableOnImage(), drive.partitionDeviceRanges());
  EXPECT_EQ(run.report,
            "/dev/sda2 /flash ext3\n/dev/sda1 /flash/boot ext2\n"
            "/flash/rw ok\n/flash/lume ok\n/flash/lume/etc ok\n/flash/var ok\n/flash/var/pdb ok\n");
  std::string out;
  // The pipe's exit status is that of tail, so the summary compared next is what shows the result
  // of the check.
  EXPECT_EQ(runCommand("e2fsck -fn " + drive.partition(1)->path() + " 2>&1 | tail -1", &out), 0);
  // An empty ext2 file system already uses 11 inodes: ten reserved ones and lost+found.
  EXPECT_EQ(out, "system: 11/2048 files (0.0% non-contiguous), 73/8192 blocks\n");
  EXPECT_EQ(runCommand("e2fsck -fn " + drive.partition(2)->path() + " 2>&1 | tail -1", &out), 0);
  // Six directories more: the five of the installation and /flash/boot.
  EXPECT_EQ(out, "system: 17/8192 files (5.9% non-contiguous), 4372/32767 blocks\n");
}

TEST(PrepareDisk, SmallDriveHasOnePartitionOnFlash) {
  QV_REQUIRE_SANDBOX();
  TestDrive drive(kSmallDrive);
  ASSERT_TRUE(drive.valid());
  SandboxOptions o;
  o.devices = drive.nodes("/dev/sda");
  SandboxRun run = runWithOutput(o, [] {
    InstallContext context = contextForSda();
    if (!prepareDisk(context, false)) return 1;
    report(mountsBelowFlash());
    // The new tree holds directories only, whose lines carry no times, so the whole listing can be
    // compared literally. It also shows that no /flash/boot is made here.
    report(listing("/flash"));
    unmountInstallation();
    return 0;
  });
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_FALSE(contains(run.out, "Formatting data partition"));
  EXPECT_FALSE(contains(run.out, "Formatting boot partition"));
  EXPECT_EQ(run.out.substr(0, 41), "Creating partition...\n\rFormatting disk 0%");
  EXPECT_EQ(run.out.substr(run.out.size() - 22), "\rFormatting disk 100%\n");
  EXPECT_EQ(drive.tableOnImage(), drive.partitionDeviceRanges());
  // 16383 blocks: big enough for a journal.
  EXPECT_EQ(run.report,
            "/dev/sda1 /flash ext3\n"
            "/flash 755 dir\n/flash/lost+found 700 dir\n/flash/lume 755 dir\n"
            "/flash/lume/etc 755 dir\n/flash/rw 755 dir\n/flash/var 755 dir\n/flash/var/pdb 755 dir\n");
}

// An old installation made by prepareDisk and filled in the sandbox, then
// prepared again with keepConfig.
class KeepConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_SANDBOX();
    drive_ = std::make_unique<TestDrive>(kLargeDrive);
    ASSERT_TRUE(drive_->valid());
    options_.devices = drive_->nodes("/dev/sda");
  }

  // Runs fill inside the old installation, mounted at /flash, then
  // prepareDisk with keepConfig; then check, with the new one mounted.
  SandboxRun reinstall(const std::function<void()>& fill, const std::function<void(InstallContext&)>& check) {
    // Status 1 means the first preparation failed, 2 that the output could not be reset, 3 that
    // the second preparation failed.
    return runWithOutput(options_, [&] {
      InstallContext context = contextForSda();
      std::fflush(stdout);
      if (!prepareDisk(context, false)) return 1;
      fill();
      // The old installation must be unmounted before the second preparation writes a new table
      // and formats the same devices.
      unmountInstallation();
      // Only what the second run prints counts.
      std::fflush(stdout);
      // Descriptor 1 is a file here. Without the flush, buffered text of the first run would land
      // after the cut; without the seek, the next write would leave a gap of zero bytes at the
      // start.
      if (::ftruncate(1, 0) != 0 || ::lseek(1, 0, SEEK_SET) != 0) return 2;
      // A marker entry: it disappears if the second preparation replaces the map and survives if
      // the map is left alone.
      context.previousPackages = {{"earlier", true}};
      if (!prepareDisk(context, true)) return 3;
      check(context);
      unmountInstallation();
      return 0;
    });
  }

  // The table of the second preparation puts the partitions where the
  // devices were.
  void TearDown() override {
    // TearDown also runs when SetUp ended early, and then there is no drive to look at.
    if (drive_) EXPECT_EQ(drive_->tableOnImage(), drive_->partitionDeviceRanges());
  }

  SandboxOptions options_;
  std::unique_ptr<TestDrive> drive_;
};

// One directory per case: a is enabled, b disabled by "user", c disabled by "system", d has no
// state file, and .x is hidden. Only a and b are expected back.
void fillPackageStates() {
  for (const char* d : {"/flash/var/pdb/a", "/flash/var/pdb/b", "/flash/var/pdb/c", "/flash/var/pdb/d",
                        "/flash/var/pdb/.x"})
    ::mkdir(d, 0755);
  writeText("/flash/var/pdb/a/enabled", "");
  writeText("/flash/var/pdb/b/disabled", "user\n");
  writeText("/flash/var/pdb/c/disabled", "system\n");
  writeText("/flash/var/pdb/.x/enabled", "");
}

TEST_F(KeepConfig, StoreAndPackageStatesComeBack) {
  std::string before;
  SandboxRun run = reinstall(
      [&] {
        ::mkdir("/flash/lume/store", 0755);
        ::mkdir("/flash/lume/store/sub", 0755);
        writeText("/flash/lume/store/empty", "");
        ::chmod("/flash/lume/store/empty", 0640);
        // Half a second past a whole one, set after the file is written because writing would
        // change the time again.
        const timespec times[2] = {{981173106, 500000000}, {981173106, 500000000}};
        ::utimensat(AT_FDCWD, "/flash/lume/store/empty", times, 0);
        writeText("/flash/lume/store/sub/settings", std::string(50000, 's'));
        ::chmod("/flash/lume/store/sub", 0500);
        ::mkfifo("/flash/lume/store/fifo", 0644);
        ::mkdir("/flash/rw/store", 0755);
        writeText("/flash/rw/store/older", "not kept when the newer store exists");
        fillPackageStates();
        // Taken once the old store is complete and put first in the report, so the expected text
        // can be derived from the report itself.
        before = listing("/flash/lume/store");
        report(before);
      },
      [&](InstallContext& context) {
        report("--\n" + listing("/flash/lume/store"));
        report("--\n" + listing("/flash/rw"));
        report("--\n" + previous(context) + "\n");
      });
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.err, "");
  const std::string start = "Reading old configuration...\nCreating partition...\n";
  EXPECT_EQ(run.out.substr(0, start.size()), start);
  EXPECT_EQ(run.out.substr(run.out.size() - 34), "Writing back old configuration...\n");
  EXPECT_FALSE(contains(run.out, "ERROR"));
  const std::string old = run.report.substr(0, run.report.find("--\n"));
  std::string expected = old;
  // The fifo is the one entry that does not come back; everything else must match in mode, size
  // and time.
  expected.erase(expected.find("/flash/lume/store/fifo"), std::string("/flash/lume/store/fifo 644 other\n").size());
  // 128-byte inodes keep whole seconds.
  EXPECT_TRUE(contains(old, "/flash/lume/store/empty 640 file 0 981173106.0\n")) << old;
  EXPECT_TRUE(contains(old, "/flash/lume/store/sub 500 dir\n"));
  EXPECT_EQ(run.report, old + "--\n" + expected + "--\n/flash/rw 755 dir\n--\na=enabled b=disabled \n");
}

TEST_F(KeepConfig, OlderStoreIsKeptWhereTheNewerOneIsMissing) {
  SandboxRun run = reinstall(
      [] {
        ::mkdir("/flash/rw/store", 0700);
        writeText("/flash/rw/store/older", "kept");
        fillPackageStates();
      },
      [](InstallContext& context) {
        // The expected text is 57 characters and stops just before the modification time, which
        // differs from run to run, so 60 are enough.
        report(listing("/flash/rw/store").substr(0, 60));
        report(previous(context) + "\n");
      });
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const std::string kept = "/flash/rw/store 700 dir\n/flash/rw/store/older 644 file 4 ";
  EXPECT_EQ(run.report.substr(0, kept.size()), kept);
  EXPECT_TRUE(contains(run.report, "a=enabled b=disabled \n"));
}

TEST_F(KeepConfig, NeitherStoreKeepsNothingAndSaysNothing) {
  SandboxRun run = reinstall(fillPackageStates, [](InstallContext& context) {
    report(previous(context) + "\n");
    report(listing("/flash/lume"));
  });
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.out.substr(0, 22), "Creating partition...\n");
  EXPECT_FALSE(contains(run.out, "configuration"));
  // The package states are not read and the map is not touched.
  EXPECT_EQ(run.report, "earlier=disabled \n/flash/lume 755 dir\n/flash/lume/etc 755 dir\n");
}

TEST(PrepareDisk, KeepConfigOnANewDrive) {
  QV_REQUIRE_SANDBOX();
  TestDrive drive(kLargeDrive);
  ASSERT_TRUE(drive.valid());
  SandboxOptions o;
  o.devices = drive.nodes("/dev/sda");
  SandboxRun run = runWithOutput(o, [] {
    InstallContext context = contextForSda();
    if (!prepareDisk(context, true)) return 1;
    // The bar shows that the body got this far with an empty map.
    report(previous(context) + "|");
    unmountInstallation();
    return 0;
  });
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const std::string start = "WARNING: couldn't keep config - couldn't mount file system\nCreating partition...\n";
  EXPECT_EQ(run.out.substr(0, start.size()), start);
  EXPECT_EQ(run.report, "|");
  EXPECT_EQ(drive.tableOnImage(), drive.partitionDeviceRanges());
}

// The old data file system (made by mke2fs without a journal) holds a store
// bigger than the free space of the new one.
TEST(PrepareDisk, StoreLargerThanTheNewFreeSpace) {
  QV_REQUIRE_SANDBOX();
  TestDrive drive(kLargeDrive);
  ASSERT_TRUE(drive.valid());
  // No reserved blocks and few inodes leave enough of the 128 MiB for a store of 120 MiB.
  ASSERT_EQ(runCommand("mke2fs -q -F -t ext2 -m 0 -N 64 " + drive.partition(2)->path()), 0);
  SandboxOptions o;
  o.devices = drive.nodes("/dev/sda");
  // The free space follows from the counts in LargeDrive: 32767 - 4372 = 28395 blocks of 4 KiB, or
  // about 110.9 MiB.
  constexpr size_t kStoreBytes = 120 * kMiB;  // the new file system has about 111 MiB free
  SandboxRun run = runWithOutput(o, [] {
    if (::mount("/dev/sda2", "/flash", "ext2", 0, nullptr) != 0) return 10;
    ::mkdir("/flash/lume", 0755);
    ::mkdir("/flash/lume/store", 0755);
    {
      // The inner block closes the stream before the unmount, which would fail with the file still
      // open.
      std::ofstream big("/flash/lume/store/big");
      std::string chunk(kMiB, 'b');
      for (size_t i = 0; i < kStoreBytes / kMiB; ++i) big << chunk;
      if (!big.flush()) return 11;
    }
    ::umount("/flash");
    InstallContext context = contextForSda();
    // Preparation still succeeds when the old store does not fit; the failure shows only in the
    // output and in the shortened file.
    if (!prepareDisk(context, true)) return 1;
    struct stat st;
    report(::stat("/flash/lume/store/big", &st) == 0 && st.st_size > 100 * static_cast<off_t>(kMiB) &&
                   st.st_size < static_cast<off_t>(kStoreBytes)
               ? "partly written\n"
               : "not as expected\n");
    unmountInstallation();
    return 0;
  });
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.out.substr(run.out.size() - 115),
            "Writing back old configuration...\n"
            "ERROR: couldn't write old configuration - proboably not enough space on the disk\n");
  EXPECT_EQ(run.report, "partly written\n");
  EXPECT_EQ(drive.tableOnImage(), drive.partitionDeviceRanges());
}

}  // namespace
}  // namespace qv::test
