// make-media drivers on the small kernel package of fake_kernel_package.h:
// the package is read back by lpk (verify, info) and its files part by
// Python's zlib (files_part_reference.py).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <sstream>
#include <string>

#include "fake_kernel_package.h"
#include "test_support.h"

namespace qv::test {
namespace {

// Runs make-media drivers on a fake kernel package and checks the driver package it writes, or the
// refusal it prints. The fixture prepares a key and a private temporary directory; entries() turns
// a package into a map of strings, and fileEntry() makes the same strings from the kernel's module
// files, so that whole packages compare with one EXPECT_EQ. The tests cover the contents, the fit
// with a netboot image built without drivers, the settings taken from options and the environment,
// and bad requests.
const std::string kModuleRoot = std::string("lib/modules/") + kFakeKernelRelease + "/";

class DriversPackage : public FakeKernelPackage {
 protected:
  // The base fixture goes first, as the steps after it build on what it sets up. The tmp directory
  // must exist before drivers() names it as TMPDIR.
  void SetUp() override {
    FakeKernelPackage::SetUp();
    key = testPrivateKey(dir);
    ASSERT_EQ(runCommand("mkdir '" + dir.file("tmp") + "'"), 0);
  }

  // make-media drivers with a TMPDIR of the test's own (to see that the
  // staging tree goes away) and without LPK_KEY_FILE from outside.
  int drivers(const std::string& arguments, std::string* output = nullptr) {
    // Both streams are merged, so a test that compares the whole output also fails on an
    // unexpected warning. Removing LPK_KEY_FILE keeps a key in the caller's environment from
    // satisfying the case that expects a missing key.
    return runCommand("env -u LPK_KEY_FILE TMPDIR='" + dir.file("tmp") + "' " + QV_MAKE_MEDIA +
                          " drivers " + arguments + " 2>&1",
                      output);
  }

  std::string standardArguments(const std::string& out = "drivers.lpk") const {
    return kernelArguments() + " --key '" + key + "' -o '" + dir.file(out) + "'";
  }

  // Path -> "mode size sha1" of every entry of the package's files part.
  std::map<std::string, std::string> entries(const std::string& package) {
    // If the script fails, the EXPECT records it and the map is simply built from whatever was
    // printed.
    std::string out;
    EXPECT_EQ(runCommand("python3 '" + sourcePath("tests/unit/files_part_reference.py") + "' '" +
                             package + "'",
                         &out),
              0);
    std::map<std::string, std::string> result;
    std::istringstream lines(out);
    // Each line has five fields separated by blanks, of which the second is dropped. Reading stops
    // at the first incomplete record, and a path with a blank in it would shift the fields.
    for (std::string mode, skip, size, path, sha1; lines >> mode >> skip >> size >> path >> sha1;)
      result[path] = mode + " " + size + " " + sha1;
    return result;
  }

  // The mode is fixed at 100644, the one expected of every module file in the package; size and
  // hash come from the kernel's own file. The format must stay the same as that of entries().
  std::string fileEntry(const std::string& source) {
    auto bytes = readFile(kernelModules() + source);
    return "100644 " + std::to_string(bytes.size()) + " " + sha1sumOf(bytes);
  }

  bool stagingLeftBehind() {
    // With -A, ls also names hidden entries but not "." and "..", so an empty directory gives
    // empty output.
    std::string left;
    runCommand("ls -A '" + dir.file("tmp") + "'", &left);
    return !left.empty();
  }

