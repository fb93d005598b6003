#pragma once
// A small Debian kernel package made here, for the make-media tests: module
// files are ELF objects compiled with a ".modinfo" section, the package is
// built by dpkg-deb. Header only: QV_MAKE_MEDIA is known to the unit tests'
// own sources alone.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "test_support.h"

namespace qv::test {

inline constexpr char kFakeKernelRelease[] = "9.9.9-test";

inline std::string fileText(const std::string& path) {
  auto bytes = readFile(path);
  return std::string(bytes.begin(), bytes.end());
}

// A relocatable ELF object whose .modinfo holds the given zero-separated items.
inline void makeModule(const std::string& path, const std::string& modinfo) {
  std::string dir = path.substr(0, path.rfind('/'));
  std::string source = path + ".c";
  ASSERT_EQ(runCommand("mkdir -p '" + dir + "'"), 0);
  writeText(source, "const char info[] __attribute__((section(\".modinfo\"), used)) = \"" +
                        modinfo + "\";\n");
  ASSERT_EQ(runCommand("cc -c -x c '" + source + "' -o '" + path + "' && rm '" + source + "'"), 0)
      << path;
}

// The package, with a module layout like Debian's: ext4 with its helpers,
// the SCSI stack, the CD-ROM driver and isofs, e1000 (the early network
// driver's slot), the USB core and HID stack, FAT. Modules on the disk-driver
// and USB lists: ext4 (at the ext2 and ext3 paths), cdrom, scsi_mod, sd_mod,
// hpsa, usb-common, usbcore, usbhid.
class FakeKernelPackage : public testing::Test {
 protected:
  void SetUp() override {
    std::string root = dir.file("pkg");
    std::string modules = kernelModules() + "kernel/";
    ASSERT_EQ(runCommand("mkdir -p '" + root + "/boot' '" + root + "/DEBIAN'"), 0);
    writeText(root + "/boot/vmlinuz-" + kFakeKernelRelease, "a kernel image");
    writeText(root + "/DEBIAN/control",
              std::string("Package: linux-image-") + kFakeKernelRelease +
                  "\nVersion: 1\nArchitecture: amd64\nMaintainer: t <t@example.org>\n"
                  "Description: test kernel\n");
    makeModule(modules + "fs/ext4/ext4.ko",
               "name=ext4\\0depends=jbd2,mbcache\\0softdep=pre: crc32c\\0");
    makeModule(modules + "fs/jbd2/jbd2.ko", "name=jbd2\\0depends=\\0");
    makeModule(modules + "fs/mbcache.ko", "name=mbcache\\0depends=\\0");
    makeModule(modules + "crypto/crc32c_generic.ko",
               "name=crc32c_generic\\0alias=crc32c\\0depends=\\0");
    makeModule(modules + "drivers/scsi/scsi_common.ko", "name=scsi_common\\0depends=\\0");
    makeModule(modules + "drivers/scsi/scsi_mod.ko", "name=scsi_mod\\0depends=scsi_common\\0");
    makeModule(modules + "drivers/scsi/sd_mod.ko", "name=sd_mod\\0depends=scsi_mod\\0");
    makeModule(modules + "drivers/scsi/scsi_transport_sas.ko",
               "name=scsi_transport_sas\\0depends=scsi_mod\\0");
    makeModule(modules + "drivers/scsi/hpsa.ko",
               "name=hpsa\\0depends=scsi_transport_sas,scsi_mod\\0");
    makeModule(modules + "drivers/cdrom/cdrom.ko", "name=cdrom\\0depends=\\0");
    makeModule(modules + "fs/isofs/isofs.ko", "name=isofs\\0depends=cdrom\\0");
    makeModule(modules + "drivers/net/ethernet/intel/e1000/e1000.ko", "name=e1000\\0depends=\\0");
    makeModule(modules + "drivers/usb/common/usb-common.ko", "name=usb_common\\0depends=\\0");
    makeModule(modules + "drivers/usb/core/usbcore.ko", "name=usbcore\\0depends=usb-common\\0");
    makeModule(modules + "drivers/hid/hid.ko", "name=hid\\0depends=\\0");
    makeModule(modules + "drivers/hid/usbhid/usbhid.ko", "name=usbhid\\0depends=hid,usbcore\\0");
    makeModule(modules + "fs/fat/fat.ko", "name=fat\\0depends=\\0");
    deb = dir.file(std::string("linux-image-") + kFakeKernelRelease + "_1_amd64.deb");
    ASSERT_EQ(runCommand("dpkg-deb --root-owner-group -b '" + root + "' '" + deb + "' >/dev/null"),
              0);
    makeStaticProgram(dir.file("installer"), 7);
    makeStaticProgram(dir.file("preinit"), 9);
  }

  // A static ELF program with symbols and debugging sections that exits
  // with the given status (so the installer and the pre-init are told apart).
  void makeStaticProgram(const std::string& path, int status) {
    const std::string source = path + ".c";
    writeText(source, "void _start(void) {\n"
                      "  __asm__ volatile(\"mov $60, %eax\\n mov $" + std::to_string(status) +
                          ", %edi\\n syscall\");\n"
                      "}\n");
    ASSERT_EQ(runCommand("cc -g -static -nostdlib -o '" + path + "' '" + source + "' && rm '" + source + "'"), 0)
        << path;
  }

  // What a program of the image should hold: the file made by
  // strip --strip-all of the one given.
  std::string stripped(const std::string& program) {
    const std::string copy = dir.file(program + ".stripped");
    EXPECT_EQ(runCommand("strip --strip-all -o '" + copy + "' '" + dir.file(program) + "'"), 0);
    return fileText(copy);
  }

  // lib/modules/<release>/ of the package tree, with the trailing "/".
  std::string kernelModules() const {
    return dir.file("pkg/lib/modules/") + kFakeKernelRelease + "/";
  }

  // make-media COMMAND with arguments; standard error goes to output too.
  int makeMedia(const std::string& command, const std::string& arguments,
                std::string* output = nullptr) {
    return runCommand(std::string(QV_MAKE_MEDIA) + " " + command + " " + arguments + " 2>&1",
                      output);
  }

  std::string kernelArguments() const {
    return "--kernel-deb '" + deb + "' --cache '" + dir.file("cache") + "'";
  }

  // netboot's arguments without options, writing to out/.
  std::string netbootArguments(const std::string& out = "out") const {
    return kernelArguments() + " --installer '" + dir.file("installer") + "' --preinit '" +
           dir.file("preinit") + "' -o '" + dir.file(out) + "'";
  }

  // Unpacks out/initrd.img (without dev/console) into a new directory x.
  void unpackImage(const std::string& out, const std::string& x) {
    ASSERT_EQ(runCommand("mkdir '" + x + "' && gzip -dc '" + dir.file(out + "/initrd.img") +
                         "' | cpio -idm --quiet -D '" + x + "' --nonmatching dev/console"),
              0);
  }

  TempDir dir;
  std::string deb;
};

}  // namespace qv::test
