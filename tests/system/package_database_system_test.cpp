// The installed-package database under /flash/var/pdb, inside the sandbox:
// entries written through a plan and read back by another process, stored
// package files, schedules, and removals that must stay inside /flash.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "base/io.h"
#include "engine_fixtures.h"
#include "engine_sandbox.h"
#include "package_writer.h"
#include "pkg/engine_output.h"
#include "pkg/package_database.h"
#include "sandbox.h"
#include "test_support.h"

namespace qv::test {
namespace {

// Versions go to disk and into the expected texts in decimal: 0x06286600 is 103310848, the number
// to look for in the version and deps files.
constexpr PackageVersion v640 = 0x06286600;
// In decimal 0x02006600 is 33580544, as the dump of the stored package files shows it.
constexpr PackageVersion v20 = 0x02006600;

// A reference turns into " name:min:max:weight", so {"base", v640, 0, 0} gives "
// base:103310848:0:0". The blank comes first, which lets an empty list add nothing and leaves
// "deps provides conflicts" in the dump.
std::string refsText(const std::vector<PackageRef>& list) {
  std::string out;
  for (const PackageRef& r : list)
    out += " " + r.name + ":" + std::to_string(r.minVersion) + ":" + std::to_string(r.maxVersion) +
           ":" + std::to_string(r.weight);
  return out;
}

// One line per package, sorted by name; pendingAction only when asked.
std::string dump(const PackageDatabase& db, bool withAction) {
  std::vector<std::string> lines;
  for (const auto& p : db.packages) {
    std::string l =
        p->name + " v=" + std::to_string(p->version) + " t=" + std::to_string(p->buildTime);
    if (withAction) l += " action=" + std::to_string(static_cast<int>(p->pendingAction));
    // A mark is added only when its field is set, so a mark that is wrongly set or lost while
    // loading changes the line and fails the comparison.
    if (p->isBundle) l += " bundle";
    // The bundle reference is shown by name and minVersion, as in "in=bund:33580544"; a difference
    // in its maxVersion alone does not show.
    if (!p->bundle.name.empty())
      l += " in=" + p->bundle.name + ":" + std::to_string(p->bundle.minVersion);
    if (p->disabled) l += " disabled";
    if (p->userForced) l += " user";
    if (p->flags) l += " flags=" + std::to_string(p->flags);
    l += " deps" + refsText(p->deps) + " provides" + refsText(p->provides) + " conflicts" +
         refsText(p->conflicts);
    for (const std::string& f : p->files) l += " [" + f + "]";
    lines.push_back(l);
  }
  // Whole lines are sorted, and each begins with its package's name, so the result does not depend
  // on the order in which the packages were loaded.
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

// An existing file is emptied and keeps its mode; the mode given counts only for a file created
// here, less the bits of the umask.
void put(const std::string& path, const std::string& text, mode_t mode = 0644) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  writeFully(fd, text.data(), text.size());
  ::close(fd);
}

void makePath(const std::string& path) {
  makeDirectories(path);
}

// The permission bits come back in decimal, 0600 as "384", so callers compare with
// std::to_string(0600) and not with octal text. The mask drops the bits for the file type.
std::string modeOf(const std::string& path) {
  // Zeroed first, so that a missing path gives "0", which equals no mode expected here, instead of
  // whatever was on the stack.
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return std::to_string(st.st_mode & 07777);
}

// Does not follow symbolic links: a link counts as existing by itself, even if its target is gone.
// The checks that links were kept rely on this.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Runs fn in a child process and returns what it wrote to the file.
template <typename Fn>
std::string inChildProcess(Fn fn) {
  // Text still buffered at the fork would be in both processes and could be printed twice.
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid == 0) {
    std::string text = fn();
    // The child's memory is lost when it ends, so its text travels through a file, which the
    // parent reads only after waitpid has returned.
    put("/tmp/child-output", text);
    // _exit leaves stdio buffers unwritten, so what fn printed has to be flushed here. It also
    // keeps the child from running the exit handlers of the test program.
    std::fflush(stdout);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return fileText("/tmp/child-output");
}

// Builds entries in memory, writes them through a single plan and compares the text of the files.
// A child process then loads the directory, and its dump has to match the dump of the entries in
// memory.
TEST(PackageDatabaseOnDisk, WrittenEntriesReloadEqualInANewProcess) {
  QV_REQUIRE_SANDBOX();
  TempDir shared;
  SandboxOptions o;
  o.flashSize = "16m";
  o.ramSize = "4m";
  o.sharedDirectory = shared.path();
  // The body notes its failures in a SandboxReport. The test itself sees the returned status, and
  // prints the report from the shared directory when that is not 0.
  int rc = runInSandbox(o, [&] {
    SandboxReport r;
    makePath("/flash/var/pdb");
    PackageDatabase written;
    auto add = [&](const char* name) -> InstalledPackage& {
      // The vector holds pointers, so the reference returned stays valid while later calls make
      // the vector grow; base, ssh and the others are used after that.
      written.packages.push_back(std::make_unique<InstalledPackage>(name));
      InstalledPackage& p = *written.packages.back();
      p.version = v640;
      p.buildTime = 1700000000;
      return p;
    };
    InstalledPackage& base = add("base");
    // The fourth value, the weight, is written for provides only: "routing 0 0 -1" has four
    // fields, while a deps or conflicts line has three.
    base.provides = {{"routing", 0, 0, -1}};
    base.conflicts = {{"old", 0, 0x05000000, 0}};
    base.files = {"/flash/bin/base", "/flash/etc/base.conf"};
    // userForced says who made the choice, disabled says which one. An enabled package with it
    // gets an enabled file holding "user"; a disabled one gets a disabled file with "user", or
    // with "auto" when userForced is not set.
    base.userForced = true;
    InstalledPackage& ssh = add("ssh");
    ssh.deps = {{"base", v640, 0, 0}, {"crypto", 0, 0, 0}};
    ssh.disabled = true;
    ssh.files = {"/flash/x/ssh/bin/ssh"};
    InstalledPackage& off = add("user-off");
    off.disabled = true;
    off.userForced = true;
    InstalledPackage& bundle = add("quorvant-base");
    bundle.isBundle = true;
    InstalledPackage& member = add("dhcp");
    // The reference is taken once add has set the bundle's version, but only the name reaches the
    // disk, which is why the expectation is adjusted further down.
    member.bundle = exactRef(bundle);
    member.files = {"/flash/sbin/dhcp"};
    {
      // The plan gathers the writes for the whole set of entries and puts them in place at commit.
      // The block ends its life before the checks that expect an empty /ram and no temporary
      // files.
      FilePlan plan;
      for (const auto& p : written.packages) {
        if (p->isBundle) {
          r.check(writeBundleEntry(*p, plan), "writeBundleEntry " + p->name);
        } else {
          // The directory check comes first, and when it fails the entry is not written at all.
          r.check(checkEntryDirectory(*p, plan, false) && writeEntry(*p, plan, false),
                  "writeEntry " + p->name);
        }
      }
      plan.commit();
    }
    const std::string d = "/flash/var/pdb/";
    r.equal(fileText(d + "base/version"), "103310848 1700000000\n", "version file");
    // Unlike provides and conflicts, the deps file is written for an empty list too. If it were
    // missing, the mode check on base/deps below would fail with "0" against "384".
    r.equal(fileText(d + "base/deps"), "", "empty deps file");
    r.equal(fileText(d + "base/provides"), "routing 0 0 -1\n", "provides file");
    r.equal(fileText(d + "base/conflicts"), "old 0 83886080\n", "conflicts file");
    // Paths are stored without their leading slash and get it back when loaded, so the reloaded
    // dump shows [/flash/bin/base] again.
    r.equal(fileText(d + "base/files"), "flash/bin/base\nflash/etc/base.conf\n", "files list");
    r.equal(fileText(d + "base/enabled"), "user\n", "enabled marker");
    r.equal(fileText(d + "ssh/deps"), "base 103310848 0\ncrypto 0 0\n", "deps file");
    r.equal(fileText(d + "ssh/disabled"), "auto\n", "disabled by the engine");
    r.equal(fileText(d + "user-off/disabled"), "user\n", "disabled by the user");
    r.equal(fileText(d + "dhcp/bundle"), "quorvant-base\n", "bundle file");
    r.check(
        !exists(d + "ssh/provides") && !exists(d + "ssh/conflicts") && !exists(d + "ssh/enabled"),
        "no empty provides, conflicts or enabled");
    r.check(!exists(d + "quorvant-base/files"), "a bundle writes no files list");
    for (const char* f :
         {"base/version", "base/deps", "base/files", "base/enabled", "ssh/disabled"})
      r.equal(modeOf(d + f), std::to_string(0600), std::string("mode of ") + f);
    r.equal(treeListing("/ram"), "", "nothing left in /ram");
    r.check(treeListing("/flash/var/pdb").find("tmp") == std::string::npos, "no temporary files");

    // The child fills a database object of its own, so what it dumps comes from the disk and not
    // from the entries built above.
    std::string reloaded = inChildProcess([] {
      PackageDatabase db;
      openDatabase(db, false, "i386");
      return dump(db, true);
    });
    // A member with a bundle file is read back marked for uninstalling.
    for (const auto& p : written.packages)
      p->pendingAction = p->bundle.name.empty() ? PendingAction::None : PendingAction::Uninstall;
    // Read back, a bundle reference carries its name only.
    member.bundle.minVersion = member.bundle.maxVersion = 0;
    r.equal(reloaded, dump(written, true), "reloaded database");
    return r.finish();
  });
  EXPECT_EQ(rc, 0) << fileText(shared.file("report"));
}

// Gives one part in a buffer of its own, with its header in front of the content, so that
// packageFile only has to join the buffers.
Bytes part(uint16_t type, const Bytes& content) {
  Bytes out;
  appendPart(out, type, content);
  return out;
}

// The build time is 42 in every header made here, so t=42 in a dump tells that the values came
// from a package file and not from the text files of an entry.
Bytes headerOf(const char* name, PackageVersion version, uint32_t flags = 0) {
  Package p(name);
  p.version = version;
  p.buildTime = 42;
  p.flags = flags;
  return encodeHeaderRecord(p);
}

Bytes packageFile(const std::vector<Bytes>& parts) {
  Bytes body;
  for (const Bytes& b : parts) body.insert(body.end(), b.begin(), b.end());
  // The file header holds the length of what follows, so the parts have to be joined before it can
  // be made.
  Bytes file = fileHeader(kPackageMagic, body.size());
  file.insert(file.end(), body.begin(), body.end());
  return file;
}

// Lays out a database directory by hand, one entry per way of storing a package, and compares the
// loaded database in a single dump. A second sandbox then covers the missing directory.
TEST(PackageDatabaseOnDisk, StoredPackageFilesSchedulesAndMarkers) {
  QV_REQUIRE_SANDBOX();
  TempDir shared;
  Bytes sig(68, 0);
  // The names in this part do not reach the loaded database: the dump shows no [bin/x] for kept or
  // m1, although both carry it.
  Bytes files = pigzZlib(encodeEntries({{0x81A4, "bin/x", "x"}}));
  // The parts that the loader turns into fields stand among others that it has to step over, such
  // as the description and the kept image.
  writeFile(
      shared.file("kept.lpk"),
      packageFile(
          {part(kPartHeader, headerOf("kept", v20, 1)), part(kPartDescription, Bytes(5, 'd')),
           part(kPartDependencies, encodeRefList({{"base", v640, 0, 0}})),
           part(kPartProvides, encodeRefList({{"alias", 0, 0, 3}})),
           part(kPartKeptImage, Bytes(9, 1)), part(kPartFiles, files), part(kPartSignature, sig)}));
  writeFile(shared.file("other.lpk"),
            packageFile({part(kPartHeader, headerOf("other", v640)),
                         part(kPartConflicts, encodeRefList({{"kept", 0, 0, 0}}))}));
  // A header part opens a member, and the parts up to the next header belong to it. The dependency
  // on m1 is therefore m2's, as the dump shows.
  writeFile(shared.file("bund.lpk"),
            packageFile({part(kPartBundleHeader, headerOf("bund", v20)),
                         part(kPartOptionalMembers, encodeRefList({})),
                         part(kPartHeader, headerOf("m1", v640)), part(kPartFiles, files),
                         part(kPartSignature, sig), part(kPartHeader, headerOf("m2", v640)),
                         part(kPartDependencies, encodeRefList({{"m1", 0, 0, 0}})),
                         part(kPartSignature, sig)}));
  // The name in this header would lead out of the database directory. The entry has text files as
  // well, and the dump shows it under its directory's name with their values, v=5 t=6.
  writeFile(shared.file("hostile.lpk"),
            packageFile({part(kPartHeader, headerOf("../../etc", v640))}));
  writeText(shared.file("garbage.lpk"), "not a package file");

  SandboxOptions o;
  o.flashSize = "16m";
  o.ramSize = "4m";
  o.sharedDirectory = shared.path();
  o.directories = {"/rw/pckg/.images"};
  int rc = runInSandbox(o, [&] {
    SandboxReport r;
    const std::string d = "/flash/var/pdb/";
    for (const char* dir :
         {"kept", "other", "bund", "m1", "hostile", "broken", "plain", ".hidden", "sched"})
      makePath(d + dir);
    put(d + "kept/image", fileText("/shared/kept.lpk"));
    put(d + "kept/version", "1 1\n");  // a stored file's text files are not read
    put(d + "kept/disabled", "auto\n");
    // The entry directory of other has no image of its own; its package file is found here under
    // the entry's name, and its version and conflicts come from it.
    put("/rw/pckg/.images/other", fileText("/shared/other.lpk"));
    put(d + "other/enabled", "user\n");
    put(d + "bund/image", fileText("/shared/bund.lpk"));
    // The directory of m1 holds nothing but this marker. Version and bundle come from bund's
    // package file, while the marker makes the member "disabled user".
    put(d + "m1/disabled", "user\n");
    put(d + "hostile/image", fileText("/shared/hostile.lpk"));
    put(d + "hostile/version", "5 6\n");
    put(d + "hostile/files", "");
    put(d + "broken/image", fileText("/shared/garbage.lpk"));
    put(d + "plain/version", "7 8\n");
    put(d + "plain/files", "flash/bin/plain\n");
    // A directory whose name begins with a dot is not an entry, so no line for it is expected.
    put(d + ".hidden/version", "9 9\n");
    put(d + "sched/version", "1 2\n");
    put(d + "sched/files", "");
    makePath("/ram/pdb/sched");
    // A disable schedule sets the pending action, 3 in the dump, and marks the choice as the
    // user's; the package is not yet shown as disabled.
    put("/ram/pdb/sched/schedule", "disable\n");
    makePath("/ram/pdb/kept");
    // An uninstall schedule gives action=1, the same value as for broken, whose stored file can
    // not be read.
    put("/ram/pdb/kept/schedule", "uninstall\n");

    // Has to come before openDatabase, since the test compares everything that call prints.
    sendStdoutTo("stdout");
    PackageDatabase db;
    openDatabase(db, false, "i386");
    std::fflush(stdout);
    r.equal(db.architecture, "i386", "architecture");
    // Nine directories give nine lines, but not one to one: .hidden is left out, and m2, which has
    // no directory, comes from bund's package file.
    r.equal(dump(db, true),
            "broken v=0 t=0 action=1 bundle deps provides conflicts\n"
            "bund v=33580544 t=42 action=0 bundle deps provides conflicts\n"
            "hostile v=5 t=6 action=0 deps provides conflicts\n"
            "kept v=33580544 t=42 action=1 disabled flags=1 deps base:103310848:0:0 provides "
            "alias:0:0:3 "
            "conflicts\n"
            "m1 v=103310848 t=42 action=0 in=bund:33580544 disabled user deps provides conflicts\n"
            "m2 v=103310848 t=42 action=0 in=bund:33580544 deps m1:0:0:0 provides conflicts\n"
            "other v=103310848 t=42 action=0 user deps provides conflicts kept:0:0:0\n"
            "plain v=7 t=8 action=0 deps provides conflicts [/flash/bin/plain]\n"
            "sched v=1 t=2 action=3 user deps provides conflicts\n",
            "loaded database");
    return r.finish();
  });
  EXPECT_EQ(rc, 0) << fileText(shared.file("report"));
  EXPECT_EQ(fileText(shared.file("stdout")), "");

  // Without a database directory: a warning and an empty database.
  o.directories.clear();
  // This body makes no /flash/var/pdb, so the first openDatabase finds nothing to read.
  rc = runInSandbox(o, [&] {
    SandboxReport r;
    sendStdoutTo("stdout");
    PackageDatabase db;
    openDatabase(db, false, "i386");
    r.check(db.packages.empty(), "empty database");
    PackageDatabase quiet;
    // The quiet flag silences the warning: the expected output holds it once, from the call
    // before.
    openDatabase(quiet, true, "i386");
    return r.finish();
  });
  EXPECT_EQ(rc, 0) << fileText(shared.file("report"));
  EXPECT_EQ(fileText(shared.file("stdout")), "WARNING: could not open repo\n");
}

// Gives an old entry a files list that points outside /flash in several ways, removes the loaded
// packages through one plan, and checks what is left on both sides.
TEST(PackageDatabaseOnDisk, RemovalStaysInsideFlash) {
  QV_REQUIRE_SANDBOX();
  TempDir shared;
  SandboxOptions o;
  o.flashSize = "16m";
  o.sharedDirectory = shared.path();
  int rc = runInSandbox(o, [&] {
    SandboxReport r;
    const std::string d = "/flash/var/pdb/";
    // What lies outside /flash, and the ways an old database might point there.
    makePath("/shared/outside/dir");
    for (const char* f : {"victim1", "victim2", "victim3", "dir/a", "dir/b"})
      put("/shared/outside/" + std::string(f), "keep");
    ::symlink("/shared/outside", "/flash/link");
    makePath("/flash/bin");
    makePath("/flash/etc");
    put("/flash/bin/tool", "t");
    put("/flash/etc/conf", "c");
    put("/flash/bootimage", "boot");
    makePath(d + "evil");
    put(d + "evil/version", "1 1\n");
    // One path per form: ".." in the middle, ".." at the start, a way through the link, a path
    // relative to /flash, a plain path, and then directories and an empty line, which must not
    // remove anything.
    put(d + "evil/files",
        "flash/../shared/outside/victim1\n../shared/outside/victim2\nflash/link/victim3\n./bin/"
        "tool\n"
        "flash/etc/conf\nflash\n\n/\n");
    ::symlink("/shared/outside/dir", (d + "sym").c_str());  // an entry directory that is a link
    makePath(d + "boot");
    put(d + "boot/version", "1 1\n");
    put(d + "boot/files", "");

    PackageDatabase db;
    openDatabase(db, true, "i386");
    r.check(db.find("evil") && db.find("sym") && db.find("boot"), "loaded");
    // The next line uses the result of find without a test. The failed check above already marks
    // the run as failed.
    if (!db.find("boot")) return r.finish();
    // Set by hand, because the text files of this entry carry no flags. With it, removing the
    // package also concerns /flash/bootimage.
    db.find("boot")->flags = kFlagBootImage;
    {
      FilePlan plan;
      // The names are copied first because replaceInstalled takes packages out of db.packages,
      // which must not happen while a loop runs over it.
      std::vector<std::string> names;
      for (const auto& p : db.packages) names.push_back(p->name);
      for (const std::string& n : names)
        r.check(replaceInstalled(db, plan, n), "replaceInstalled " + n);
      r.check(!replaceInstalled(db, plan, "evil"), "already gone");
      plan.commit();
    }
    for (const char* f : {"victim1", "victim2", "victim3", "dir/a", "dir/b"})
      r.check(exists("/shared/outside/" + std::string(f)), std::string("outside file kept: ") + f);
    // dir/a and dir/b could be reached only through sym, so removing that entry must neither
    // follow the link nor delete it.
    r.check(exists("/flash/link") && exists(d + "sym"), "links kept");
    r.check(!exists("/flash/bin/tool"), "relative form reaches /flash/bin/tool");
    r.check(!exists("/flash/etc/conf"), "absolute form reaches /flash/etc/conf");
    r.check(exists("/flash/bin") && exists("/flash/etc") && exists("/flash/var/pdb"),
            "directories stay");
    r.check(!exists(d + "evil") && !exists(d + "boot"), "entry directories removed");
    r.check(!exists("/flash/bootimage"), "the only link to the boot image removed");

    // A boot image with a second link stays.
    put("/flash/bootimage", "boot");
    ::link("/flash/bootimage", "/flash/bootimage.2");
    // This object was never in the database and its entry directory is gone; removePackage works
    // from the name and flags alone. What differs from the removal before is the link count, now
    // 2.
    InstalledPackage again("boot");
    again.flags = kFlagBootImage;
    {
      FilePlan plan;
      removePackage(again, plan);
      plan.commit();
    }
    r.check(exists("/flash/bootimage"), "boot image with two links kept");
    return r.finish();
  });
  EXPECT_EQ(rc, 0) << fileText(shared.file("report"));
}

// Removes the old version and writes the new one within one plan. The entry directory is used
// again, so what only the old version had must be deleted and not just overwritten.
TEST(PackageDatabaseOnDisk, ReplacedPackageKeepsItsEntryDirectory) {
  QV_REQUIRE_SANDBOX();
  TempDir shared;
  SandboxOptions o;
  o.flashSize = "16m";
  o.ramSize = "4m";
  o.sharedDirectory = shared.path();
  int rc = runInSandbox(o, [&] {
    SandboxReport r;
    const std::string d = "/flash/var/pdb/pkg/";
    makePath(d);
    put(d + "version", "1 1\n", 0600);
    put(d + "deps", "", 0600);
    // The new version has no provides, conflicts or bundle, so nothing would overwrite these three
    // files.
    put(d + "provides", "alias 0 0 1\n", 0600);
    put(d + "conflicts", "rival 0 0\n", 0600);
    put(d + "bundle", "old-bundle\n", 0600);
    put(d + "files", "flash/old-only\nflash/shared\n", 0600);
    put("/flash/old-only", "old");
    put("/flash/shared", "old");

    PackageDatabase db;
    openDatabase(db, true, "i386");
    InstalledPackage p("pkg");
    p.version = 2;
    p.buildTime = 2;
    {
      FilePlan plan;
      // The old version's removal goes into the plan before the new files are staged.
      // /flash/shared is on both sides, and after the commit it has to hold the new content.
      r.check(replaceInstalled(db, plan, "pkg"), "replaceInstalled");
      r.check(db.packages.empty(), "taken out of the database");
      r.check(checkEntryDirectory(p, plan, false), "entry directory usable");
      for (const char* f : {"/flash/shared", "/flash/new"}) {
        // The size is given in advance and matches the three bytes of "new" written next.
        StagedOutput out = plan.stageFile(f, 3, 0644);
        out.write("new");
        r.check(out.close(), std::string("staged ") + f);
        // writeEntry takes the files list from here, so it runs after this loop. The paths go in
        // as shared, new and are written sorted, as new, shared.
        p.files.insert(f);
      }
      r.check(writeEntry(p, plan, false), "writeEntry");
      plan.commit();
    }
    r.check(!exists("/flash/old-only"), "old file removed");
    r.equal(fileText("/flash/shared"), "new", "a path in both versions ends with the new file");
    r.equal(fileText("/flash/new"), "new", "new file");
    r.equal(fileText(d + "version"), "2 2\n", "new version");
    r.equal(fileText(d + "files"), "flash/new\nflash/shared\n", "new files list");
    r.check(!exists(d + "provides") && !exists(d + "conflicts") && !exists(d + "bundle"),
            "the old version's lists are gone");
    return r.finish();
  });
  EXPECT_EQ(rc, 0) << fileText(shared.file("report"));
}

TEST(PackageDatabaseOnDisk, WriteFailureIsReportedWithItsItem) {
  QV_REQUIRE_SANDBOX();
  TempDir shared;
  SandboxOptions o;
  o.flashSize = "16m";
  o.ramSize = "4m";
  o.sharedDirectory = shared.path();
  int rc = runInSandbox(o, [&] {
    SandboxReport r;
    makePath("/flash/var/pdb");
    // A regular file stands where the directory belongs, so creating pkg/version below it fails
    // with "Not a directory".
    put("/flash/var/pdb/pkg", "a file where the entry directory should be");
    sendStdoutTo("stdout");
    InstalledPackage p("pkg");
    // In the message 0x01006600 reads as 1.0.
    p.version = 0x01006600;
    PackageDatabase::instance().quiet = false;
    FilePlan plan;
    r.check(!checkEntryDirectory(p, plan, false), "a file cannot serve as the entry directory");
    // Called although the check before has failed, to bring out the message. Two calls fail, yet
    // one line is expected, and it names the item that could not be written.
    r.check(!writeEntry(p, plan, false), "writeEntry fails");
    std::fflush(stdout);
    return r.finish();
  });
  EXPECT_EQ(rc, 0) << fileText(shared.file("report"));
  EXPECT_EQ(
      fileText(shared.file("stdout")),
      "ERROR: installation of pkg-1.0 failed: could not create meta/version: Not a directory\n");
}

}  // namespace
}  // namespace qv::test
