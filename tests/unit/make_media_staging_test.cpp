// make-media staging: the drive image is read back by tools nobody here
// wrote: file, minfo, mdir and mcopy (mtools), and its first sector byte by
// byte.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "disk/mbr_boot_code.h"
#include "local_media_fixture.h"
#include "test_support.h"

namespace qv::test {
namespace {

// Builds staging drive images with make-media staging and reads them back with independent tools.
// The fixture makes two packages and a configuration script, and its helpers put together the
// shell arguments, list the image's root directory and copy single files out for comparison. The
// tests cover the plain image, the marker files and boot sector, the size rules, refused requests
// and an interrupted run. Images go into the fixture's temporary directory, usually as drive.img.
// That name is shared, so the failure tests also check that neither it nor anything in the tmp
// directory stays behind.
class StagingImage : public LocalMediaFixture {
 protected:
  void SetUp() override {
    LocalMediaFixture::SetUp();
    // One plain package name and one with spaces, a plus sign and a semicolon, which an 8.3 name
    // cannot hold and a shell would split if it were not quoted.
    base = makePackage("quorvant-base", "quorvant-base-1.0.lpk", 3000);
    routing = makePackage("demo-routing", "Demo Routing+Branch;1.0.lpk", 70000);
    script = dir.file("configure.scr");
    // The line has 28 characters and a newline, which gives the 29 bytes reported for autorun.scr.
    writeText(script, "/ip address add 192.0.2.1/24\n");
  }

  // The options and packages go in as they are, so callers quote paths themselves and can pass ""
  // for no packages. Only the output name is taken relative to the test's directory.
  std::string stagingArguments(const std::string& options, const std::string& packages,
                               const std::string& out = "drive.img") {
    return "-o '" + dir.file(out) + "' " + options + " " + packages;
  }

  // The quotes are needed: the second name has a space and a ";", which would end the shell
  // command.
  std::string standardPackages() const { return "'" + base + "' '" + routing + "'"; }

  // mtools on the image; their floppy-disk geometry checks do not apply.
  int mtools(const std::string& command, std::string* output = nullptr) {
    // The variable is set for this one command only. Error text is merged into the output so that
    // a failed check can print it.
    return runCommand("MTOOLS_SKIP_CHECK=1 " + command + " 2>&1", output);
  }

  // The root directory's names, as mtools reads the long names.
  std::string names(const std::string& image) {
    // With -b mdir prints bare paths, one to a line and each starting with "::/", which is the
    // form the tests compare with.
    std::string out;
    EXPECT_EQ(mtools("mdir -b -i '" + image + "' ::/", &out), 0) << out;
    return out;
  }

  // A file of the image's root directory, read back by mcopy.
  std::vector<uint8_t> fileOf(const std::string& image, const std::string& name) {
    // One scratch name serves every read. It is removed first, so a failed mcopy cannot leave the
    // previous file's bytes to be compared. The -n keeps mcopy from asking before it overwrites.
    const std::string copy = dir.file("copied");
    ::unlink(copy.c_str());
    std::string out;
    EXPECT_EQ(mtools("mcopy -n -i '" + image + "' '::/" + name + "' '" + copy + "'", &out), 0)
        << name << ": " << out;
    return readFile(copy);
  }

