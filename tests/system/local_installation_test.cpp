// The CD-ROM and staging installations in the sandbox, from the moment their
// medium is at /floppy (this machine's kernel mounts neither iso9660 nor
// vfat; the VM scenarios boot the real media): package files made by lpk,
// the keys typed into standard input, a drive of loop devices as /dev/sda.
// The disk is checked afterwards with debugfs and e2fsck, tools nobody here
// wrote; a flow that stops before it may touch the drive must leave the
// image byte-identical.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "disk/disk_target.h"
#include "disk/mbr_boot_code.h"
#include "disk_sandbox.h"
#include "flow_run.h"
#include "localinstall/cdrom_installation.h"
#include "localinstall/staging_installation.h"
#include "package_shelf.h"
#include "sandbox.h"
#include "test_support.h"

namespace qv::test {
namespace {

constexpr uint64_t kDriveBytes = 200ull << 20;
constexpr int kFlowSeconds = 90;

std::string debugfsCat(const std::string& partition, const std::string& path) {
  std::string out;
  runCommand("debugfs -R 'cat " + path + "' '" + partition + "' 2>/dev/null", &out);
  return out;
}

bool existsOn(const std::string& partition, const std::string& path) {
  std::string out;
  runCommand("debugfs -R 'stat " + path + "' '" + partition + "' 2>&1", &out);
  return out.find("Inode:") != std::string::npos;
}

std::string imageDigest(const std::string& image) {
  std::string out;
  runCommand("sha1sum < '" + image + "'", &out);
  return out;
}

void expectInOrder(const std::string& output, const std::vector<std::string>& texts) {
  size_t at = 0;
  for (const std::string& t : texts) {
    const size_t found = output.find(t, at);
    ASSERT_NE(found, std::string::npos) << "missing after offset " << at << ": " << t << "\n" << output;
    at = found + t.size();
  }
}

const DiskTarget* driveRow(const char* path) {
  for (const DiskTarget& d : driveTable())
    if (std::strcmp(d.devicePath, path) == 0) return &d;
  return nullptr;
}

// The packages on offer: the menu shows system, demo-routing, quorvant-base,
// zz-extra (system first, the rest by name).
struct Medium {
  PackageShelf shelf;
  TempDir other;
  std::string system, base, routing, extra;

