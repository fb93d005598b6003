// make-media netboot on a small kernel package made here: module files are
// ELF objects compiled with a ".modinfo" section, the package is built by
// dpkg-deb, and the initramfs is read back with gzip and cpio.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "test_support.h"

namespace qv::test {
namespace {

const char kRelease[] = "9.9.9-test";

std::string text(const std::string& path) {
  auto bytes = readFile(path);
  return std::string(bytes.begin(), bytes.end());
}

// A relocatable ELF object whose .modinfo holds the given zero-separated items.
void makeModule(const std::string& path, const std::string& modinfo) {
  std::string dir = path.substr(0, path.rfind('/'));
  std::string source = path + ".c";
  ASSERT_EQ(runCommand("mkdir -p '" + dir + "'"), 0);
  writeText(source, "const char info[] __attribute__((section(\".modinfo\"), used)) = \"" + modinfo + "\";\n");
  ASSERT_EQ(runCommand("cc -c -x c '" + source + "' -o '" + path + "' && rm '" + source + "'"), 0) << path;
}

class NetbootImage : public testing::Test {
 protected:
  void SetUp() override {
    std::string root = dir.file("pkg");
    std::string modules = root + "/lib/modules/" + kRelease + "/kernel/";
    ASSERT_EQ(runCommand("mkdir -p '" + root + "/boot' '" + root + "/DEBIAN'"), 0);
    writeText(root + "/boot/vmlinuz-" + kRelease, "a kernel image");
    writeText(root + "/DEBIAN/control", std::string("Package: linux-image-") + kRelease +
                                            "\nVersion: 1\nArchitecture: amd64\nMaintainer: t <t@example.org>\n"
                                            "Description: test kernel\n");
    makeModule(modules + "fs/ext4/ext4.ko", "name=ext4\\0depends=jbd2,mbcache\\0softdep=pre: crc32c\\0");
    makeModule(modules + "fs/jbd2/jbd2.ko", "name=jbd2\\0depends=\\0");
    makeModule(modules + "fs/mbcache.ko", "name=mbcache\\0depends=\\0");
    makeModule(modules + "crypto/crc32c_generic.ko", "name=crc32c_generic\\0alias=crc32c\\0depends=\\0");
    makeModule(modules + "drivers/scsi/scsi_common.ko", "name=scsi_common\\0depends=\\0");
    makeModule(modules + "drivers/scsi/scsi_mod.ko", "name=scsi_mod\\0depends=scsi_common\\0");
    makeModule(modules + "drivers/scsi/sd_mod.ko", "name=sd_mod\\0depends=scsi_mod\\0");
    makeModule(modules + "drivers/scsi/scsi_transport_sas.ko", "name=scsi_transport_sas\\0depends=scsi_mod\\0");
    makeModule(modules + "drivers/scsi/hpsa.ko", "name=hpsa\\0depends=scsi_transport_sas,scsi_mod\\0");
    makeModule(modules + "drivers/cdrom/cdrom.ko", "name=cdrom\\0depends=\\0");
    makeModule(modules + "fs/isofs/isofs.ko", "name=isofs\\0depends=cdrom\\0");
    makeModule(modules + "drivers/net/ethernet/intel/e1000/e1000.ko", "name=e1000\\0depends=\\0");
    makeModule(modules + "drivers/usb/common/usb-common.ko", "name=usb_common\\0depends=\\0");
    deb = dir.file(std::string("linux-image-") + kRelease + "_1_amd64.deb");
    ASSERT_EQ(runCommand("dpkg-deb --root-owner-group -b '" + root + "' '" + deb + "' >/dev/null"), 0);
    writeText(dir.file("installer"), "the installer");
    writeText(dir.file("preinit"), "the pre-init");
    writeText(dir.file("note"), "an added file");
    ::chmod(dir.file("installer").c_str(), 0755);
  }

  int makeMedia(const std::string& arguments, std::string* output = nullptr) {
    return runCommand(std::string(QV_MAKE_MEDIA) + " netboot " + arguments + " 2>&1", output);
  }

  std::string standardArguments() const {
    return "--kernel-deb '" + deb + "' --cache '" + dir.file("cache") + "' --installer '" + dir.file("installer") +
           "' --preinit '" + dir.file("preinit") + "' -o '" + dir.file("out") + "'";
  }