  std::string base, routing, script;
};

// Goes from the printed summary to the raw boot sector and then to the files, so a wrong layout
// shows up before the contents are compared.
TEST_F(StagingImage, OneFatFileSystemOverTheWholeDrive) {
  std::string output;
  ASSERT_EQ(
      run("staging", stagingArguments("--size 4M --script '" + script + "'", standardPackages()),
          &output),
      0)
      << output;
  const std::string image = dir.file("drive.img");
  // The package sizes are taken from the files, while the image size is fixed: 4M is 4 * 1024 *
  // 1024 = 4194304 bytes.
  EXPECT_EQ(output, "  quorvant-base-1.0.lpk: quorvant-base-1.0, " +
                        std::to_string(readFile(base).size()) +
                        " bytes\n  Demo Routing+Branch;1.0.lpk: demo-routing-1.0, " +
                        std::to_string(readFile(routing).size()) +
                        " bytes\n  autorun.scr: 29 bytes\n  mbr: the installer's boot program\n" +
                        image + ": 4194304 bytes, FAT12 over the whole drive, 2 package files\n");
  // Neither a temporary name beside the image nor a work file in the tmp directory may outlive a
  // successful run.
  EXPECT_EQ(listing(dir.path()).find(".tmp"), std::string::npos) << listing(dir.path());
  EXPECT_EQ(listing(dir.file("tmp")), "");

  // Sector 0 is the file system's boot sector: no partition table.
  const std::vector<uint8_t> bytes = readFile(image);
  ASSERT_EQ(bytes.size(), 4u << 20);
  // In a FAT boot sector bytes 3 to 10 hold the name of the formatting program and bytes 54 to 61
  // the type, padded with spaces to eight characters. FAT32 keeps the type elsewhere, so the
  // second check suits only small images.
  EXPECT_EQ(std::string(bytes.begin() + 3, bytes.begin() + 11), "mkfs.fat");
  EXPECT_EQ(std::string(bytes.begin() + 54, bytes.begin() + 62), "FAT12   ");
  EXPECT_EQ(bytes[510], 0x55);
  EXPECT_EQ(bytes[511], 0xAA);
  std::string described;
  ASSERT_EQ(runCommand("file -b '" + image + "'", &described), 0);
  // Searching backwards from position 0 can match only at the start, so this is a test for the
  // prefix.
  EXPECT_EQ(described.rfind("DOS/MBR boot sector", 0), 0u) << described;
  EXPECT_NE(described.find("FAT (12 bit)"), std::string::npos) << described;
  // 4194304 bytes / 512 = 8192 sectors, so the file system covers the drive to its end.
  EXPECT_NE(described.find("sectors 8192"), std::string::npos) << described;
  std::string info;
  ASSERT_EQ(mtools("minfo -i '" + image + "' ::", &info), 0) << info;
  EXPECT_NE(info.find("sector size: 512 bytes"), std::string::npos) << info;

  // The names as written (mixed case and characters only long names hold),
  // the contents byte for byte.
  EXPECT_EQ(names(image),
            "::/autorun.scr\n::/mbr\n::/quorvant-base-1.0.lpk\n::/Demo Routing+Branch;1.0.lpk\n");
  EXPECT_EQ(fileOf(image, "quorvant-base-1.0.lpk"), readFile(base));
  EXPECT_EQ(fileOf(image, "Demo Routing+Branch;1.0.lpk"), readFile(routing));
  EXPECT_EQ(fileOf(image, "autorun.scr"), readFile(script));
  // The installer's boot program in a boot sector.
  const std::vector<uint8_t> mbr = fileOf(image, "mbr");
  ASSERT_EQ(mbr.size(), 512u);
  const std::span<const uint8_t> code = mbrBootCode();
  // Without a lower bound an empty boot program would pass the comparison below with nothing
  // compared.
  ASSERT_GT(code.size(), 100u);
  // Only the length of the program is compared; the signature in the last two bytes is checked
  // separately.
  EXPECT_EQ(std::vector<uint8_t>(mbr.begin(), mbr.begin() + static_cast<long>(code.size())),
            std::vector<uint8_t>(code.begin(), code.end()));
  EXPECT_EQ(mbr[510], 0x55);
  EXPECT_EQ(mbr[511], 0xAA);
}

// What the markers change: CHOOSE and VM appear empty, and with either of
// them no mbr (the installer reads none); --mbr's file goes whole.
TEST_F(StagingImage, MarkersAndTheBootSector) {
  // 600 bytes is more than a sector, so a copy cut to 512 would be noticed. The values wrap at
  // 256: index 36 gives 252 and index 37 gives 259 - 256 = 3, so neighbouring bytes differ and a
  // shifted copy fails.
  std::vector<uint8_t> sector(600);
  for (size_t i = 0; i < sector.size(); ++i) sector[i] = static_cast<uint8_t>(i * 7);
  const std::string mbrFile = dir.file("boot.bin"), empty = dir.file("empty.scr");
  writeFile(mbrFile, sector);
  writeText(empty, "");
  // The map holds the whole root directory except for the package, so a file that should be absent
  // is simply not listed.
  struct Case {
    std::string options;
    std::map<std::string, std::vector<uint8_t>> extra;  // beside the packages
  };
  const std::vector<uint8_t> none;
  const std::vector<uint8_t> configuration = readFile(script);
  const Case cases[] = {
      {"--choose --script '" + script + "'", {{"autorun.scr", configuration}, {"CHOOSE", none}}},
      {"--vm --script '" + script + "'", {{"autorun.scr", configuration}, {"VM", none}}},
      {"--vm --choose --script '" + empty + "'",
       {{"autorun.scr", none}, {"CHOOSE", none}, {"VM", none}}},
      {"--mbr '" + mbrFile + "' --script '" + script + "'",
       {{"autorun.scr", configuration}, {"mbr", sector}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    std::string output;
    const std::string image = dir.file("drive.img");
    // Each case writes the same drive.img again, so a successful run also has to replace an image
    // that is already there.
    ASSERT_EQ(run("staging", stagingArguments("--size 1M " + c.options, "'" + base + "'"), &output),
              0)
        << output;
    std::string listed = names(image);
    const std::string packageLine = "::/quorvant-base-1.0.lpk\n";
    // This has to stop the test, as the erase below would throw if the line were not found.
    ASSERT_NE(listed.find(packageLine), std::string::npos) << listed;
    listed.erase(listed.find(packageLine), packageLine.size());
    // mtools lists in directory order: the files made here come first.
    std::string sorted;
    // The order is spelled out because the map sorts by character code, which puts CHOOSE and VM
    // before autorun.scr.
    for (const char* name : {"autorun.scr", "CHOOSE", "VM", "mbr"})
      if (c.extra.count(name)) sorted += std::string("::/") + name + "\n";
    // An exact comparison, so an mbr file beside CHOOSE or VM fails here.
    EXPECT_EQ(listed, sorted);
    for (const auto& [name, content] : c.extra) EXPECT_EQ(fileOf(image, name), content) << name;
    EXPECT_EQ(fileOf(image, "quorvant-base-1.0.lpk"), readFile(base));
  }
}

// The size: what is too small names a size that holds the files, and that
// size does; FAT32 for a large drive.
TEST_F(StagingImage, SizeMustHoldTheFiles) {
  // Made with 1500000, which is more than the 1048576 bytes of 1M and less than the 2097152 of 2M.
  const std::string big = makePackage("demo-big", "demo-big-1.0.lpk", 1500000);
  std::string output;
  EXPECT_EQ(
      run("staging",
          stagingArguments("--size 1M --script '" + script + "'", "'" + big + "' '" + base + "'"),
          &output),
      1);
  const std::string prefix = "make-media: staging: --size 1M does not hold the files; --size ";
  // Has to hold before the size is cut out, because the position after the prefix means nothing in
  // another message.
  ASSERT_EQ(output.rfind(prefix, 0), 0u) << output;
  // Takes the word between the prefix and the next space, so the second run uses the size the
  // program proposed and not one written here.
  const std::string enough =
      output.substr(prefix.size(), output.find(' ', prefix.size()) - prefix.size());
  EXPECT_EQ(enough, "2M");
  EXPECT_EQ(listing(dir.path()).find("drive.img"), std::string::npos) << listing(dir.path());
  EXPECT_EQ(listing(dir.file("tmp")), "");
  ASSERT_EQ(run("staging",
                stagingArguments("--size " + enough + " --script '" + script + "'",
                                 "'" + big + "' '" + base + "'"),
                &output),
            0)
      << output;
  EXPECT_EQ(fileOf(dir.file("drive.img"), "demo-big-1.0.lpk"), readFile(big));

  // A sparse image of 600 MiB gets FAT32; the files read back as well.
  ASSERT_EQ(run("staging",
                stagingArguments("--size 600M --script '" + script + "'", standardPackages(),
                                 "large.img"),
                &output),
            0)
      << output;
  // 600 * 1048576 = 629145600. The text is searched for and not compared whole because the package
  // lines and the image's directory come before it.
  EXPECT_NE(
      output.find("large.img: 629145600 bytes, FAT32 over the whole drive, 2 package files\n"),
      std::string::npos)
      << output;
  EXPECT_EQ(fileOf(dir.file("large.img"), "Demo Routing+Branch;1.0.lpk"), readFile(routing));
}

// Each case must fail with its own message and leave neither an image nor work files. The bad
// inputs are made first, each wrong in one respect.
TEST_F(StagingImage, RefusesWhatTheInstallerCouldNotRead) {
  // Filled in by makeOtherKey. The package signed with that key is expected to fail the
  // installer's signature check.
  std::string otherPublic;
  const std::string foreign =
      makePackage("demo-foreign", "demo-foreign-1.0.lpk", 100, makeOtherKey(otherPublic));
  const std::string shortMbr = dir.file("short.bin");
  // One byte short of the sector the installer reads.
  writeFile(shortMbr, std::vector<uint8_t>(511, 1));
  // These are copies of the valid base package, so only the name can be the reason for a refusal.
  // The bytes c3 a9 are one accented letter in UTF-8, outside ASCII. The name that differs only in
  // case goes to a directory of its own.
  ASSERT_EQ(runCommand("mkdir '" + dir.file("upper") + "' && cp '" + base + "' '" +
                       dir.file("upper/Quorvant-Base-1.0.lpk") + "' && cp '" + base + "' '" +
                       dir.file("packages/d\xc3\xa9mo-1.0.lpk") + "' && cp '" + base + "' '" +
                       dir.file("packages/demo:1.0.lpk") + "' && cp '" + base + "' '" +
                       dir.file("packages/demo-1.0.lpk.txt") + "'"),
            0);
  const std::string prefix = "make-media: staging: ";
  const std::string withScript = "--size 1M --script '" + script + "'";
  struct Case {
    std::string arguments;
    int status;
    std::string firstLine;
  };
  // Status 2 is for faults of the command line and 1 for those of the files or of mkfs. The short
  // boot sector appears twice: alone it gives 1 for its length, with --choose it gives 2, so the
  // clash of options is reported first. A size of 1000 is between one sector and two, and 1K, 1024
  // bytes, is exactly two.
  const Case cases[] = {
      {stagingArguments(withScript + " --mbr '" + shortMbr + "'", standardPackages()), 1,
       prefix + "boot sector " + shortMbr + " has 511 bytes; the installer reads 512"},
      {stagingArguments(withScript,
                        "'" + base + "' '" + dir.file("upper/Quorvant-Base-1.0.lpk") + "'"),
       1,
       prefix + dir.file("upper/Quorvant-Base-1.0.lpk") + ": the same name as " + base +
           " on FAT, which ignores case"},
      {stagingArguments(withScript, "'" + dir.file("packages/d\xc3\xa9mo-1.0.lpk") + "'"), 1,
       prefix + dir.file("packages/d\xc3\xa9mo-1.0.lpk") +
           ": FAT as the installer mounts it shows printable ASCII characters only"},
      {stagingArguments(withScript, "'" + dir.file("packages/demo:1.0.lpk") + "'"), 1,
       prefix + dir.file("packages/demo:1.0.lpk") + ": FAT names cannot hold \"*/:<>?\\|"},
      {stagingArguments(withScript, "'" + dir.file("packages/demo-1.0.lpk.txt") + "'"), 1,
       prefix + dir.file("packages/demo-1.0.lpk.txt") +
           ": the installer takes only files whose names end in \".lpk\""},
      {stagingArguments(withScript, "'" + foreign + "'"), 1,
       prefix + foreign +
           ": demo-foreign-1.0 does not verify with the installer's key (signature invalid)"},
      {stagingArguments("--size 1M --script '" + dir.file("none.scr") + "'", standardPackages()), 1,
       prefix + "script " + dir.file("none.scr") + ": No such file or directory"},
      {stagingArguments(withScript + " --choose --mbr '" + shortMbr + "'", standardPackages()), 2,
       prefix + "--mbr with --choose or --vm: the installer then writes no boot sector of the "
                "staging area"},
      {stagingArguments("--size 1000 --script '" + script + "'", standardPackages()), 2,
       prefix + "--size 1000 is not whole 512-byte sectors; --size 1K is"},
      {stagingArguments("--size 64Q --script '" + script + "'", standardPackages()), 2,
       prefix + "--size '64Q': unknown unit 'Q'; give bytes, or a whole number with K, M, G or T (binary "
                "multiples): 64M, 1G"},
      {stagingArguments("--size 1M", standardPackages()), 2,
       prefix + "missing --script FILE (an empty file will do)"},
      {stagingArguments("--script '" + script + "'", standardPackages()), 2,
       prefix + "missing --size SIZE"},
      {stagingArguments(withScript, ""), 2, prefix + "no PACKAGE.lpk given"},
      {stagingArguments("--size 32K --script '" + script + "'", "'" + base + "'"), 1,
       prefix + "mkfs.vfat could not make the file system of 32768 bytes; " +
           dir.file("drive.img") + " not written"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    std::string output;
    EXPECT_EQ(run("staging", c.arguments, &output), c.status);
    // mkfs.vfat's own words come first where it refuses.
    std::string line = output.substr(0, output.find('\n'));
    // Drops one line if mkfs.vfat wrote it. With a first line of n characters the second starts at
    // n + 1, past the newline, and runs up to the next newline.
    if (line.rfind("mkfs.vfat:", 0) == 0)
      line = output.substr(line.size() + 1, output.find('\n', line.size() + 1) - line.size() - 1);
    EXPECT_EQ(line, c.firstLine) << output;
    // A search for part of a name, so a leftover whose name merely contains drive.img fails too.
    EXPECT_EQ(listing(dir.path()).find("drive.img"), std::string::npos) << listing(dir.path());
    EXPECT_EQ(listing(dir.file("tmp")), "");
  }
}

// Ctrl-C while mcopy fills the image: nothing stays behind.
TEST_F(StagingImage, InterruptedBuildLeavesNothing) {
  // The run is interrupted once mcopy is at work, when a partly filled image exists. 130 is the
  // usual shell status for an interrupt, 128 plus signal number 2.
  EXPECT_EQ(
      interruptDuring("mcopy", "staging",
                      stagingArguments("--size 1M --script '" + script + "'", standardPackages())),
      130);
  EXPECT_EQ(listing(dir.path()).find("drive.img"), std::string::npos) << listing(dir.path());
  EXPECT_EQ(listing(dir.file("tmp")), "");
}

}  // namespace
}  // namespace qv::test