  Medium() {
    system = shelf.build("system", "1.0", {{"etc/system.conf", "system\n"}});
    base = shelf.build("quorvant-base", "1.0", {{"etc/base.conf", "base\n"}});
    routing = shelf.build("demo-routing", "1.2", {{"etc/routing.conf", "routes\n"}}, "--depends quorvant-base");
    extra = shelf.build("zz-extra", "1.0", {{"etc/extra.conf", "extra\n"}});
  }
  std::vector<std::string> all() const { return {system, base, routing, extra}; }
  // A package signed with a key the installer does not know.
  std::string foreign(const std::string& name) {
    const std::string key = other.file("other.key");
    if (::access(key.c_str(), F_OK) != 0) runCommand(lpkPath() + " keygen -o '" + key + "' >/dev/null 2>&1");
    const std::string tree = other.file("tree-" + name);
    ::mkdir(tree.c_str(), 0755);
    ::mkdir((tree + "/etc").c_str(), 0755);
    writeText(tree + "/etc/" + name + ".conf", "foreign\n");
    const std::string out = other.file(name + ".lpk");
    EXPECT_EQ(runCommand(lpkPath() + " build --name " + name + " --version 1.0 --build-time 1000 --root '" +
                         tree + "' --key '" + key + "' -o '" + out + "' >/dev/null 2>&1"),
              0);
    return out;
  }
};

// Files put on the medium: name on the medium -> host path, or content.
struct MediumFile {
  std::string name;
  std::string source;   // a host file, bound read-only into the sandbox
  std::string content;  // used when source is empty
};

// Copies the files into dir (inside the sandbox).
bool fillDirectory(const std::string& dir, const std::vector<MediumFile>& files) {
  for (const MediumFile& f : files) {
    std::string bytes = f.content;
    if (!f.source.empty()) {
      auto raw = readFile(f.source);
      bytes.assign(raw.begin(), raw.end());
    }
    writeText(dir + "/" + f.name, bytes);
  }
  return true;
}

SandboxOptions optionsFor(const TestDrive& drive, const Medium& medium) {
  SandboxOptions o;
  o.devices = drive.nodes("/dev/sda");
  o.directories = {"/floppy"};
  o.readOnlyBinds = {medium.shelf.path(), medium.other.path()};
  return o;
}

// The CD-ROM flow after the CD is mounted: the files are in /floppy.
SandboxRun runCdrom(const TestDrive& drive, const Medium& medium, const std::vector<MediumFile>& files,
                    const std::string& keys) {
  return runWithOutput(optionsFor(drive, medium), [&] {
    if (!fillDirectory("/floppy", files)) return 119;
    return runFlow(
        [] {
          InstallContext context;
          context.drive = driveRow("/dev/sda");
          return installFromCdrom(context);
        },
        keys, kFlowSeconds);
  });
}

// The staging area: an ext2 file system over the whole drive holding the
// files, as the flow would find its FAT one.
void makeStagingArea(const TestDrive& drive, const std::vector<MediumFile>& files) {
  TempDir area;
  fillDirectory(area.path(), files);
  EXPECT_EQ(runCommand("mke2fs -F -q -t ext2 -d '" + area.path() + "' '" + drive.image() + "' 32M"), 0);
}

// The staging flow after its area is mounted read-only on /floppy, so that
// anything read from it after the drive was overwritten would be lost.
SandboxRun runStagingFlow(const TestDrive& drive, const Medium& medium, const std::string& keys) {
  return runWithOutput(optionsFor(drive, medium), [&] {
    if (::mount("/dev/sda", "/floppy", "ext2", MS_RDONLY, nullptr) != 0) return 119;
    return runFlow(
        [] {
          InstallContext context;
          context.drive = driveRow("/dev/sda");
          return installFromStagingArea(context);
        },
        keys, kFlowSeconds);
  });
}

SandboxRun runStaging(const TestDrive& drive, const Medium& medium, const std::vector<MediumFile>& files,
                      const std::string& keys) {
  makeStagingArea(drive, files);
  return runStagingFlow(drive, medium, keys);
}

std::vector<MediumFile> onMedium(const std::vector<std::string>& packages) {
  std::vector<MediumFile> files;
  int n = 0;
  for (const std::string& p : packages) files.push_back({"p" + std::to_string(++n) + ".lpk", p, ""});
  return files;
}

std::vector<uint8_t> sectorZero(const std::string& image) {
  auto bytes = readFile(image);
  bytes.resize(512);
  return bytes;
}

TEST(CdromInstallation, InstallsTheTickedPackageAndItsDependencyInOrder) {
  QV_REQUIRE_SANDBOX();
  Medium medium;
  TestDrive drive(kDriveBytes);
  ASSERT_TRUE(drive.valid());
  // Down to demo-routing, tick it (quorvant-base comes with it), install;
  // no to keeping, yes to going on.
  SandboxRun run = runCdrom(drive, medium, onMedium(medium.all()), "n i" "n" "y");
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  expectInOrder(run.out, {"Do you want to keep old configuration?  [y/n]:n\n",
                          "\nWarning: all data on the disk will be erased!\n\n", "Continue? [y/n]:y\n",
                          "Creating partition...", "installed quorvant-base-1.0", "installed demo-routing-1.2",
                          "\nSoftware installed.\n"});
  EXPECT_NE(run.out.find("installed system-1.0"), std::string::npos);
  EXPECT_EQ(run.out.find("installing zz-extra"), std::string::npos);
  EXPECT_EQ(drive.tableOnImage(), drive.partitionDeviceRanges());
  const std::string data = drive.partition(2)->path();
  EXPECT_EQ(runCommand("e2fsck -fn " + data + " >/dev/null 2>&1"), 0);
  EXPECT_EQ(debugfsCat(data, "/etc/routing.conf"), "routes\n");
  EXPECT_EQ(debugfsCat(data, "/etc/base.conf"), "base\n");
  EXPECT_EQ(debugfsCat(data, "/etc/system.conf"), "system\n");
  EXPECT_FALSE(existsOn(data, "/etc/extra.conf"));
  EXPECT_FALSE(existsOn(data, "/var/pdb/zz-extra"));
  EXPECT_TRUE(existsOn(data, "/SHOW_LICENSE")) << "the post-installation step ran";
}

TEST(CdromInstallation, CancellingLeavesTheDiskByteIdentical) {
  QV_REQUIRE_SANDBOX();
  Medium medium;
  struct Case {
    const char* what;
    std::vector<MediumFile> files;
    std::string keys;
    std::string printed;  // the flow's last words
  } cases[] = {
      {"q in the menu", onMedium(medium.all()), "q", "Installation canceled\n"},
      {"the console closes in the menu", onMedium(medium.all()), "n ", "Installation canceled\n"},
      {"no to Continue?", onMedium(medium.all()), "iyn", "Continue? [y/n]:n\n"},
      {"no packages on the CD", {{"README", "", "not a package"}}, "i", "FATAL ERROR: No packages found\n"},
      {"not a package", {{"junk.lpk", "", "not a package at all"}}, "i", "FATAL ERROR: Bad package -0.0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestDrive drive(kDriveBytes);
    ASSERT_TRUE(drive.valid());
    const std::string before = imageDigest(drive.image());
    SandboxRun run = runCdrom(drive, medium, c.files, c.keys);
    ASSERT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_EQ(run.out.substr(run.out.size() - std::min(run.out.size(), c.printed.size())), c.printed)
        << run.out;
    EXPECT_EQ(imageDigest(drive.image()), before);
  }
}

TEST(CdromInstallation, APackageOfAnotherKeyIsRefusedAndTheRestInstalled) {
  QV_REQUIRE_SANDBOX();
  Medium medium;
  TestDrive drive(kDriveBytes);
  ASSERT_TRUE(drive.valid());
  std::vector<MediumFile> files = onMedium({medium.system, medium.base});
  files.push_back({"other.lpk", medium.foreign("stranger"), ""});
  // Every package ticked.
  SandboxRun run = runCdrom(drive, medium, files, "a" "i" "n" "y");
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("installation of stranger-1.0 failed: broken package"), std::string::npos) << run.out;
  const std::string data = drive.partition(2)->path();
  EXPECT_EQ(runCommand("e2fsck -fn " + data + " >/dev/null 2>&1"), 0);
  EXPECT_EQ(debugfsCat(data, "/etc/base.conf"), "base\n");
  EXPECT_FALSE(existsOn(data, "/etc/stranger.conf"));
  EXPECT_FALSE(existsOn(data, "/var/pdb/stranger"));
}

// A boot sector of our own making, to find it in sector 0 afterwards.
std::string stagedBootSector() {
  std::string sector(512, '\0');
  const char mark[] = "staged boot program";
  std::memcpy(sector.data(), mark, sizeof mark);
  sector[510] = '\x55';
  sector[511] = '\xaa';
  return sector;
}

TEST(StagingInstallation, WithoutMarkersEverythingIsInstalledAndTheStagedBootSectorKept) {
  QV_REQUIRE_SANDBOX();
  Medium medium;
  const std::string older = medium.shelf.build("quorvant-base", "0.9", {{"etc/base.conf", "old base\n"}});
  TestDrive drive(kDriveBytes);
  ASSERT_TRUE(drive.valid());
  std::vector<MediumFile> files = onMedium({medium.system, older, medium.base, medium.routing, medium.extra});
  files.push_back({"autorun.scr", "", "/system identity set name=staged\n"});
  files.push_back({"mbr", "", stagedBootSector()});
  SandboxRun run = runStaging(drive, medium, files, "");
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  // Everything is read before the disk is touched, each package after what
  // it needs, the older copy left out.
  expectInOrder(run.out, {"omitting package quorvant-base-0.9", "Reading: quorvant-base-1.0...",
                          "Reading: demo-routing-1.2...", "Creating partition...", "installed quorvant-base-1.0",
                          "installed demo-routing-1.2", "\nSoftware installed.\n"});
  const size_t disk = run.out.find("Creating partition...");
  for (const char* name : {"system-1.0", "zz-extra-1.0"})
    EXPECT_LT(run.out.find(std::string("Reading: ") + name + "..."), disk) << name;
  EXPECT_EQ(run.out.find("Reading: quorvant-base-0.9"), std::string::npos);
  const std::vector<uint8_t> sector = sectorZero(drive.image());
  const std::string staged = stagedBootSector();
  EXPECT_EQ(std::string(sector.begin(), sector.begin() + 446), staged.substr(0, 446));
  EXPECT_EQ(drive.tableOnImage(), drive.partitionDeviceRanges());
  const std::string data = drive.partition(2)->path();
  EXPECT_EQ(runCommand("e2fsck -fn " + data + " >/dev/null 2>&1"), 0);
  for (const char* path : {"/etc/system.conf", "/etc/routing.conf", "/etc/extra.conf"})
    EXPECT_TRUE(existsOn(data, path)) << path;
  EXPECT_EQ(debugfsCat(data, "/etc/base.conf"), "base\n");
  EXPECT_EQ(debugfsCat(data, "/rw/autorun.scr"), "/system identity set name=staged\n");
  EXPECT_FALSE(existsOn(data, "/rw/ENABLE_X86_64"));
}

TEST(StagingInstallation, VmMarkerEmptyScriptAndNoBootSectorImage) {
  QV_REQUIRE_SANDBOX();
  Medium medium;
  TestDrive drive(kDriveBytes);
  ASSERT_TRUE(drive.valid());
  std::vector<MediumFile> files = onMedium({medium.system, medium.base});
  files.push_back({"autorun.scr", "", ""});
  files.push_back({"VM", "", "anything"});
  SandboxRun run = runStaging(drive, medium, files, "");
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const std::string data = drive.partition(2)->path();
  EXPECT_TRUE(existsOn(data, "/rw/autorun.scr"));
  EXPECT_EQ(debugfsCat(data, "/rw/autorun.scr"), "");
  EXPECT_TRUE(existsOn(data, "/rw/ENABLE_X86_64"));
  EXPECT_EQ(debugfsCat(data, "/rw/ENABLE_X86_64"), "");
  // The staging area's own boot sector boots nothing: the installer's boot
  // program takes its place.
  const std::vector<uint8_t> sector = sectorZero(drive.image());
  const auto code = mbrBootCode();
  EXPECT_TRUE(std::equal(code.begin(), code.end(), sector.begin()));
  EXPECT_EQ(sector[510], 0x55);
  EXPECT_EQ(sector[511], 0xaa);
}

TEST(StagingInstallation, ChooseShowsTheMenu) {
  QV_REQUIRE_SANDBOX();
  Medium medium;
  TestDrive drive(kDriveBytes);
  ASSERT_TRUE(drive.valid());
  std::vector<MediumFile> files = onMedium(medium.all());
  files.push_back({"autorun.scr", "", "x"});
  files.push_back({"CHOOSE", "", ""});
  // Right to quorvant-base (second column of a four-item menu), tick, install.
  SandboxRun run = runStaging(drive, medium, files, "\033[C i");
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const std::string data = drive.partition(2)->path();
  EXPECT_TRUE(existsOn(data, "/etc/system.conf"));
  EXPECT_TRUE(existsOn(data, "/etc/base.conf"));
  EXPECT_FALSE(existsOn(data, "/etc/routing.conf"));
  EXPECT_FALSE(existsOn(data, "/etc/extra.conf"));
  EXPECT_EQ(run.out.find("Continue?"), std::string::npos) << "the staging flow asks nothing";
}

TEST(StagingInstallation, FailuresBeforeTheBootSectorLeaveTheDriveByteIdentical) {
  QV_REQUIRE_SANDBOX();
  Medium medium;
  auto withScript = [](std::vector<MediumFile> files) {
    files.push_back({"autorun.scr", "", "x"});
    return files;
  };
  std::vector<MediumFile> shortMbr = withScript(onMedium({medium.system}));
  shortMbr.push_back({"mbr", "", std::string(511, 'm')});
  std::vector<MediumFile> chosen = withScript(onMedium(medium.all()));
  chosen.push_back({"CHOOSE", "", ""});
  std::vector<MediumFile> truncated = withScript(onMedium({medium.system}));
  auto bytes = readFile(medium.base);
  truncated.push_back({"cut.lpk", "", std::string(bytes.begin(), bytes.end() - 10)});
  truncated.push_back({"mbr", "", stagedBootSector()});
  struct Case {
    const char* what;
    std::vector<MediumFile> files;
    std::string keys;
    std::string printed;
  } cases[] = {
      {"no mbr", withScript(onMedium({medium.system})), "", "\nFATAL ERROR: Couldn't open mbr file\n"},
      {"an mbr of 511 bytes", shortMbr, "", "\nFATAL ERROR: Couldn't read mbr file\n"},
      {"CHOOSE and q", chosen, "q", "Installation canceled\n"},
      {"CHOOSE and the console closes", chosen, "", "Installation canceled\n"},
      {"a package cut short", truncated, "", "FATAL ERROR: Bad package -0.0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestDrive drive(kDriveBytes);
    ASSERT_TRUE(drive.valid());
    // The staging area is made first: the digest is of the drive as staged.
    makeStagingArea(drive, c.files);
    const std::string before = imageDigest(drive.image());
    SandboxRun run = runStagingFlow(drive, medium, c.keys);
    ASSERT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_EQ(run.out.substr(run.out.size() - std::min(run.out.size(), c.printed.size())), c.printed)
        << run.out;
    EXPECT_EQ(imageDigest(drive.image()), before);
  }
}

}  // namespace
}  // namespace qv::test
