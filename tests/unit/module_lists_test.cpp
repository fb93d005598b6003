/*
 * Compares the module lists of the loader with full copies kept here, entry by entry. A list is
 * first turned from a null-terminated array into a vector, then compared as a whole under its
 * name. Adding, removing or moving a module therefore needs the same change in both places.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process/module_loader.h"

namespace qv {
namespace {

using Paths = std::vector<std::string>;

// The lists carry no length: a null pointer marks the end, and a list without one would be read
// past its last entry. A list holding only the null gives an empty vector.
Paths entriesOf(const char* const* list) {
  Paths paths;
  for (; *list; ++list) paths.push_back(*list);
  return paths;
}

// Each list whole, in its loading order: the order is what lets a module
// find the ones it needs already loaded (the file systems first, the SCSI
// core before the disk drivers, the USB core before its host drivers).
TEST(ModuleLists, EveryEntryInOrder) {
  // Shared modules stand before their users: ide-core before the IDE drivers, cdrom before
  // ide-cd_mod and sr_mod, scsi_mod before libata, and libahci before ahci. The catch-all drivers
  // ide-pci-generic and ata_generic follow the chipset drivers of both families. Linux binds a
  // device to the first loaded driver that matches, so loading them earlier could take controllers
  // away from the specific drivers.
  const Paths disk = {
      "kernel/fs/ext2/ext2.ko",
      "kernel/fs/ext3/ext3.ko",
      "kernel/drivers/ide/ide-core.ko",
      "kernel/drivers/ide/ide-generic.ko",
      "kernel/drivers/ide/ide-gd_mod.ko",
      "kernel/drivers/ide/cmd64x.ko",
      "kernel/drivers/ide/rz1000.ko",
      "kernel/drivers/ide/via82cxxx.ko",
      "kernel/drivers/ide/cs5530.ko",
      "kernel/drivers/ide/piix.ko",
      "kernel/drivers/ide/sc1200.ko",
      "kernel/drivers/cdrom/cdrom.ko",
      "kernel/drivers/ide/ide-cd_mod.ko",
      "kernel/drivers/scsi/scsi_mod.ko",
      "kernel/drivers/scsi/scsi_wait_scan.ko",
      "kernel/drivers/scsi/sd_mod.ko",
      "kernel/drivers/scsi/sr_mod.ko",
      "kernel/drivers/ata/libata.ko",
      "kernel/drivers/ata/libahci.ko",
      "kernel/drivers/ata/ahci.ko",
      "kernel/drivers/ata/ata_piix.ko",
      "kernel/drivers/ata/pata_ali.ko",
      "kernel/drivers/ata/pata_amd.ko",
      "kernel/drivers/ata/pata_artop.ko",
      "kernel/drivers/ata/pata_atiixp.ko",
      "kernel/drivers/ata/pata_atp867x.ko",
      "kernel/drivers/ata/pata_cmd640.ko",
      "kernel/drivers/ata/pata_cmd64x.ko",
      "kernel/drivers/ata/pata_cs5520.ko",
      "kernel/drivers/ata/pata_cs5530.ko",
      "kernel/drivers/ata/pata_cs5535.ko",
      "kernel/drivers/ata/pata_cs5536.ko",
      "kernel/drivers/ata/pata_cypress.ko",
      "kernel/drivers/ata/pata_efar.ko",
      "kernel/drivers/ata/pata_hpt366.ko",
      "kernel/drivers/ata/pata_hpt37x.ko",
      "kernel/drivers/ata/pata_hpt3x2n.ko",
      "kernel/drivers/ata/pata_hpt3x3.ko",
      "kernel/drivers/ata/pata_it8213.ko",
      "kernel/drivers/ata/pata_it821x.ko",
      "kernel/drivers/ata/pata_jmicron.ko",
      "kernel/drivers/ata/pata_marvell.ko",
      "kernel/drivers/ata/pata_mpiix.ko",
      "kernel/drivers/ata/pata_netcell.ko",
      "kernel/drivers/ata/pata_ns87410.ko",
      "kernel/drivers/ata/pata_ns87415.ko",
      "kernel/drivers/ata/pata_oldpiix.ko",
      "kernel/drivers/ata/pata_pdc2027x.ko",
      "kernel/drivers/ata/pata_serverworks.ko",
      "kernel/drivers/ata/pata_sil680.ko",
      "kernel/drivers/ata/pata_sis.ko",
      "kernel/drivers/ata/pata_sl82c105.ko",
      "kernel/drivers/ata/pata_via.ko",
      "kernel/drivers/ata/pdc_adma.ko",
      "kernel/drivers/ata/sata_inic162x.ko",
      "kernel/drivers/ata/sata_mv.ko",
      "kernel/drivers/ata/sata_nv.ko",
      "kernel/drivers/ata/sata_promise.ko",
      "kernel/drivers/ata/sata_qstor.ko",
      "kernel/drivers/ata/sata_sil24.ko",
      "kernel/drivers/ata/sata_sil.ko",
      "kernel/drivers/ata/sata_sis.ko",
      "kernel/drivers/ata/sata_svw.ko",
      "kernel/drivers/ata/sata_sx4.ko",
      "kernel/drivers/ata/sata_uli.ko",
      "kernel/drivers/ata/sata_via.ko",
      "kernel/drivers/ata/sata_vsc.ko",
      "kernel/drivers/ide/ide-pci-generic.ko",
      "kernel/drivers/ata/ata_generic.ko",
      "kernel/drivers/scsi/3w-9xxx.ko",
      "kernel/drivers/scsi/3w-xxxx.ko",
      "kernel/drivers/scsi/arcmsr/arcmsr.ko",
      "kernel/drivers/scsi/megaraid.ko",
      "kernel/drivers/scsi/megaraid/megaraid_sas.ko",
      "kernel/drivers/scsi/hpsa.ko",
  };
  // Read the rows from left to right. The ehci driver stands before uhci and ohci, the order Linux
  // asks for, since high-speed ports are otherwise first taken by the slower companion
  // controllers. The device drivers usbhid and usb-storage follow the host drivers. usb-storage
  // also builds on the SCSI core, which is in the disk list and not in this one.
  const Paths usb = {
      "kernel/drivers/usb/usb-common.ko",          "kernel/drivers/usb/core/usbcore.ko",
      "kernel/drivers/usb/host/ehci-hcd.ko",       "kernel/drivers/usb/host/uhci-hcd.ko",
      "kernel/drivers/usb/host/ohci-hcd.ko",       "kernel/drivers/hid/usbhid/usbhid.ko",
      "kernel/drivers/usb/storage/usb-storage.ko",
  };
  // vfat uses symbols of fat, so fat has to come first. The two character set tables are looked up
  // by name when a file system is mounted, not when vfat is loaded, so they can stand last.
  const Paths fat = {
      "kernel/fs/fat/fat.ko",
      "kernel/fs/fat/vfat.ko",
      "kernel/fs/nls/nls_cp437.ko",
      "kernel/fs/nls/nls_iso8859-1.ko",
  };
  // The expected lists are held by reference, which works because the vectors above live until the
  // test ends.
  const struct {
    const char* name;
    const char* const* list;
    const Paths& expected;
  } cases[] = {
      {"disk drivers", kDiskDriverModules, disk},
      {"USB", kUsbModules, usb},
      {"FAT", kFatModules, fat},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing whole vectors covers length, content and order together, so a doubled or swapped
    // entry fails just like a missing one.
    EXPECT_EQ(entriesOf(c.list), c.expected);
  }
  // Loaded on its own at start-up, relative to the module directory
  // without the "kernel/" of the lists.
  EXPECT_STREQ(kEarlyNetworkModule, "drivers/net/atl1c.ko");
}

}  // namespace
}  // namespace qv