  std::string key;
};

// Exactly the disk-driver and USB list modules, at the list paths and with
// the netboot image's substitutes, and the directories on the way.
TEST_F(DriversPackage, HoldsTheListModulesAtTheListPaths) {
  std::string output;
  ASSERT_EQ(drivers(standardArguments(), &output), 0) << output;
  EXPECT_EQ(output, dir.file("drivers.lpk") + ": quorvant-drivers-1.0, kernel " +
                        kFakeKernelRelease + ", 9 module files\n");
  EXPECT_FALSE(stagingLeftBehind());

  // Path in the package -> the kernel's file whose bytes it must hold. The two differ for three of
  // the nine: ext2 and ext3 are both filled from ext4.ko, and usb-common.ko is taken from the
  // common directory.
  const std::map<std::string, std::string> listPaths = {
      {"kernel/fs/ext2/ext2.ko", "kernel/fs/ext4/ext4.ko"},
      {"kernel/fs/ext3/ext3.ko", "kernel/fs/ext4/ext4.ko"},
      {"kernel/drivers/cdrom/cdrom.ko", "kernel/drivers/cdrom/cdrom.ko"},
      {"kernel/drivers/scsi/scsi_mod.ko", "kernel/drivers/scsi/scsi_mod.ko"},
      {"kernel/drivers/scsi/sd_mod.ko", "kernel/drivers/scsi/sd_mod.ko"},
      {"kernel/drivers/scsi/hpsa.ko", "kernel/drivers/scsi/hpsa.ko"},
      {"kernel/drivers/usb/usb-common.ko", "kernel/drivers/usb/common/usb-common.ko"},
      {"kernel/drivers/usb/core/usbcore.ko", "kernel/drivers/usb/core/usbcore.ko"},
      {"kernel/drivers/hid/usbhid/usbhid.ko", "kernel/drivers/hid/usbhid/usbhid.ko"},
  };
  std::map<std::string, std::string> expected;
  for (const auto& [path, source] : listPaths) {
    expected[kModuleRoot + path] = fileEntry(source);
    // Cuts the last component until no slash is left: kernel/fs/ext2/ext2.ko gives kernel/fs/ext2,
    // kernel/fs and kernel. Parents shared by several modules are just set again to the same
    // value, a directory of size 0 with the hash of no bytes.
    for (std::string parent = path; parent.find('/') != std::string::npos;) {
      parent.resize(parent.rfind('/'));
      expected[kModuleRoot + parent] = "40755 0 " + sha1sumOf({});
    }
  }
  // The loop above stops below kModuleRoot, so its three levels are added here. The release is
  // spelled out and has to agree with kFakeKernelRelease.
  for (const char* dirPath : {"lib", "lib/modules", "lib/modules/9.9.9-test"})
    expected[dirPath] = "40755 0 " + sha1sumOf({});
  // Comparing whole maps catches an extra entry as well as a missing or altered one.
  EXPECT_EQ(entries(dir.file("drivers.lpk")), expected);

  std::string publicKey = sourcePath("tests/keys/test-public.key");
  ASSERT_EQ(runCommand("'" + lpkPath() + "' verify --public-key '" + publicKey + "' '" +
                           dir.file("drivers.lpk") + "'",
                       &output),
            0)
      << output;
  EXPECT_EQ(output, dir.file("drivers.lpk") + ": quorvant-drivers-1.0: OK\n");
  ASSERT_EQ(runCommand("'" + lpkPath() + "' info --public-key '" + publicKey + "' '" +
                           dir.file("drivers.lpk") + "'",
                       &output),
            0);
  // The name and version are the defaults, as no --name or --version was given. The blank after
  // 1.0 keeps a longer version such as 1.0.5 from matching.
  for (const char* line :
       {"package quorvant-drivers", "version       1.0 ", "flags         0x00000000",
        "description   disk and USB drivers for kernel 9.9.9-test",
        "signature     verifies with the given key"})
    EXPECT_NE(output.find(line), std::string::npos) << line << "\n" << output;
}

// The package put over the image without drivers gives the full image's
// modules, byte for byte: nothing is lost, nothing lands elsewhere.
TEST_F(DriversPackage, CompletesTheImageWithoutDrivers) {
  std::string output;
  ASSERT_EQ(drivers(standardArguments(), &output), 0) << output;
  for (const auto& [out, options] :
       {std::pair<std::string, std::string>{"full", ""}, {"bare", " --without-drivers"}})
    ASSERT_EQ(makeMedia("netboot", netbootArguments(out) + options, &output), 0) << output;
  std::map<std::string, std::string> image, completed;
  // The pointer selects the map to fill, so that both images go through the same steps.
  for (const auto& [out, target] :
       {std::pair<std::string, std::map<std::string, std::string>*>{"full", &image},
        {"bare", &completed}}) {
    std::string x = dir.file(out + ".x");
    unpackImage(out, x);
    std::string listing;
    // Running find inside the unpacked image gives paths relative to its root, which is how the
    // package names its entries.
    ASSERT_EQ(runCommand("cd '" + x + "' && find " + kModuleRoot + " -type f", &listing), 0);
    std::istringstream lines(listing);
    for (std::string path; std::getline(lines, path);) {
      auto bytes = readFile(x + "/" + path);
      (*target)[path] = "100644 " + std::to_string(bytes.size()) + " " + sha1sumOf(bytes);
    }
  }
  // Directories are passed over because find listed regular files only.
  for (const auto& [path, entry] : entries(dir.file("drivers.lpk")))
    if (entry.rfind("100644 ", 0) == 0) {
      // Checked before the assignment, which would otherwise hide a module that is in both the
      // bare image and the package.
      EXPECT_FALSE(completed.count(path)) << "in both: " << path;
      completed[path] = entry;
    }
  EXPECT_EQ(completed, image);
}

TEST_F(DriversPackage, NameVersionAndKeyFromTheEnvironment) {
  std::string output;
  // Does not go through drivers(), which removes LPK_KEY_FILE; here that variable is the only
  // source of the key. SOURCE_DATE_EPOCH must come back as the build time in lpk info.
  ASSERT_EQ(
      runCommand("env LPK_KEY_FILE='" + key + "' SOURCE_DATE_EPOCH=1700000000 " + QV_MAKE_MEDIA +
                     " drivers " + kernelArguments() + " --name demo-drivers --version 2.3.1 -o '" +
                     dir.file("d.lpk") + "' 2>&1",
                 &output),
      0)
      << output;
  EXPECT_EQ(output, dir.file("d.lpk") + ": demo-drivers-2.3.1, kernel " + kFakeKernelRelease +
                        ", 9 module files\n");
  ASSERT_EQ(
      runCommand("'" + lpkPath() + "' info --public-key '" +
                     sourcePath("tests/keys/test-public.key") + "' '" + dir.file("d.lpk") + "'",
                 &output),
      0);
  for (const char* line :
       {"package demo-drivers", "version       2.3.1 ", "build time    1700000000 "})
    EXPECT_NE(output.find(line), std::string::npos) << line << "\n" << output;
}

TEST_F(DriversPackage, RefusesBadRequests) {
  std::string shared = dir.file("shared.key"), garbage = dir.file("garbage.key");
  // The key itself is good, so the refusal can only come from its mode.
  ASSERT_EQ(runCommand("cp '" + key + "' '" + shared + "' && chmod 644 '" + shared + "'"), 0);
  // The header is right and the second line is not hex. Mode 0600 below gets the file past the
  // permission check, so that its contents are what is refused.
  writeText(garbage, "quorvant-lpk-private-key 1\nnot hex\n");
  ::chmod(garbage.c_str(), 0600);
  std::string out = " -o '" + dir.file("drivers.lpk") + "'";
  struct Case {
    std::string arguments;
    int status;
    std::string firstLine;
  };
  // Status 2 goes with a faulty command line, 1 with a file that cannot be used or created. The
  // name limit is tested closely: quorvant-drivers has exactly 16 characters, and the added "-x"
  // makes 18.
  const Case cases[] = {
      {kernelArguments() + out, 2, "make-media: drivers: missing --key KEYFILE (or LPK_KEY_FILE)"},
      {kernelArguments() + " --key '" + key + "'", 2, "make-media: drivers: missing -o FILE"},
      {"--key '" + key + "'" + out, 2, "make-media: drivers: missing --kernel-deb auto|FILE"},
      {standardArguments() + " --frobnicate", 2,
       "make-media: drivers: unknown option '--frobnicate'"},
      {standardArguments() + " extra", 2, "make-media: drivers: unexpected argument 'extra'"},
      {standardArguments() + " --version 1.0.0.0", 2, "make-media: drivers: bad version '1.0.0.0': a version is MAJOR.MINOR, MAJOR.MINOR.N, or MAJOR.MINOR "
       "followed by alphaN, betaN or rcN, each number 0 to 255: 6.40, 6.40.5, 7.1beta3, 6.41rc2"},
      {standardArguments() + " --name quorvant-drivers-x", 2,
       "make-media: drivers: package name 'quorvant-drivers-x' is longer than 16 characters"},
      {kernelArguments() + " --key '" + dir.file("none.key") + "'" + out, 1,
       "make-media: drivers: " + dir.file("none.key") + ": No such file or directory"},
      {kernelArguments() + " --key '" + shared + "'" + out, 1,
       "make-media: drivers: " + shared +
           ": private key file is readable by group or others; run chmod 600 " + shared},
      {"--kernel-deb /nonexistent.deb --cache '" + dir.file("cache") + "' --key '" + key + "'" +
           out,
       1, "make-media: drivers: /nonexistent.deb: no such package file"},
      {standardArguments("no/such/dir/drivers.lpk"), 1,
       "make-media: drivers: cannot create '" + dir.file("no/such/dir/drivers.lpk") +
           "': No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    std::string output;
    EXPECT_EQ(drivers(c.arguments, &output), c.status);
    // Only the first line is compared, so more text may follow it. Without a newline, find gives
    // npos and substr takes the whole output.
    EXPECT_EQ(output.substr(0, output.find('\n')), c.firstLine);
    struct stat st;
    // The cases share this output path, so a package left by one would fail the later ones too.
    EXPECT_NE(::stat(dir.file("drivers.lpk").c_str(), &st), 0) << "a package was written";
    EXPECT_FALSE(stagingLeftBehind());
  }
  // A key that cannot be used stops the command before the kernel is touched.
  std::string output;
  EXPECT_EQ(drivers("--kernel-deb '" + deb + "' --cache '" + dir.file("untouched") + "' --key '" +
                        garbage + "'" + out,
                    &output),
            1);
  // rfind from position 0 tests for a prefix; the reason given after the file name is left open.
  EXPECT_EQ(output.rfind("make-media: drivers: " + garbage + ": ", 0), 0u) << output;
  struct stat st;
  // The cache directory did not exist before the run. Its absence now shows that the key was read
  // before any work on the kernel package, which is itself a usable one here.
  EXPECT_NE(::stat(dir.file("untouched").c_str(), &st), 0);
}

}  // namespace
}  // namespace qv::test
