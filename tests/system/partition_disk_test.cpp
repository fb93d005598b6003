#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "disk/disk_target.h"
#include "disk/master_boot_record.h"
#include "disk/mbr_boot_code.h"
#include "disk_sandbox.h"
#include "sandbox.h"
#include "test_support.h"

namespace qv::test {
namespace {

constexpr uint64_t kMiB = 1 << 20;

std::string sfdiskDump(const std::string& image) {
  std::string out;
  EXPECT_EQ(runCommand("sfdisk --dump '" + image + "' 2>/dev/null", &out), 0);
  for (size_t at; (at = out.find(image)) != std::string::npos;) out.replace(at, image.size(), "IMG");
  return out;
}

const char kDumpHeader[] = "label: dos\nlabel-id: 0x00000000\ndevice: IMG\nunit: sectors\nsector-size: 512\n\n";

int partitionSda() {
  InstallContext context;
  context.drive = &driveTable()[4];  // /dev/sda, "SATA 1"
  return partitionDisk(context) ? 0 : 1;
}

// partitionDisk on loop devices whose size the kernel's size request
// gives: the sizes where the device's own size matters (the layouts of
// every size are the unit tests' table, written into image files).
TEST(PartitionDisk, LayoutsOnLoopDevices) {
  QV_REQUIRE_SANDBOX();
  struct Case {
    uint64_t bytes;
    const char* bootSectors;
    const char* partitions;
  } cases[] = {
      // The loop device ends at the last whole sector.
      {128 * kMiB - 1, "262142\n", "IMG1 : start=           1, size=      262142, type=83, bootable\n"},
      // Beyond what the table can reach: the size counts as 2 TiB less a sector.
      {3 * 1024 * 1024 * kMiB, "65536\n",
       "IMG1 : start=           1, size=       65536, type=83, bootable\n"
       "IMG2 : start=       65537, size=  4294901758, type=83\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    ImageDirectory dir;
    const std::string image = dir.file("drive.img");
    createSparseFile(image, c.bytes);
    LoopDevice drive(image, true);
    ASSERT_TRUE(drive.valid());
    SandboxOptions o;
    o.devices = {{"/dev/sda", drive.device()}};
    SandboxRun run = runWithOutput(o, partitionSda);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "Creating partition...\n");
    EXPECT_EQ(run.err, "");  // the kernel re-read the table
    EXPECT_EQ(sfdiskDump(image), std::string(kDumpHeader) + c.partitions);
    std::vector<uint8_t> sector = readAt(image, 0, 512);
    std::span<const uint8_t> code = mbrBootCode();
    EXPECT_TRUE(std::equal(code.begin(), code.end(), sector.begin()));
    // Where the kernel reads partition tables, the re-read made the
    // partition devices appear (this machine's kernel reads none).
    if (drive.partition(1) != 0) {
      const std::string name = drive.name();
      std::string sectors;
      runCommand("cat /sys/block/" + name + "/" + name + "p1/size", &sectors);
      EXPECT_EQ(sectors, c.bootSectors);
    }
  }
}

TEST(PartitionDisk, ExistingBootProgramIsKept) {
  QV_REQUIRE_SANDBOX();
  ImageDirectory dir;
  const std::string image = dir.file("drive.img");
  createSparseFile(image, 256 * kMiB);
  ASSERT_EQ(runCommand("printf 'label: dos\\nlabel-id: 0x0badcafe\\n,,7,*\\n' | sfdisk -q '" + image +
                       "' && head -c 440 /dev/urandom | dd of='" + image + "' conv=notrunc status=none"),
            0);
  std::vector<uint8_t> before = readAt(image, 0, 446);
  LoopDevice drive(image, true);
  ASSERT_TRUE(drive.valid());
  SandboxOptions o;
  o.devices = {{"/dev/sda", drive.device()}};
  SandboxRun run = runWithOutput(o, partitionSda);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(readAt(image, 0, 446), before);
  EXPECT_EQ(sfdiskDump(image),
            "label: dos\nlabel-id: 0x0badcafe\ndevice: IMG\nunit: sectors\nsector-size: 512\n\n"
            "IMG1 : start=           1, size=       65536, type=83, bootable\n"
            "IMG2 : start=       65537, size=      458751, type=83\n");
}

TEST(PartitionDisk, RefusedReReadIsReportedButNoFailure) {
  QV_REQUIRE_SANDBOX();
  ImageDirectory dir;
  const std::string image = dir.file("drive.img");
  createSparseFile(image, 256 * kMiB);
  LoopDevice drive(image, false);  // without partition scanning the kernel refuses
  ASSERT_TRUE(drive.valid());
  SandboxOptions o;
  o.devices = {{"/dev/sda", drive.device()}};
  SandboxRun run = runWithOutput(o, partitionSda);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "Creating partition...\n");
  EXPECT_EQ(run.err, "BLKRRPART: Invalid argument\n");
  EXPECT_EQ(readAt(image, 510, 2), (std::vector<uint8_t>{0x55, 0xAA}));
}

TEST(PartitionDisk, DriveThatCannotBeOpened) {
  QV_REQUIRE_SANDBOX();
  SandboxOptions o;
  SandboxRun run = runWithOutput(o, partitionSda);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "Creating partition...\n");
  EXPECT_EQ(run.err, "could not open MBR: No such file or directory\n");
}

}  // namespace
}  // namespace qv::test
