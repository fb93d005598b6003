// make-media netboot on a small kernel package made here
// (fake_kernel_package.h); the initramfs is read back with gzip and cpio.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <sstream>
#include <string>

#include "fake_kernel_package.h"
#include "test_support.h"

namespace qv::test {
namespace {

// Runs make-media netboot as a user would and judges it by exit status, printed text and the image
// it leaves. The fixture prepares a kernel package and two programs, an installer and a pre-init,
// in a temporary directory. A test passes one shell-quoted argument string, unpacks the resulting
// initrd.img and compares its files with the kernel's modules and with stripped copies of the
// programs. One test covers a full image, one compares it with an image made without drivers, and
// one covers refusals. The expected module counts belong to the small fake kernel, so a change to
// its modules changes them too.
const char* const kRelease = kFakeKernelRelease;

// Adds to the kernel package fixture one extra file for --add and shorthands that fix the
// subcommand to netboot.
class NetbootImage : public FakeKernelPackage {
 protected:
  // An override replaces the base's SetUp, so the base version has to be called by hand, and
  // first.
  void SetUp() override {
    FakeKernelPackage::SetUp();
    writeText(dir.file("note"), "an added file");
  }

  // Hides the base function of the same name, which takes the subcommand as its first argument.
  // The return value is the exit status; callers that check only this can leave output out.
  int makeMedia(const std::string& arguments, std::string* output = nullptr) {
    return FakeKernelPackage::makeMedia("netboot", arguments, output);
  }

