// lpk list and lpk audit on a tree laid out as an installation leaves it:
// entries of text files, an entry that keeps its package file, a disabled
// package, the configuration store and a script beside the packages' files.
#include <gtest/gtest.h>

#include "test_support.h"

namespace qv {
namespace {

using test::runCommand;
using test::TempDir;
using test::writeText;

// Builds small packages and a hand-written installation tree that matches them, runs the lpk
// program on that tree and compares its exit status, standard output and standard error with fixed
// text. Each test constructs its own Tree, whose constructor does all the preparation, and then
// calls lpk() for each run. The audit test edits the tree in steps, so its later expectations rest
// on its earlier edits.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// The order of the members matters: dir comes first because the initializers of key and root use
// it.
struct Tree {
  TempDir dir;
  std::string key = test::testPrivateKey(dir);
  std::string root = dir.file("tree");
  std::string base, kept;

  Tree() {
    // The package files, built from trees of their own.
    runCommand("mkdir -p '" + dir.file("src-base/etc") + "' '" + dir.file("src-base/bin") + "' '" +
               dir.file("src-kept/etc") + "'");
    writeText(dir.file("src-base/etc/base.conf"), "base settings\n");
    writeText(dir.file("src-base/bin/base"), "#!/bin/sh\n");
    writeText(dir.file("src-kept/etc/kept.conf"), "kept!");
    // build() packs the source directory at once and signs with key, so the files above must
    // already be written.
    base = build("base", "src-base", "");
    kept = build("kept", "src-kept", "--keep-image");
    // The tree: what image-mode installs of base, kept and a disabled
    // routing-1.2 wrote, with a configuration store and a script.
    const std::string flash = root + "/flash";
    runCommand("mkdir -p '" + flash + "/var/pdb/base' '" + flash + "/var/pdb/kept' '" + flash +
               "/var/pdb/routing' '" + flash + "/etc' '" + flash + "/bin' '" + flash + "/x/routing/etc' '" + flash +
               "/rw/store' '" + flash + "/lost+found'");
    writeText(flash + "/var/pdb/base/version", "16803328 1000\n");
    writeText(flash + "/var/pdb/base/deps", "");
    writeText(flash + "/var/pdb/base/files", "flash/etc/base.conf\nflash/bin/base\n");
    // This entry gets no version, deps or files beside the image, so the list's row for kept (1.0,
    // 1 file, 5 bytes) has to come from the package file itself.
    runCommand("cp '" + kept + "' '" + flash + "/var/pdb/kept/image'");
    writeText(flash + "/var/pdb/routing/version", "16934400 1000\n");
    writeText(flash + "/var/pdb/routing/deps", "base 0 0\n");
    writeText(flash + "/var/pdb/routing/files", "flash/x/routing/etc/routing.conf\n");
    writeText(flash + "/var/pdb/routing/disabled", "user\n");
    writeText(flash + "/etc/base.conf", "base settings\n");
    writeText(flash + "/bin/base", "#!/bin/sh\n");
    writeText(flash + "/etc/kept.conf", "kept!");
    writeText(flash + "/x/routing/etc/routing.conf", "route 0/0\n");
    // No files list names this file, the script below or lost+found, yet the first audit expects 0
    // unowned: audit must leave them out of that count.
    writeText(flash + "/rw/store/site.conf", "site\n");
    writeText(flash + "/autorun.scr", "/system identity set name=x\n");
  }

  std::string build(const std::string& name, const std::string& source, const std::string& extra) {
    std::string out = dir.file(name + ".lpk");
    // EXPECT rather than ASSERT, whose bare return does not compile in a function that returns a
    // value. After a failed build the path is still returned and later checks fail too.
    EXPECT_EQ(runCommand("'" + test::lpkPath() + "' build --name " + name + " --version 1.0 --build-time 1000 --root '" +
                         dir.file(source) + "' --key '" + key + "' -o '" + out + "' " + extra + " >/dev/null 2>&1"),
              0);
    return out;
  }

