#include "disk/format_partition.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>

#include "disk_sandbox.h"
#include "sandbox.h"
#include "test_support.h"

namespace qv::test {
namespace {

constexpr uint64_t kBlock = 4096;

// formatPartition on a loop device (the size comes from the kernel), then
// the kernel mounts the result as ext3 where it has a journal and as ext2
// otherwise, takes a file, and e2fsck finds it clean. The layouts of every
// size are the unit tests' table; here one of each kind goes through the
// kernel: the boot partition's ext2 and the ext3 of an 8 GiB disk's data
// partition (64 groups, a journal reached through double-indirect blocks).
TEST(FormatPartition, KernelMountsWhatWasFormatted) {
  QV_REQUIRE_SANDBOX();
  const struct {
    uint32_t blocks;
    bool journal;
    uint32_t inodes;
    uint32_t usedBlocks;  // the metadata and the file's one block
  } cases[] = {{8192, false, 2048, 74}, {2088959, true, 522240, 32873}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.blocks);
    ImageDirectory dir;
    const std::string image = dir.file("part.img");
    createSparseFile(image, uint64_t{c.blocks} * kBlock);
    std::string summary;
    {
      LoopDevice partition(image, false);
      ASSERT_TRUE(partition.valid());
      SandboxOptions o;
      o.devices = {{"/dev/sda2", partition.device()}};
      const char* type = c.journal ? "ext3" : "ext2";
      SandboxRun run = runWithOutput(o, [&] {
        if (!formatPartition("/dev/sda2", "Formatting data partition")) return 1;
        if (::mount("/dev/sda2", "/flash", type, 0, nullptr) != 0) return 2;
        FILE* f = std::fopen("/flash/lost+found/../kept", "w");
        if (!f || std::fputs("content\n", f) < 0 || std::fclose(f) != 0) return 3;
        return ::umount("/flash") == 0 ? 0 : 4;
      });
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(run.out.substr(run.out.size() - 32), "\rFormatting data partition 100%\n");
    }
    std::string out;
    EXPECT_EQ(runCommand("e2fsck -fn '" + image + "' 2>&1 | tail -1", &out), 0);
    // The journal is the one file in twelve that is not contiguous.
    EXPECT_EQ(out, e2fsckSummary("system", 12, c.inodes, c.usedBlocks, c.blocks, c.journal ? "8.3" : "0.0") + "\n");
    EXPECT_EQ(runCommand("e2fsck -fn '" + image + "' >/dev/null 2>&1"), 0);
    EXPECT_EQ(runCommand("debugfs -R 'cat /kept' '" + image + "' 2>/dev/null", &out), 0);
    EXPECT_EQ(out, "content\n");
  }
}

// Sizes whose last group is shorter than its own metadata (32769 blocks:
// group 1 has one block; 65636: group 2 has 100 blocks for 173). The file
// system ends before that group, so nothing is written past the end of the
// device; the kernel mounts the result and e2fsck finds it clean.
TEST(FormatPartition, LastGroupTooSmallForItsMetadataIsLeftOut) {
  QV_REQUIRE_SANDBOX();
  for (uint32_t blocks : {32769u, 65636u}) {
    SCOPED_TRACE(blocks);
    ImageDirectory dir;
    const std::string image = dir.file("part.img");
    createSparseFile(image, blocks * kBlock);
    {
      LoopDevice partition(image, false);
      ASSERT_TRUE(partition.valid());
      SandboxOptions o;
      o.devices = {{"/dev/sda2", partition.device()}};
      SandboxRun run = runWithOutput(o, [] {
        if (!formatPartition("/dev/sda2", "Formatting data partition")) return 1;
        if (::mount("/dev/sda2", "/flash", "ext3", 0, nullptr) != 0) return 2;
        return ::umount("/flash") == 0 ? 0 : 3;
      });
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(run.err, "");
      EXPECT_EQ(run.out.substr(run.out.size() - 32), "\rFormatting data partition 100%\n");
    }
    std::string out;
    EXPECT_EQ(runCommand("e2fsck -fn '" + image + "' >/dev/null 2>&1"), 0);
    EXPECT_EQ(runCommand("dumpe2fs -h '" + image + "' 2>/dev/null | grep '^Block count:'", &out), 0);
    EXPECT_EQ(out, "Block count:              " + std::to_string(blocks / 32768 * 32768) + "\n");
  }
}

}  // namespace
}  // namespace qv::test