  TempDir dir;
  std::string deb;
};

TEST_F(NetbootImage, ModulesAtTheListPathsAndThePreinitOrder) {
  std::string output;
  ASSERT_EQ(makeMedia(standardArguments() + " --type cdrom --add /etc/note='" + dir.file("note") +
                          "' --preload isofs",
                      &output),
            0)
      << output;
  EXPECT_EQ(output, std::string("kernel ") + kRelease +
                        ": 13 module files, 6 for the pre-init, 79 list paths without a module\n"
                        "  not loadable before the lists: scsi_transport_sas (needs scsi_mod)\n");
  EXPECT_EQ(text(dir.file("out/vmlinuz")), "a kernel image");
  EXPECT_EQ(text(dir.file("out/kernel-release")), std::string(kRelease) + "\n");

  // Listed in order by cpio; every directory before what it holds.
  std::string listing;
  ASSERT_EQ(runCommand("gzip -dc '" + dir.file("out/initrd.img") + "' | cpio -t --quiet", &listing), 0);
  std::istringstream lines(listing);
  std::set<std::string> seen;
  for (std::string path; std::getline(lines, path); seen.insert(path))
    if (path.find('/') != std::string::npos) EXPECT_TRUE(seen.count(path.substr(0, path.rfind('/')))) << path;
  std::string console;
  ASSERT_EQ(runCommand("gzip -dc '" + dir.file("out/initrd.img") + "' | cpio -tv --quiet dev/console", &console), 0);
  EXPECT_EQ(console.substr(0, 10), "crw-------");
  EXPECT_NE(console.find("5,   1"), std::string::npos) << console;

  std::string x = dir.file("x");
  ASSERT_EQ(runCommand("mkdir '" + x + "' && gzip -dc '" + dir.file("out/initrd.img") + "' | cpio -idm --quiet -D '" +
                       x + "' --nonmatching dev/console"),
            0);
  std::string lib = x + "/lib/modules/" + kRelease + "/";
  std::string kernel = dir.file("pkg/lib/modules/") + kRelease + "/";
  EXPECT_EQ(text(x + "/sbin/init"), "the installer");
  EXPECT_EQ(text(x + "/init"), "the pre-init");
  EXPECT_EQ(text(x + "/TYPE"), "cdrom");
  EXPECT_EQ(text(x + "/etc/note"), "an added file");
  struct stat st {};
  ASSERT_EQ(::stat((x + "/sbin/init").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // The ext4 driver serves both file-system paths, e1000 the early driver's.
  EXPECT_EQ(readFile(lib + "kernel/fs/ext2/ext2.ko"), readFile(kernel + "kernel/fs/ext4/ext4.ko"));
  EXPECT_EQ(readFile(lib + "kernel/fs/ext3/ext3.ko"), readFile(kernel + "kernel/fs/ext4/ext4.ko"));
  EXPECT_EQ(readFile(lib + "drivers/net/atl1c.ko"), readFile(kernel + "kernel/drivers/net/ethernet/intel/e1000/e1000.ko"));
  EXPECT_EQ(readFile(lib + "kernel/drivers/usb/usb-common.ko"),
            readFile(kernel + "kernel/drivers/usb/common/usb-common.ko"));
  EXPECT_EQ(readFile(lib + "kernel/drivers/scsi/sd_mod.ko"), readFile(kernel + "kernel/drivers/scsi/sd_mod.ko"));
  // Needed by listed modules, named by no list: for the pre-init, what they
  // need first; a preloaded module brings its listed dependency along.
  EXPECT_EQ(text(x + "/etc/preinit-modules"),
            "kernel/crypto/crc32c_generic.ko\nkernel/fs/jbd2/jbd2.ko\nkernel/fs/mbcache.ko\n"
            "kernel/drivers/scsi/scsi_common.ko\nkernel/drivers/cdrom/cdrom.ko\nkernel/fs/isofs/isofs.ko\n");
  EXPECT_TRUE(readFile(lib + "kernel/fs/ext4/ext4.ko").empty());  // only at the list paths
  EXPECT_FALSE(readFile(lib + "kernel/fs/jbd2/jbd2.ko").empty());

  // Again from the cache, without a type: no /TYPE.
  ASSERT_EQ(makeMedia(standardArguments(), &output), 0) << output;
  std::string again;
  ASSERT_EQ(runCommand("gzip -dc '" + dir.file("out/initrd.img") + "' | cpio -t --quiet TYPE", &again), 0);
  EXPECT_EQ(again, "");
}

TEST_F(NetbootImage, RefusesBadRequests) {
  struct Case {
    std::string arguments;
    int status;
    std::string firstLine;
  };
  const Case cases[] = {
      {standardArguments() + " --type floppy", 2, "make-media netboot: --type is net or cdrom"},
      {standardArguments() + " --add nothing", 2, "make-media netboot: --add wants PATH=SRC"},
      {"--kernel-deb '" + deb + "'", 2, "make-media netboot: --kernel-deb and -o are needed"},
      {standardArguments() + " --preload nosuchmodule", 1,
       "make-media: --preload nosuchmodule: no such module in this kernel"},
      {"--kernel-deb /nonexistent.deb --cache '" + dir.file("cache") + "' --installer x --preinit y -o '" +
           dir.file("out") + "'",
       1, "make-media: /nonexistent.deb: no such package file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    std::string output;
    EXPECT_EQ(makeMedia(c.arguments, &output), c.status);
    EXPECT_EQ(output.substr(0, output.find('\n')), c.firstLine);
  }
}

}  // namespace
}  // namespace qv::test
