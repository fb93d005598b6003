// The staging flow's memory check: every chosen package is held in memory at
// once, so the flow refuses, before the drive is touched, a set that does not
// fit into what the kernel reports available.
#include <gtest/gtest.h>

#include "localinstall/staging_installation.h"
#include "test_support.h"

namespace qv::test {
namespace {

TEST(StagingMemory, PackagesAndTheReserveMustFitIntoAvailableMemory) {
  TempDir dir;
  const std::string meminfo = dir.file("meminfo");
  // 100 MiB available.
  writeText(meminfo, "MemTotal:       1000000 kB\nMemFree:          50000 kB\nMemAvailable:     102400 kB\n");
  struct Case {
    uint64_t bytes;
    bool fits;
  } cases[] = {{0, true}, {84ull << 20, true}, {(84ull << 20) + 1, false}, {1ull << 40, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    testing::internal::CaptureStdout();
    EXPECT_EQ(enoughMemoryFor(c.bytes, meminfo.c_str()), c.fits);
    const std::string out = testing::internal::GetCapturedStdout();
    if (c.fits)
      EXPECT_EQ(out, "");
    else
      EXPECT_EQ(out.rfind("\nFATAL ERROR: not enough memory for the packages: ", 0), 0u) << out;
  }
  testing::internal::CaptureStdout();
  EXPECT_FALSE(enoughMemoryFor(100ull << 20, meminfo.c_str()));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\nFATAL ERROR: not enough memory for the packages: 116 MiB needed, 100 MiB available\n");
}

TEST(StagingMemory, WithoutAReportTheCheckPasses) {
  TempDir dir;
  writeText(dir.file("old"), "MemTotal: 1000 kB\nMemFree: 10 kB\n");
  EXPECT_TRUE(enoughMemoryFor(1ull << 40, dir.file("old").c_str()));
  EXPECT_TRUE(enoughMemoryFor(1ull << 40, dir.file("missing").c_str()));
}

}  // namespace
}  // namespace qv::test
