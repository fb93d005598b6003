/*
 * Loads kernel modules by giving the bytes of each module file straight to the kernel.
 * loadModuleList walks a null-ended table and passes its entries to loadModule, which builds the
 * path from the running kernel's release, opens and sizes the file, maps it and makes the system
 * call. What depends on what is recorded only in the order of the tables.
 */
#include "process/module_loader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/eintr.h"
#include "base/unique_fd.h"

namespace qv {

// The kernel refuses a module whose symbols are not there yet, so a provider stands before its
// users: ide-core before the other ide drivers, cdrom before ide-cd_mod and sr_mod, scsi_mod
// before sd_mod, libata and libahci before ahci. ide-pci-generic and ata_generic follow the
// chip-specific ide and ata drivers, which so get the first chance to claim a controller. Keep
// both orders when adding an entry.
const char* const kDiskDriverModules[] = {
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
    nullptr,
};

// usb-common and usbcore come first because the rest build on them, and ehci-hcd precedes uhci-hcd
// and ohci-hcd, as Linux expects. usb-storage also needs the SCSI core, which kDiskDriverModules
// brings unless it is built into the kernel.
const char* const kUsbModules[] = {
    "kernel/drivers/usb/usb-common.ko",
    "kernel/drivers/usb/core/usbcore.ko",
    "kernel/drivers/usb/host/ehci-hcd.ko",
    "kernel/drivers/usb/host/uhci-hcd.ko",
    "kernel/drivers/usb/host/ohci-hcd.ko",
    "kernel/drivers/hid/usbhid/usbhid.ko",
    "kernel/drivers/usb/storage/usb-storage.ko",
    nullptr,
};

// vfat uses fat, so fat is first; the character tables can follow because they are looked up at
// mount time, not when vfat loads.
const char* const kFatModules[] = {
    "kernel/fs/fat/fat.ko",
    "kernel/fs/fat/vfat.ko",
    "kernel/fs/nls/nls_cp437.ko",
    "kernel/fs/nls/nls_iso8859-1.ko",
    nullptr,
};

// A single path and not a null-ended table, so it goes to loadModule and not to loadModuleList.
const char kEarlyNetworkModule[] = "drivers/net/atl1c.ko";

namespace {

// The read-only shared mapping of one module file.
class Mapping {
 public:
  Mapping(int fd, size_t size) : size_(size) {
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    // MAP_FAILED is not null, so it is turned into null here; the destructor and loadModule then
    // need only a plain pointer test.
    address_ = p == MAP_FAILED ? nullptr : p;
  }
  ~Mapping() {
    if (address_) ::munmap(address_, size_);
  }
  // A copy would unmap the same range a second time.
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  void* address() const { return address_; }
  size_t size() const { return size_; }

 private:
  void* address_ = nullptr;
  size_t size_;
};

}  // namespace

int loadModule(const char* relativePath) {
  struct utsname names {};
  ::uname(&names);
  // For release "5.10.0" and entry "kernel/fs/fat/fat.ko" this gives
  // "/lib/modules/5.10.0/kernel/fs/fat/fat.ko".
  std::string path = std::string("/lib/modules/") + names.release + "/" + relativePath;
  UniqueFd fd(retryOnEintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!fd) return -1;  // not on this image: passed over silently
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    std::printf("ERROR: could not load module %s\n", relativePath);
    return -1;
  }
  // Mapping zero bytes fails, so an empty file is reported here too.
  Mapping image(fd.get(), static_cast<size_t>(st.st_size));
  if (!image.address()) {
    std::printf("ERROR: could not load module %s\n", relativePath);
    return -1;
  }
  // The kernel copies the image during the call, so it may be unmapped on return. A module that is
  // already loaded is refused too and counts as -1.
  long result = ::syscall(SYS_init_module, image.address(), image.size(), "");
  return result == 0 ? 0 : -1;
}

// The null entry is the only end mark; a table without it would be read past its end.
void loadModuleList(const char* const* list) {
  for (; *list; ++list) loadModule(*list);
}

}  // namespace qv
