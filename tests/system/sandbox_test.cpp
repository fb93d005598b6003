#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <fstream>

#include "sandbox.h"
#include "test_support.h"

namespace qv::test {
namespace {

TEST(Sandbox, PrivateRootWithOnlyItsOwnDevices) {
  QV_REQUIRE_SANDBOX();
  TempDir shared;
  SandboxOptions o;
  o.flashSize = "4m";
  o.sharedDirectory = shared.path();
  int rc = runInSandbox(o, [] {
    struct stat st;
    if (::stat("/dev/vda", &st) == 0) return 10;  // the host's disk must not show
    if (::getpid() != 1) return 11;               // own PID namespace
    struct statfs fs;
    if (::statfs("/flash", &fs) != 0 || fs.f_blocks * fs.f_bsize > 4u << 20) return 12;
    std::ofstream("/shared/result") << "inside";
    return 0;
  });
  EXPECT_EQ(rc, 0);
  std::ifstream in(shared.file("result"));
  std::string text;
  in >> text;
  EXPECT_EQ(text, "inside");
}

TEST(Sandbox, LoopDeviceNodesAndPartitions) {
  QV_REQUIRE_SANDBOX();
  TempDir dir;
  std::string image = dir.file("disk.img");
  // Two partitions written by sfdisk-independent bytes: one 1 MiB partition at 1 MiB.
  ASSERT_EQ(runCommand("truncate -s 4M '" + image + "' && printf '\\x00\\x00\\x00\\x00\\x83\\x00\\x00\\x00"
                       "\\x00\\x08\\x00\\x00\\x00\\x08\\x00\\x00' | dd of='" + image +
                       "' bs=1 seek=446 conv=notrunc status=none && printf '\\x55\\xaa' | dd of='" + image +
                       "' bs=1 seek=510 conv=notrunc status=none"),
            0);
  LoopDevice loop(image, true);
  ASSERT_TRUE(loop.valid());
  dev_t part = 0;
  for (int i = 0; i < 10 && (part = loop.partition(1)) == 0; ++i) ::usleep(20000);
  // Kernels without MBR partition support show no partition devices: a
  // second loop device over the partition's bytes stands in.
  LoopDevice partitionLoop(image, 1 << 20, 1 << 20);
  if (part == 0) {
    ASSERT_TRUE(partitionLoop.valid());
    part = partitionLoop.device();
  }
  SandboxOptions o;
  o.devices = {{"/dev/sda", loop.device()}, {"/dev/sda1", part}};
  int rc = runInSandbox(o, [] {
    int fd = ::open("/dev/sda1", O_RDONLY);
    if (fd < 0) return 20;
    off_t size = ::lseek(fd, 0, SEEK_END);
    ::close(fd);
    return size == (1 << 20) ? 0 : 21;
  });
  EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace qv::test
