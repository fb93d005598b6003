// make-media iso on the small kernel package (fake_kernel_package.h) with
// boot loader packages of our own; the image is read back by xorriso and
// osirrox. Also the CD-ROM image's own iso9660 support and the character
// set every netboot image brings for vfat.
#include <gtest/gtest.h>

#include <string>

#include "local_media_fixture.h"
#include "test_support.h"

namespace qv::test {
namespace {

class IsoImage : public LocalMediaFixture {
 protected:
  void SetUp() override {
    LocalMediaFixture::SetUp();
    base = makePackage("quorvant-base", "quorvant-base-1.0.lpk", 3000);
    routing = makePackage("demo-routing", kLongName, 70000);
  }

  std::string isoArguments(const std::string& packages, const std::string& out = "cd.iso") {
    return kernelArguments() + " --installer '" + dir.file("installer") + "' --preinit '" +
           dir.file("preinit") + "' -o '" + dir.file(out) + "' " + packages;
  }

  // Adds a module to the kernel package and builds the package again.
  void addKernelModule(const std::string& path, const std::string& modinfo) {
    makeModule(kernelModules() + path, modinfo);
    ASSERT_EQ(runCommand("dpkg-deb --root-owner-group -b '" + dir.file("pkg") + "' '" + deb +
                         "' >/dev/null"),
              0);
  }