  // With no name given the image goes to the directory "out", where the first test looks for it;
  // other tests pass a name to keep two images side by side.
  std::string standardArguments() const { return netbootArguments(); }
};

TEST_F(NetbootImage, ModulesAtTheListPathsAndThePreinitOrder) {
  std::string output;
  // The three options each leave a trace checked below: /TYPE, /etc/note, and isofs with its
  // dependency cdrom in the pre-init's list. The source path is quoted because the string goes
  // through a shell.
  ASSERT_EQ(makeMedia(standardArguments() + " --type cdrom --add /etc/note='" + dir.file("note") +
                          "' --preload isofs",
                      &output),
            0)
      << output;
  // The whole output is compared, so one more warning also fails. The 7 for the pre-init are the
  // seven lines of /etc/preinit-modules read back further down.
  EXPECT_EQ(output, std::string("kernel ") + kRelease +
                        ": 17 module files, 7 for the pre-init, 76 list paths without a module\n"
                        "  not loadable before the lists: scsi_transport_sas (needs scsi_mod)\n");
  EXPECT_EQ(fileText(dir.file("out/vmlinuz")), "a kernel image");
  EXPECT_EQ(fileText(dir.file("out/kernel-release")), std::string(kRelease) + "\n");

  // Listed in order by cpio; every directory before what it holds.
  std::string listing;
  ASSERT_EQ(runCommand("gzip -dc '" + dir.file("out/initrd.img") + "' | cpio -t --quiet", &listing), 0);
  std::istringstream lines(listing);
  std::set<std::string> seen;
  // The insert runs after the body, so an entry is looked up before it is recorded itself. For
  // "lib/modules/x" the parent "lib/modules" must already have been seen; a name without a slash
  // has no parent to check. The kernel creates initramfs entries in archive order and makes no
  // missing parents.
  for (std::string path; std::getline(lines, path); seen.insert(path))
    if (path.find('/') != std::string::npos) EXPECT_TRUE(seen.count(path.substr(0, path.rfind('/')))) << path;
  std::string console;
  // The device node is checked in the verbose listing, which needs no privilege, whereas creating
  // one by unpacking normally does. The first ten characters are the type and mode, here a
  // character device with 0600; 5, 1 is the console's major and minor number.
  ASSERT_EQ(runCommand("gzip -dc '" + dir.file("out/initrd.img") + "' | cpio -tv --quiet dev/console", &console), 0);
  EXPECT_EQ(console.substr(0, 10), "crw-------");
  EXPECT_NE(console.find("5,   1"), std::string::npos) << console;

  std::string x = dir.file("x");
  unpackImage("out", x);
  std::string lib = x + "/lib/modules/" + kRelease + "/";
  std::string kernel = kernelModules();
  // Stripped copies of the programs given, which stay as they were; they
  // still run (the installer's exits with 7, the pre-init's with 9).
  EXPECT_EQ(fileText(x + "/sbin/init"), stripped("installer"));
  EXPECT_EQ(fileText(x + "/init"), stripped("preinit"));
  EXPECT_EQ(runCommand("'" + x + "/sbin/init'"), 7);
  EXPECT_EQ(runCommand("'" + x + "/init'"), 9);
  std::string sections;
  // Looks at the section headers as well as the bytes, so a stripping step that leaves symbols or
  // debug data in both the image and the expected copy is still noticed.
  ASSERT_EQ(runCommand("readelf -S '" + x + "/sbin/init'", &sections), 0);
  EXPECT_EQ(sections.find(".symtab"), std::string::npos) << sections;
  EXPECT_EQ(sections.find(".debug"), std::string::npos) << sections;
  ASSERT_EQ(runCommand("readelf -S '" + dir.file("installer") + "'", &sections), 0);
  EXPECT_NE(sections.find(".symtab"), std::string::npos) << "the build's file keeps its symbols";
  EXPECT_NE(sections.find(".debug"), std::string::npos);
  // The file holds the bare word with no newline after it, unlike kernel-release above.
  EXPECT_EQ(fileText(x + "/TYPE"), "cdrom");
  EXPECT_EQ(fileText(x + "/etc/note"), "an added file");
  struct stat st {};
  ASSERT_EQ(::stat((x + "/sbin/init").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions; the kernel can start init only
  // with an x bit set.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // The mount point of the floppy disk, the CD-ROM and the staging area.
  ASSERT_EQ(::stat((x + "/floppy").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The ext4 driver serves both file-system paths, e1000 the early driver's.
  EXPECT_EQ(readFile(lib + "kernel/fs/ext2/ext2.ko"), readFile(kernel + "kernel/fs/ext4/ext4.ko"));
  EXPECT_EQ(readFile(lib + "kernel/fs/ext3/ext3.ko"), readFile(kernel + "kernel/fs/ext4/ext4.ko"));
  EXPECT_EQ(readFile(lib + "drivers/net/atl1c.ko"), readFile(kernel + "kernel/drivers/net/ethernet/intel/e1000/e1000.ko"));
  // The list path lacks the "common" directory of the kernel's own tree, so the module is placed
  // by the list's path and not by its source path.
  EXPECT_EQ(readFile(lib + "kernel/drivers/usb/usb-common.ko"),
            readFile(kernel + "kernel/drivers/usb/common/usb-common.ko"));
  EXPECT_EQ(readFile(lib + "kernel/drivers/scsi/sd_mod.ko"), readFile(kernel + "kernel/drivers/scsi/sd_mod.ko"));
  // Needed by listed modules, named by no list: for the pre-init, what they
  // need first; a preloaded module brings its listed dependency along.
  EXPECT_EQ(fileText(x + "/etc/preinit-modules"),
            "kernel/crypto/crc32c_generic.ko\nkernel/fs/jbd2/jbd2.ko\nkernel/fs/mbcache.ko\n"
            "kernel/drivers/scsi/scsi_common.ko\nkernel/drivers/hid/hid.ko\nkernel/drivers/cdrom/cdrom.ko\n"
            "kernel/fs/isofs/isofs.ko\n");
  EXPECT_TRUE(readFile(lib + "kernel/fs/ext4/ext4.ko").empty());  // only at the list paths
  // No list names jbd2, so it keeps the kernel's own path, unlike ext4 just above.
  EXPECT_FALSE(readFile(lib + "kernel/fs/jbd2/jbd2.ko").empty());

  // Again from the cache, without a type: no /TYPE.
  ASSERT_EQ(makeMedia(standardArguments(), &output), 0) << output;
  std::string again;
  // Given a name, cpio lists only matching entries and still exits with 0 when there are none, so
  // the absence shows as empty output. The image is the one just rebuilt in the same "out"
  // directory.
  ASSERT_EQ(runCommand("gzip -dc '" + dir.file("out/initrd.img") + "' | cpio -t --quiet TYPE", &again), 0);
  EXPECT_EQ(again, "");
}

// The module files of an unpacked image, relative to lib/modules/<release>.
std::set<std::string> moduleFiles(const std::string& x) {
  std::string listing;
  // find prints "./kernel/...", and cut drops the first two characters to give paths in the form
  // the pre-init's list uses. EXPECT is used because ASSERT needs a function that returns void.
  EXPECT_EQ(runCommand("cd '" + x + "/lib/modules/" + kRelease + "' && find . -type f | cut -c3-", &listing), 0);
  std::istringstream lines(listing);
  std::set<std::string> files;
  for (std::string line; std::getline(lines, line);) files.insert(line);
  return files;
}

// Without the drivers the image keeps the early network driver, FAT and
// what the pre-init loads; the pre-init's list is the full image's, and
// every module on it is in the image, a listed one that a preload needs
// included (the pre-init runs before any drivers package arrives).
TEST_F(NetbootImage, WithoutDriversKeepsWhatThePreinitLoads) {
  // The first two are the early network driver and FAT; the other five are what the pre-init loads
  // without any --preload. That makes the 7 module files and 5 for the pre-init of the first case.
  const std::set<std::string> alwaysKept = {
      "drivers/net/atl1c.ko",          "kernel/fs/fat/fat.ko",          "kernel/crypto/crc32c_generic.ko",
      "kernel/fs/jbd2/jbd2.ko",        "kernel/fs/mbcache.ko",          "kernel/drivers/scsi/scsi_common.ko",
      "kernel/drivers/hid/hid.ko"};
  const std::string summary = std::string("kernel ") + kRelease + ": ";
  const std::string unloadable = "  not loadable before the lists: scsi_transport_sas (needs scsi_mod)\n";
  struct Case {
    std::string options;
    std::set<std::string> extra;  // beyond alwaysKept
    std::string output;
  };
  // The full image has 7 + 9 = 16 module files without a preload. Preloading isofs adds that
  // module, which no list names, for 9 + 8 = 17. Its dependency cdrom is a listed module, so it
  // only moves from the left-out count, 9 to 8, to the kept ones, and is reported by name.
  const Case cases[] = {
      {"", {},
       summary + "7 module files, 5 for the pre-init, 76 list paths without a module\n" + unloadable +
           "  left out for the drivers package: 9 disk-driver and USB list module files\n"},
      {"--preload isofs", {"kernel/drivers/cdrom/cdrom.ko", "kernel/fs/isofs/isofs.ko"},
       summary + "9 module files, 7 for the pre-init, 76 list paths without a module\n" + unloadable +
           "  left out for the drivers package: 8 disk-driver and USB list module files\n"
           "  kept for the pre-init: kernel/drivers/cdrom/cdrom.ko\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    // A new directory for each case, so files unpacked for the previous case cannot turn up in
    // this one's module list.
    TempDir images;
    std::string output;
    // The full image is built with the same options and serves as the reference. Its output is
    // overwritten by the second run, whose text is the one compared.
    ASSERT_EQ(makeMedia(netbootArguments("full") + " " + c.options, &output), 0) << output;
    ASSERT_EQ(makeMedia(netbootArguments("bare") + " --without-drivers " + c.options, &output), 0) << output;
    EXPECT_EQ(output, c.output);
    std::string full = images.file("full"), bare = images.file("bare");
    unpackImage("full", full);
    unpackImage("bare", bare);
    std::set<std::string> expected = alwaysKept;
    expected.insert(c.extra.begin(), c.extra.end());
    std::set<std::string> files = moduleFiles(bare);
    // Equality of the sets catches a driver kept by mistake as well as a missing module.
    EXPECT_EQ(files, expected);
    std::string preinit = fileText(bare + "/etc/preinit-modules");
    EXPECT_EQ(preinit, fileText(full + "/etc/preinit-modules"));
    std::istringstream lines(preinit);
    // Follows the list from the image itself, so an entry without its file is named in the
    // failure.
    for (std::string path; std::getline(lines, path);) EXPECT_TRUE(files.count(path)) << path;
    std::string lib = std::string("/lib/modules/") + kRelease + "/";
    for (const std::string& f : files) EXPECT_EQ(readFile(bare + lib + f), readFile(full + lib + f)) << f;
    EXPECT_EQ(fileText(bare + "/sbin/init"), stripped("installer"));
    EXPECT_EQ(fileText(bare + "/init"), stripped("preinit"));
    EXPECT_EQ(fileText(dir.file("bare/kernel-release")), std::string(kRelease) + "\n");
  }
}

// Bad requests are refused before a kernel is fetched or anything is
// written: the cache stays unmade and no output appears.
TEST_F(NetbootImage, RefusesBadRequests) {
  writeText(dir.file("script"), "#!/bin/sh\n");
  ::chmod(dir.file("script").c_str(), 0755);
  // Compiles an empty source, /dev/null, to a relocatable object, which is ELF type 1. The
  // language has to be given with -x because the name has no suffix to tell it.
  ASSERT_EQ(runCommand("cc -c -x c /dev/null -o '" + dir.file("object.o") + "'"), 0);
  // A copy of the good installer with only the x permission taken away, so nothing else can be the
  // reason for the refusal.
  ASSERT_EQ(runCommand("cp '" + dir.file("installer") + "' '" + dir.file("unexecutable") + "' && chmod 644 '" +
                       dir.file("unexecutable") + "'"),
            0);
  // Names a cache and an output directory that do not exist yet; the loop below checks that they
  // still do not after each case.
  const std::string fresh = " --cache '" + dir.file("fresh-cache") + "' -o '" + dir.file("fresh") + "'";
  const std::string kernel = "--kernel-deb '" + deb + "'";
  const std::string preinit = " --preinit '" + dir.file("preinit") + "'";
  const std::string prefix = "make-media: netboot: ";
  struct Case {
    std::string arguments;
    int status;
    std::string firstLine;
  };
  // Status 2 is for a command line that is wrong in itself, status 1 for one that reads well but
  // names an unusable file or module.
  const Case cases[] = {
      {standardArguments() + " --type floppy", 2, prefix + "--type is net or cdrom, not 'floppy'"},
      {standardArguments() + " --add nothing", 2, prefix + "--add wants PATH=SRC, not 'nothing'"},
      {"--kernel-deb '" + deb + "'", 2, prefix + "missing -o DIR"},
      {standardArguments() + " --fast", 2, prefix + "unknown option '--fast'"},
      {standardArguments() + " --without-drivers=yes", 2, prefix + "option '--without-drivers' takes no value"},
      {standardArguments() + " leftover", 2, prefix + "unexpected argument 'leftover'"},
      {kernel + " --installer '" + dir.file("script") + "'" + preinit + fresh, 1,
       prefix + "installer " + dir.file("script") + " is not a program: no ELF file"},
      {kernel + " --installer /bin/sh" + preinit + fresh, 1,
       prefix + "installer /bin/sh is linked dynamically: the image has no libraries and no loader; give a "
                "static program (linked with -static)"},
      {kernel + " --installer '" + dir.file("object.o") + "'" + preinit + fresh, 1,
       prefix + "installer " + dir.file("object.o") + " is not a program: an ELF file of type 1 (an object file?)"},
      {kernel + " --installer '" + dir.file("unexecutable") + "'" + preinit + fresh, 1,
       prefix + "installer " + dir.file("unexecutable") + " is not executable (no x permission)"},
      {kernel + " --installer '" + dir.file("installer") + "' --preinit '" + dir.file("nothing") + "'" + fresh, 1,
       prefix + "pre-init " + dir.file("nothing") + ": No such file or directory"},
      {kernel + " --installer '" + dir.path() + "'" + preinit + fresh, 1,
       prefix + "installer " + dir.path() + " is not a regular file"},
      {standardArguments() + " --preload nosuchmodule", 1,
       prefix + "--preload nosuchmodule: no such module in this kernel"},
      {"--kernel-deb /nonexistent.deb --cache '" + dir.file("cache") + "' --installer '" + dir.file("installer") +
           "'" + preinit + " -o '" + dir.file("out") + "'",
       1, prefix + "/nonexistent.deb: no such package file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    std::string output;
    EXPECT_EQ(makeMedia(c.arguments, &output), c.status);
    // Only the first line is compared, as more text may follow. Output without a newline is taken
    // whole, since substr accepts npos as a length.
    EXPECT_EQ(output.substr(0, output.find('\n')), c.firstLine);
    // The leading newline in the text sought means the hint must stand on a line of its own after
    // the message.
    if (c.status == 2) EXPECT_NE(output.find("\nTry 'make-media netboot --help'.\n"), std::string::npos) << output;
    struct stat st;
    EXPECT_NE(::stat(dir.file("fresh-cache").c_str(), &st), 0) << "nothing fetched";
    EXPECT_NE(::stat(dir.file("fresh").c_str(), &st), 0) << "nothing written";
  }
}

}  // namespace
}  // namespace qv::test
