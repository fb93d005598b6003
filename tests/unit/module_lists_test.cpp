#include <gtest/gtest.h>

#include <set>
#include <string>

#include "init/module_loader.h"

namespace qv {
namespace {

size_t checkedLength(const char* const* list) {
  std::set<std::string> seen;
  size_t n = 0;
  for (; list[n]; ++n) {
    std::string path = list[n];
    EXPECT_EQ(path.rfind("kernel/", 0), 0u) << path;
    EXPECT_EQ(path.substr(path.size() - 3), ".ko") << path;
    EXPECT_TRUE(seen.insert(path).second) << "twice: " << path;
  }
  return n;
}

TEST(ModuleLists, LengthsEndsAndOrder) {
  EXPECT_EQ(checkedLength(kDiskDriverModules), 75u);
  EXPECT_EQ(checkedLength(kUsbModules), 7u);
  EXPECT_EQ(checkedLength(kFatModules), 4u);
  // The file systems come first, the RAID controllers last; the SCSI core
  // before the disk drivers that need it.
  EXPECT_STREQ(kDiskDriverModules[0], "kernel/fs/ext2/ext2.ko");
  EXPECT_STREQ(kDiskDriverModules[13], "kernel/drivers/scsi/scsi_mod.ko");
  EXPECT_STREQ(kDiskDriverModules[74], "kernel/drivers/scsi/hpsa.ko");
  EXPECT_STREQ(kUsbModules[6], "kernel/drivers/usb/storage/usb-storage.ko");
  EXPECT_STREQ(kFatModules[3], "kernel/fs/nls/nls_iso8859-1.ko");
  EXPECT_STREQ(kEarlyNetworkModule, "drivers/net/atl1c.ko");
}

}  // namespace
}  // namespace qv