  // Longer than Joliet's 64 characters; Rock Ridge keeps it whole.
  static constexpr char kLongName[] =
      "demo-routing-for-the-branch-offices-with-a-long-file-name-1.0.lpk";
  std::string base, routing;
};

TEST_F(IsoImage, BootsTheCdromImageAndHoldsThePackagesAtItsRoot) {
  std::string output;
  ASSERT_EQ(run("iso", isoArguments("'" + base + "' '" + routing + "'"), &output), 0) << output;
  const std::string iso = dir.file("cd.iso");
  const std::string size = std::to_string(readFile(iso).size());
  EXPECT_EQ(output.substr(output.find("  quorvant-base")),
            "  quorvant-base-1.0.lpk: quorvant-base-1.0, " + std::to_string(readFile(base).size()) +
                " bytes\n  " + kLongName + ": demo-routing-1.0, " +
                std::to_string(readFile(routing).size()) + " bytes\n" + iso + ": " + size +
                " bytes, a bootable CD with 2 package files\n");
  EXPECT_EQ(listing(dir.path()).find(".tmp"), std::string::npos) << listing(dir.path());
  EXPECT_EQ(listing(dir.file("tmp")), "");

  // El Torito, no emulation, 4 sectors loaded, the boot information table.
  std::string torito;
  ASSERT_EQ(runCommand("xorriso -indev '" + iso + "' -report_el_torito plain 2>/dev/null", &torito),
            0);
  for (const char* line : {"El Torito cat path : /isolinux/boot.cat",
                           "El Torito boot img :   1  BIOS  y   none  0x0000  0x00      4",
                           "El Torito img path :   1  /isolinux/isolinux.bin",
                           "El Torito img opts :   1  boot-info-table"})
    EXPECT_NE(torito.find(line), std::string::npos) << line << "\n" << torito;

  // The names as the Rock Ridge reader shows them.
  std::string names;
  ASSERT_EQ(runCommand("xorriso -indev '" + iso + "' -ls / 2>/dev/null", &names), 0);
  EXPECT_EQ(names, std::string("'") + kLongName + "'\n'isolinux'\n'quorvant-base-1.0.lpk'\n");
  ASSERT_EQ(runCommand("xorriso -indev '" + iso + "' -ls /isolinux 2>/dev/null", &names), 0);
  EXPECT_EQ(names,
            "'boot.cat'\n'initrd.img'\n'isolinux.bin'\n'isolinux.cfg'\n'kernel-release'\n"
            "'ldlinux.c32'\n'vmlinuz'\n");

  // Byte for byte: the packages, and the kernel and initramfs of the
  // netboot CD-ROM image of the same inputs.
  const std::string x = dir.file("x");
  ASSERT_EQ(runCommand("osirrox -indev '" + iso + "' -extract / '" + x + "' 2>/dev/null"), 0);
  ASSERT_EQ(run("netboot", netbootArguments("netboot") + " --type cdrom", &output), 0) << output;
  EXPECT_EQ(readFile(x + "/quorvant-base-1.0.lpk"), readFile(base));
  EXPECT_EQ(readFile(x + "/" + kLongName), readFile(routing));
  for (const char* file : {"vmlinuz", "initrd.img", "kernel-release"})
    EXPECT_EQ(readFile(x + "/isolinux/" + file), readFile(dir.file(std::string("netboot/") + file)))
        << file;
  EXPECT_EQ(readFile(x + "/isolinux/ldlinux.c32"), std::vector<uint8_t>(1500, 'b'));
  // isolinux.bin as packaged, but for the boot information table (bytes 8
  // to 63) that xorriso fills in.
  std::vector<uint8_t> loader = readFile(x + "/isolinux/isolinux.bin");
  ASSERT_EQ(loader.size(), 4096u);
  for (size_t i = 0; i < loader.size(); ++i)
    if (i < 8 || i >= 64) ASSERT_EQ(loader[i], 'b') << i;
  EXPECT_NE(std::vector<uint8_t>(loader.begin() + 8, loader.begin() + 64),
            std::vector<uint8_t>(56, 'b'));

  // The serial console first, as the netboot images are used; the screen on request.
  const std::string config = fileText(x + "/isolinux/isolinux.cfg");
  for (const char* line : {"SERIAL 0 115200\n", "DEFAULT serial\n", "LABEL serial\n",
                           "  KERNEL /isolinux/vmlinuz\n", "  INITRD /isolinux/initrd.img\n",
                           "  APPEND console=tty0 console=ttyS0,115200 loglevel=1\n", "LABEL vga\n",
                           "  APPEND console=ttyS0,115200 console=tty0 loglevel=1\n"})
    EXPECT_NE(config.find(line), std::string::npos) << line << config;
}

// A CD-ROM image brings iso9660 support by itself: isofs with what it
// needs, for the pre-init; every image brings nls_ascii where the kernel
// has it (vfat's default character set).
TEST_F(IsoImage, CdromImagesCarryIsofsAndEveryImageNlsAscii) {
  const std::string ext4AndSoOn =
      "kernel/crypto/crc32c_generic.ko\nkernel/fs/jbd2/jbd2.ko\nkernel/fs/mbcache.ko\n"
      "kernel/drivers/scsi/scsi_common.ko\nkernel/drivers/hid/hid.ko\n";
  const std::string isofs = "kernel/drivers/cdrom/cdrom.ko\nkernel/fs/isofs/isofs.ko\n";
  const std::string nls = "kernel/fs/nls/nls_ascii.ko\n";
  struct Case {
    bool withNls;
    std::string options, preinit;
  };
  const Case cases[] = {
      {false, "--type cdrom", ext4AndSoOn + isofs},
      {false, "--type net", ext4AndSoOn},
      {false, "", ext4AndSoOn},
      {true, "--type cdrom", ext4AndSoOn + isofs + nls},
      {true, "--type net", ext4AndSoOn + nls},
      {true, "--type cdrom --without-drivers", ext4AndSoOn + isofs + nls},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options + (c.withNls ? ", kernel with nls_ascii" : ""));
    if (c.withNls && readFile(kernelModules() + "kernel/fs/nls/nls_ascii.ko").empty())
      addKernelModule("kernel/fs/nls/nls_ascii.ko", "name=nls_ascii\\0depends=\\0");
    std::string output;
    const std::string out = "nb" + std::to_string(&c - cases);
    // A cache of its own for each.
    std::string arguments = netbootArguments(out);
    arguments.replace(arguments.find(dir.file("cache")), dir.file("cache").size(), dir.file("cache" + out));
    ASSERT_EQ(run("netboot", arguments + " " + c.options, &output), 0)
        << output;
    const std::string x = dir.file(out + ".x");
    unpackImage(out, x);
    EXPECT_EQ(fileText(x + "/etc/preinit-modules"), c.preinit);
    // In the image exactly when the pre-init loads them (cdrom is a list's).
    for (const char* module : {"kernel/fs/isofs/isofs.ko", "kernel/fs/nls/nls_ascii.ko"})
      EXPECT_EQ(readFile(x + "/lib/modules/" + kFakeKernelRelease + "/" + module).empty(),
                c.preinit.find(module) == std::string::npos)
          << module;
  }
}

// Every refusal comes before anything is fetched or written: no image, no
// temporary file, nothing unpacked in the cache.
TEST_F(IsoImage, RefusesWhatTheInstallerWouldNotTake) {
  std::string otherPublic;
  const std::string otherKey = makeOtherKey(otherPublic);
  const std::string foreign = makePackage("demo-foreign", "demo-foreign-1.0.lpk", 100, otherKey);
  const std::string notPackage = dir.file("packages/notes.lpk");
  writeText(notPackage, "plain text\n");
  const std::string readme = dir.file("packages/README");
  ASSERT_EQ(runCommand("cp '" + base + "' '" + readme + "' && cp '" + base + "' '" +
                       dir.file("packages/system.LPK") + "' && mkdir '" + dir.file("again") +
                       "' && cp '" + base + "' '" + dir.file("again/quorvant-base-1.0.lpk") +
                       "' && mkdir '" + dir.file("cd-dir.iso") + "'"),
            0);
  const std::string longName = std::string(250, 'n') + ".lpk";
  ASSERT_EQ(runCommand("cp '" + base + "' '" + dir.file("packages/" + longName) + "'"), 0);
  const std::string prefix = "make-media: iso: ";
  struct Case {
    std::string arguments;
    int status;
    std::string firstLine;
  };
  const Case cases[] = {
      {isoArguments("'" + base + "' '" + foreign + "'"), 1,
       prefix + foreign +
           ": demo-foreign-1.0 does not verify with the installer's key (signature invalid)"},
      {isoArguments("'" + base + "' --public-key '" + sourcePath("tests/keys/test-public.key") +
                    "' '" + foreign + "'"),
       1,
       prefix + foreign +
           ": demo-foreign-1.0 does not verify with the key of --public-key (signature invalid)"},
      {isoArguments("--public-key " + otherPublic + " '" + base + "'"), 1,
       prefix + base +
           ": quorvant-base-1.0 does not verify with the key of --public-key (signature invalid)"},
      {isoArguments("'" + notPackage + "'"), 1,
       prefix + notPackage + ": not a package file the installer can read (not a package file)"},
      {isoArguments("'" + readme + "'"), 1,
       prefix + readme + ": the installer takes only files whose names end in \".lpk\""},
      {isoArguments("'" + dir.file("packages/system.LPK") + "'"), 1,
       prefix + dir.file("packages/system.LPK") +
           ": the installer takes only files whose names end in \".lpk\""},
      {isoArguments("'" + base + "' '" + dir.file("again/quorvant-base-1.0.lpk") + "'"), 1,
       prefix + dir.file("again/quorvant-base-1.0.lpk") + ": the same name as " + base},
      {isoArguments("'" + dir.file("packages/" + longName) + "'"), 1,
       prefix + dir.file("packages/" + longName) +
           ": a name of 254 bytes; Rock Ridge shows at most 253"},
      {isoArguments("'" + dir.file("packages/none.lpk") + "'"), 1,
       prefix + dir.file("packages/none.lpk") +
           ": not a package file the installer can read (cannot read: No such file or directory)"},
      {isoArguments("'" + base + "'", "cd-dir.iso"), 1,
       prefix + dir.file("cd-dir.iso") + " exists and is not a regular file"},
      {kernelArguments() + " --installer '" + dir.file("none") + "' --preinit '" +
           dir.file("preinit") + "' -o '" + dir.file("cd.iso") + "' '" + base + "'",
       1, prefix + "installer " + dir.file("none") + ": No such file or directory"},
      {isoArguments(""), 2, prefix + "no PACKAGE.lpk given"},
      {kernelArguments() + " '" + base + "'", 2, prefix + "missing -o IMAGE.iso"},
      {"-o x.iso '" + base + "'", 2, prefix + "missing --kernel-deb auto|FILE"},
      {isoArguments("'" + base + "' --public-key 1234"), 2,
       prefix + "'1234' is neither 64 hex digits nor a readable key file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    std::string output;
    EXPECT_EQ(run("iso", c.arguments, &output), c.status);
    EXPECT_EQ(output.substr(0, output.find('\n')), c.firstLine);
    EXPECT_EQ(listing(dir.path()).find("cd.iso"), std::string::npos) << listing(dir.path());
    EXPECT_EQ(listing(dir.file("cache")), "isolinux_1_all.deb\nsyslinux-common_1_all.deb\n");
    EXPECT_EQ(listing(dir.file("tmp")), "");
  }
  // Both faults of one file list, one line each.
  std::string output;
  EXPECT_EQ(run("iso", isoArguments("'" + readme + "' '" + foreign + "'"), &output), 1);
  EXPECT_EQ(
      output,
      prefix + readme + ": the installer takes only files whose names end in \".lpk\"\n" + prefix +
          foreign +
          ": demo-foreign-1.0 does not verify with the installer's key (signature invalid)\n");
  // With the key that signed it, the other package goes.
  ASSERT_EQ(run("iso", isoArguments("--public-key " + otherPublic + " '" + foreign + "'"), &output),
            0)
      << output;
  EXPECT_NE(output.find("  demo-foreign-1.0.lpk: demo-foreign-1.0, "), std::string::npos) << output;
}

// Ctrl-C while xorriso writes: the command removes its temporary image and
// its staging tree, then dies of the signal.
TEST_F(IsoImage, InterruptedBuildLeavesNothing) {
  EXPECT_EQ(interruptDuring("xorriso", "iso", isoArguments("'" + base + "'")), 130);
  EXPECT_EQ(listing(dir.path()).find("cd.iso"), std::string::npos) << listing(dir.path());
  EXPECT_EQ(listing(dir.file("tmp")), "");
}

}  // namespace
}  // namespace qv::test
