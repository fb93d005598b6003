// A package's files staged and committed the way an install job does it,
// inside the sandbox: /flash is a file system of its own (ext2 on a loop
// device, or a small tmpfs) and /ram is a tmpfs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "base/io.h"
#include "engine_fixtures.h"
#include "engine_sandbox.h"
#include "pkg/engine_output.h"
#include "pkg/file_plan.h"
#include "pkg/package_contents.h"
#include "sandbox.h"
#include "test_support.h"

namespace qv::test {
namespace {

// 0x81A4 is octal 0100644, a regular file with mode 0644. The other modes below read the same way:
// 0x41ED is directory 040755, 0x81ED is 0100755 and 0x8180 is 0100600.
constexpr uint16_t kFile = 0x81A4;

// The bytes depend on size and seed alone, so content packed on the host can be compared later
// with what was installed. The unsigned arithmetic wraps by design.
std::string patterned(size_t size, uint32_t seed) {
  std::string s(size, '\0');
  for (char& c : s) {
    seed = seed * 1103515245 + 12345;
    c = static_cast<char>(seed >> 23);
  }
  return s;
}

void writePackage(const TempDir& shared, const std::vector<RawEntry>& entries) {
  writeFile(shared.file("p.lpk"), packageWithFilesPart("pkg", pigzZlib(encodeEntries(entries))));
}

// Unpacks /shared/p.lpk into the plan; the reader is gone afterwards.
bool unpackShared(InstalledPackage& package, FilePlan& plan) {
  UniqueFd fd(::open("/shared/p.lpk", O_RDONLY));
  PackageFileReader reader(fd.get(), true);
  reader.acceptPart(kPartFiles);
  // With any other result nothing has been unpacked, and the plan stays as the caller passed it.
  if (reader.nextPart() != kPartFiles) return false;
  return unpackFiles(package, plan, reader, false);
}

// Gives an empty string when the plan has no entry for the target, so a file that was never staged
// fails the caller's comparison.
std::string sourceOf(const FilePlan& plan, const std::string& target) {
  auto it = plan.entries().find(target);
  return it == plan.entries().end() ? std::string() : it->second.source;
}

struct stat statOf(const std::string& path) {
  // Zeroed first, because the result of stat is ignored: a missing path yields mode 0 and inode 0,
  // which fail the callers' checks.
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st;
}

void expectReport(const TempDir& shared, int rc) {
  EXPECT_EQ(rc, 0) << fileText(shared.file("report"));
}

// A rename keeps the inode and a copy gets a new one, so comparing inodes before and after commit
// shows which of the two took place.
TEST(StagedInstall, FilesStagedOnTheTargetKeepTheirInodeAcrossTheMove) {
  QV_REQUIRE_SANDBOX();
  TempDir dir, shared;
  std::string image = dir.file("flash.img");
  ASSERT_EQ(runCommand("truncate -s 16M '" + image + "' && mke2fs -q -t ext2 -F '" + image + "'"),
            0);
  LoopDevice loop(image, false);
  ASSERT_TRUE(loop.valid());
  const std::string big = patterned(200000, 7);
  writePackage(shared, {{0x41ED, "etc", ""},
                        {kFile, "etc/x", "x contents"},
                        {0x81ED, "usr/share/doc/big", big},
                        {kFile, "empty", ""}});
  SandboxOptions o;
  o.ramSize = "4m";
  o.sharedDirectory = shared.path();
  o.devices = {{"/dev/sda2", loop.device()}};
  int rc = runInSandbox(o, [&] {
    SandboxReport r;
    // Distinct codes such as 20 and 21 tell a failed mount or unmount apart from failed checks,
    // which go through the report.
    if (::mount("/dev/sda2", "/flash", "ext2", 0, nullptr) != 0) return 20;
    ::mkdir("/flash/etc", 0755);
    sendStdoutTo("stdout");
    {
      InstalledPackage p("pkg");
      p.version = 0x01006600;
      FilePlan plan;
      r.check(unpackShared(p, plan), "unpackFiles");
      std::map<std::string, ino_t> inodes;
      dev_t flash = statOf("/flash").st_dev;
      for (const char* target : {"/flash/etc/x", "/flash/usr/share/doc/big"}) {
        std::string source = sourceOf(plan, target);
        // Rename works only within one file system, so the staged file has to share the device of
        // /flash.
        r.check(statOf(source).st_dev == flash, std::string("staged on /flash: ") + target);
        // Noted before commit, since the staging path no longer exists once the file has moved.
        inodes[target] = statOf(source).st_ino;
      }
      // The nearest existing directory holds the staged file.
      r.equal(parentDirectory(sourceOf(plan, "/flash/etc/x")), "/flash/etc", "staged beside etc/x");
      // usr/share/doc does not exist yet, so the search for a directory climbs up to /flash
      // itself.
      r.equal(parentDirectory(sourceOf(plan, "/flash/usr/share/doc/big")), "/flash",
              "staged for big");
      r.equal(sourceOf(plan, "/flash/empty").substr(0, 8), "/ram/tmp",
              "an empty file is staged in /ram");
      plan.commit();
      for (const auto& [target, inode] : inodes)
        r.check(statOf(target).st_ino == inode, "same inode: " + target);
      // The mask drops the file type bits; both sides are printed in decimal, so 0755 appears as
      // 493 in a failure.
      r.equal(std::to_string(statOf("/flash/usr/share/doc/big").st_mode & 07777),
              std::to_string(0755), "mode");
      r.check(S_ISREG(statOf("/flash/empty").st_mode) && statOf("/flash/empty").st_size == 0,
              "empty copied");
      r.equal(treeListing("/ram"), "", "nothing left in /ram");
    }
    std::fflush(stdout);
    // Unmounting writes the file system out to the image, which the host's tools read next. It
    // would fail if a file on it were still open, so the plan's block ends first.
    if (::umount("/flash") != 0) return 21;
    return r.finish();
  });
  expectReport(shared, rc);
  // The file system and the files, as tools nobody here wrote see them.
  std::string out;
  // -f checks even a file system marked clean, and -n changes nothing; status 0 means no errors
  // were found.
  EXPECT_EQ(runCommand("e2fsck -fn '" + image + "' >/dev/null 2>&1"), 0);
  EXPECT_EQ(runCommand("debugfs -R 'cat /usr/share/doc/big' '" + image + "' 2>/dev/null", &out), 0);
  // Not EXPECT_EQ, which would print 200000 bytes of binary data on a mismatch.
  EXPECT_TRUE(out == big);
  EXPECT_EQ(runCommand("debugfs -R 'cat /etc/x' '" + image + "' 2>/dev/null", &out), 0);
  EXPECT_EQ(out, "x contents");
  // grep -c prints 0 and exits with 1 when nothing matches, so 1 is the wanted status here.
  EXPECT_EQ(runCommand("debugfs -R 'ls -l /' '" + image + "' 2>/dev/null | grep -c tmp", &out), 1);
  EXPECT_EQ(out, "0\n");  // no temporary file left on the target
}

TEST(StagedInstall, StagedInRamAndCopiedWhenTheTargetHasNoRoom) {
  QV_REQUIRE_SANDBOX();
  TempDir shared;
  // 480 KiB is 491520 bytes, below the 524288 of /flash; a tenth more makes 540672, which is above
  // it.
  const std::string big = patterned(480 * 1024, 11);  // fits, but not with a tenth more
  writePackage(shared, {{kFile, "etc/small", "small"}, {0x8180, "big", big}});
  SandboxOptions o;
  o.flashSize = "512k";
  o.ramSize = "4m";
  o.sharedDirectory = shared.path();
  int rc = runInSandbox(o, [&] {
    SandboxReport r;
    sendStdoutTo("stdout");
    {
      InstalledPackage p("pkg");
      p.version = 0x01006600;
      FilePlan plan;
      r.check(unpackShared(p, plan), "unpackFiles");
      r.equal(parentDirectory(sourceOf(plan, "/flash/etc/small")), "/flash",
              "small file staged on /flash");
      r.equal(parentDirectory(sourceOf(plan, "/flash/big")), "/ram", "big file staged in /ram");
      plan.commit();
      // /ram is a different file system, so commit has to copy this file and then remove the
      // staged one.
      r.check(fileText("/flash/big") == big, "big file copied whole");
      r.equal(std::to_string(statOf("/flash/big").st_mode & 07777), std::to_string(0600),
              "big file's mode");
      r.equal(fileText("/flash/etc/small"), "small", "small file moved");
      r.equal(treeListing("/ram"), "", "the copied staging file is gone from /ram");
    }
    // A missing directory on a full file system: the search ends at its
    // nearest existing ancestor, whose file system has no room, and takes /ram.
    ::mkdir("/flash/tiny", 0755);
    // A separate 64k file system below /flash, so the outcome depends on its room and not on that
    // of /flash.
    if (::mount("tmpfs", "/flash/tiny", "tmpfs", 0, "size=64k") != 0) return 20;
    {
      FilePlan plan;
      // 102400 bytes exceed the 65536 of the mount, while the 1000 bytes of the next file fit.
      // Neither deep nor er exists.
      plan.stageFile("/flash/tiny/deep/er/file", 100 * 1024, 0);
      plan.stageFile("/flash/tiny/deep/er/fits", 1000, 0);
      r.equal(parentDirectory(sourceOf(plan, "/flash/tiny/deep/er/file")), "/ram", "no room below");
      r.equal(parentDirectory(sourceOf(plan, "/flash/tiny/deep/er/fits")), "/flash/tiny",
              "room below");
    }
    r.equal(treeListing("/ram"), "", "a dropped plan leaves nothing in /ram");
    ::umount("/flash/tiny");
    return r.finish();
  });
  expectReport(shared, rc);
}

TEST(StagedInstall, DiskTooSmallChangesNothingUnderFlash) {
  QV_REQUIRE_SANDBOX();
  TempDir shared;
  // The order matters: two files that can be staged, then one of 1 MiB that fits in neither 256k
  // file system, then one that must not be reached.
  writePackage(shared, {{kFile, "etc/first", patterned(10000, 3)},
                        {kFile, "etc/keep", "replacement"},
                        {kFile, "big", patterned(1 << 20, 5)},
                        {kFile, "never", "reached"}});
  SandboxOptions o;
  o.flashSize = "256k";
  o.ramSize = "256k";
  o.sharedDirectory = shared.path();
  int rc = runInSandbox(o, [&] {
    SandboxReport r;
    ::mkdir("/flash/etc", 0755);
    ::mkdir("/flash/var", 0755);
    ::mkdir("/flash/var/pdb", 0755);
    ::mkdir("/flash/var/pdb/old", 0755);
    // A file the package would replace; its old contents must survive the failure.
    int fd = ::open("/flash/etc/keep", O_WRONLY | O_CREAT, 0644);
    writeFully(fd, "old contents", 12);
    ::close(fd);
    fd = ::open("/flash/var/pdb/old/version", O_WRONLY | O_CREAT, 0600);
    writeFully(fd, "1 2\n", 4);
    ::close(fd);
    // Taken after the set-up and before unpacking, so leftover staging files would show up as a
    // difference too.
    std::string before = treeListing("/flash");
    sendStdoutTo("stdout");
    {
      InstalledPackage p("pkg");
      // The failure message checked at the end prints this version as 1.0.
      p.version = 0x01006600;
      FilePlan plan;
      r.check(!unpackShared(p, plan), "unpackFiles fails");
      r.check(!p.files.count("/flash/never"), "stops at the failure");
    }  // dropped without commit, as a failed install does
    std::fflush(stdout);
    r.equal(treeListing("/flash"), before, "/flash unchanged");
    r.equal(treeListing("/ram"), "", "/ram empty");
    return r.finish();
  });
  expectReport(shared, rc);
  std::string out = fileText(shared.file("stdout"));
  const std::string tail = "\r\033[?25hERROR: installation of pkg-1.0 failed: disk is too small\n";
  // Without this guard the subtraction below would wrap around for a short output and substr would
  // throw.
  ASSERT_GE(out.size(), tail.size());
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
  // First and last occurrence coincide, so the error is reported once; the tail check has already
  // shown that it is present.
  EXPECT_EQ(out.find("ERROR"), out.rfind("ERROR"));
}

}  // namespace
}  // namespace qv::test