  // Standard error passes through a file that each run overwrites. It lies in dir but outside
  // root, so audit does not meet it as an unowned file.
  Outcome lpk(const std::string& args) {
    Outcome r;
    r.status = runCommand("'" + test::lpkPath() + "' " + args + " 2>'" + dir.file("err") + "'", &r.out);
    auto bytes = test::readFile(dir.file("err"));
    r.err.assign(bytes.begin(), bytes.end());
    return r;
  }
};

TEST(LpkList, PackagesWithVersionStateAndSize) {
  Tree t;
  Outcome r = t.lpk("list --root '" + t.root + "'");
  EXPECT_EQ(r.status, 0) << r.err;
  // The sizes are sums over each package's files: base has 14 + 10 = 24 bytes, routing 10.
  EXPECT_EQ(r.out,
            "NAME              VERSION       STATE      FILES         BYTES\n"
            "base              1.0           enabled        2            24\n"
            "kept              1.0           enabled        1             5  keeps its package file\n"
            "routing           1.2           disabled       1            10\n");
}

TEST(LpkAudit, ChangedMissingAndUnownedFiles) {
  Tree t;
  const std::string args = "audit --root '" + t.root + "' '" + t.base + "'";
  Outcome clean = t.lpk(args);
  EXPECT_EQ(clean.status, 0) << clean.out << clean.err;
  // The 4 files are 2 of base, 1 of kept and 1 of routing, so a disabled package counts as well.
  EXPECT_EQ(clean.out, t.root + ": 3 packages, 4 files: 0 changed, 0 missing, 0 unowned\n");
  EXPECT_EQ(clean.err, "lpk: audit: warning: routing-1.2: no package file to compare sizes and contents with (give it "
                       "as an argument)\n");

  // One changed (same size, other bytes), one missing, one unowned.
  writeText(t.root + "/flash/etc/base.conf", "BASE settings\n");
  ASSERT_EQ(::unlink((t.root + "/flash/bin/base").c_str()), 0);
  writeText(t.root + "/flash/etc/stray.conf", "who?\n");
  Outcome found = t.lpk(args);
  EXPECT_EQ(found.status, 1);
  // "BASE settings" keeps the 14 bytes of the original, so only comparing contents with the given
  // package can find it. The status turns to 1 as soon as there is a finding.
  EXPECT_EQ(found.out,
            "changed  flash/etc/base.conf  (base-1.0: contents differ from the package's)\n"
            "missing  flash/bin/base  (base-1.0)\n"
            "unowned  flash/etc/stray.conf\n" +
                t.root + ": 3 packages, 4 files: 1 changed, 1 missing, 1 unowned\n");

  // A package that keeps its file is compared without being given; a
  // package file of another version is not compared.
  writeText(t.root + "/flash/etc/kept.conf", "new");
  std::string other = t.dir.file("base-2.lpk");
  // Run directly because build() fixes the version at 1.0.
  ASSERT_EQ(runCommand("'" + test::lpkPath() + "' build --name base --version 2.0 --root '" + t.dir.file("src-base") +
                       "' --key '" + t.key + "' -o '" + other + "' >/dev/null 2>&1"),
            0);
  Outcome kept = t.lpk("audit --root '" + t.root + "' '" + other + "'");
  EXPECT_EQ(kept.status, 1);
  EXPECT_NE(kept.out.find("changed  flash/etc/kept.conf  (kept-1.0: 3 bytes, the package's 5)\n"), std::string::npos)
      << kept.out;
  // base.conf still holds the changed text from above, so a line for it would mean that the 2.0
  // package had been used for the comparison.
  EXPECT_EQ(kept.out.find("changed  flash/etc/base.conf"), std::string::npos) << kept.out;
  EXPECT_NE(kept.err.find("lpk: audit: warning: base-1.0: " + other + " holds version 2.0: sizes and contents not "
                          "compared\n"),
            std::string::npos)
      << kept.err;
}

}  // namespace
}  // namespace qv
