/*
 * Checks which drive discoverHardDrive picks and the text it prints, with loop devices put under
 * chosen names in a sandbox. Each body returns 0 only when the drive in the context is as
 * expected, and the outer test then compares the captured output. The two tests that have to wait
 * use FastTicks to speed up the ticks, and accept a range of dots because the timing is not exact.
 */
#include "disk/hard_drive_discovery.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "disk/disk_target.h"
#include "disk_sandbox.h"
#include "sandbox.h"

namespace qv::test {
namespace {

// Sends SIGALRM to the calling process twenty times a second, so that the
// twenty-tick limit passes in about a second; stopped when it goes.
class FastTicks {
 public:
  FastTicks() {
    // Taken before the fork, as getpid in the child would name the child.
    const pid_t target = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      for (;;) {
        ::usleep(50000);
        ::kill(target, SIGALRM);
      }
    }
  }
  ~FastTicks() {
    if (pid_ <= 0) return;  // no child: kill(-1) would reach every process
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_;
};

struct Disks {
  // 64 MiB is below the size that gets a data partition; the test uses only the whole-drive
  // devices.
  Disks() : first(64 << 20), second(64 << 20) {}
  TestDrive first, second;
};

TEST(HardDriveDiscovery, EarlierRowWinsAndIsReportedByLabel) {
  QV_REQUIRE_SANDBOX();
  Disks disks;
  ASSERT_TRUE(disks.first.valid() && disks.second.valid());
  struct Case {
    const char* firstNode;
    const char* secondNode;
    const char* chosen;
    const char* report;
  } cases[] = {
      {"/dev/xvda", "/dev/sdb", "/dev/sdb", "Found harddrive as SATA 2\n"},
      {"/dev/sda", "/dev/hdb", "/dev/hdb", "Found harddrive as IDE Primary slave (disk D)\n"},
      {"/dev/xvda", "/dev/sdh", "/dev/sdh", "Found harddrive as SATA 8\n"},
      // Not a row of the table: never looked at.
      {"/dev/xvda", "/dev/sdi", "/dev/xvda", "Found harddrive as Virtual Disk\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.secondNode);
    SandboxOptions o;
    o.devices = {{c.firstNode, disks.first.whole().device()}, {c.secondNode, disks.second.whole().device()}};
    SandboxRun run = runWithOutput(o, [&] {
      InstallContext context;
      if (!discoverHardDrive(context)) return 1;
      // Status 1 means nothing was found, 2 that another drive was chosen.
      return std::string(context.drive->devicePath) == c.chosen ? 0 : 2;
    });
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, std::string("\nLooking for harddrives...\n\n") + c.report);
    EXPECT_EQ(run.err, "");
  }
}

TEST(HardDriveDiscovery, DriveRegisteredLaterIsFoundOnTheNextWalk) {
  QV_REQUIRE_SANDBOX();
  TestDrive late(64 << 20);
  ASSERT_TRUE(late.valid());
  // Read out here because the body needs only this number to make the node with mknod.
  const dev_t device = late.whole().device();
  SandboxOptions o;
  SandboxRun run = runWithOutput(o, [&] {
    // The signals go to the body's process alone, so the driver forked below sleeps undisturbed.
    FastTicks ticks;
    // The "driver" registers its disk after a few ticks.
    pid_t driver = ::fork();
    if (driver == 0) {
      ::usleep(300000);
      ::_exit(::mknod("/dev/sdc", S_IFBLK | 0600, device) == 0 ? 0 : 1);
    }
    InstallContext context;
    const bool found = discoverHardDrive(context);
    ::waitpid(driver, nullptr, 0);
    return found && std::string(context.drive->devicePath) == "/dev/sdc" ? 0 : 1;
  });
  EXPECT_EQ(run.status, 0);
  const std::string begin = "\nLooking for harddrives...";
  const std::string end = "\n\nFound harddrive as SATA 3\n";
  ASSERT_EQ(run.out.substr(0, begin.size()), begin);
  // Keeps the unsigned subtractions below from wrapping when the output is short.
  ASSERT_GE(run.out.size(), begin.size() + end.size());
  EXPECT_EQ(run.out.substr(run.out.size() - end.size()), end);
  const std::string dots = run.out.substr(begin.size(), run.out.size() - begin.size() - end.size());
  EXPECT_EQ(dots, std::string(dots.size(), '.'));
  // The node appears after 300 ms, about six ticks of 50 ms, so some dots must come first and the
  // limit of twenty must not be reached.
  EXPECT_GE(dots.size(), 2u);
  EXPECT_LT(dots.size(), 20u);
}

TEST(HardDriveDiscovery, NoDriveEndsAfterTwentyTicks) {
  QV_REQUIRE_SANDBOX();
  SandboxOptions o;
  SandboxRun run = runWithOutput(o, [] {
    FastTicks ticks;
    InstallContext context;
    // The drive must stay null as well, so that a failed search leaves nothing behind in the
    // context.
    return !discoverHardDrive(context) && context.drive == nullptr ? 0 : 1;
  });
  EXPECT_EQ(run.status, 0);
  const std::string begin = "\nLooking for harddrives...";
  const std::string end = "\n\nFATAL ERROR: no harddrives found\n";
  ASSERT_EQ(run.out.substr(0, begin.size()), begin);
  ASSERT_GE(run.out.size(), begin.size() + end.size());
  EXPECT_EQ(run.out.substr(run.out.size() - end.size()), end);
  const std::string dots = run.out.substr(begin.size(), run.out.size() - begin.size() - end.size());
  EXPECT_EQ(dots, std::string(dots.size(), '.'));
  // The twentieth tick ends the search; one more may come before the line ends.
  EXPECT_GE(dots.size(), 20u);
  EXPECT_LE(dots.size(), 21u);
}

TEST(HardDriveDiscovery, DriveChosenBeforeIsReportedWithoutASearch) {
  QV_REQUIRE_SANDBOX();
  SandboxOptions o;
  SandboxRun run = runWithOutput(o, [] {
    InstallContext context;
    // The sandbox is given no devices and no ticks run, so the result has to come from the
    // context. The check below compares addresses, and the expected output has no dots.
    context.drive = &driveTable()[12];
    return discoverHardDrive(context) && context.drive == &driveTable()[12] ? 0 : 1;
  });
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "\nLooking for harddrives...\n\nFound harddrive as Virtual Disk\n");
}

}  // namespace
}  // namespace qv::test
