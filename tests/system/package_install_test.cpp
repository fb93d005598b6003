// The package engine installing package files made by lpk, inside the
// sandbox: every package by an install job of its own, fed through a pipe,
// each reading the database the previous one left on disk, as in an
// installation. /flash and /ram are small tmpfs mounts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <random>

#include "base/byte_order.h"
#include "disk_sandbox.h"
#include "engine_sandbox.h"
#include "package_shelf.h"
#include "pkg/file_plan.h"
#include "pkg/package_database.h"
#include "pkg/package_header_parser.h"
#include "pkg/package_selection.h"
#include "pkgfile/package_file_reader.h"
#include "root_install.h"
#include "sandbox.h"

namespace qv::test {
namespace {

using Lines = std::vector<std::string>;

// The decimal form of 0x01006600, as it stands in version and deps files.
constexpr char kV10[] = "16803328";  // 1.0
// The decimal form of 0x02006600.
constexpr char kV20[] = "33580544";  // 2.0

// A symbolic link counts as existing by itself, whether or not its target does.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Gives 0 for a missing path. Equal numbers before and after an install show that a directory was
// kept and not made anew.
ino_t inodeOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_ino;
}

// Nothing an install leaves behind when it ends: the stream's copy, a copy
// moved outside /flash, staged temporary files.
void checkLeftovers(SandboxReport& r) {
  r.check(!exists("/flash/image"), "/flash/image is left");
  r.check(!exists("/image"), "a copy of the stream lies outside /flash");
  // The search is for "/tmp" anywhere in a listing, so a package built for these tests must not
  // contain a path whose name begins with tmp.
  for (const char* dir : {"/flash", "/ram"})
    r.check(treeListing(dir).find("/tmp") == std::string::npos,
            std::string("a staged file is left in ") + dir + ":\n" + treeListing(dir));
}

struct SandboxSizes {
  // The default sizes hold the packages of the ordinary tests; the test of a full disk passes
  // smaller ones.
  const char* flash = "16m";
  const char* ram = "8m";
};

// Runs body in the sandbox with /flash/var/pdb made as disk preparation
// makes it and the shelf's files readable at their host paths.
SandboxRun inSandbox(const PackageShelf& shelf, const std::function<void(SandboxReport&)>& body,
                     SandboxSizes sizes = {}) {
  SandboxOptions o;
  o.flashSize = sizes.flash;
  o.ramSize = sizes.ram;
  o.readOnlyBinds = {shelf.path()};
  return runWithOutput(o, [&] {
    SandboxReport r;
    makeDirectories("/flash/var/pdb");
    body(r);
    // Runs after the body, on the state its last job left, and reports into the same report. A
    // test built on this function therefore needs no leftover check of its own.
    checkLeftovers(r);
    return r.finish();
  });
}

// The codes expected in this file are 0 for installed or already there, 1 for refused or failed, 2
// for a bundle that fails its own check and 3 for a bundle without an installable member. In
// previous, true after a name means that the user had the package disabled.
void install(SandboxReport& r, const std::string& file, int expected = 0,
             const PreviousPackages& previous = {}) {
  r.equal(std::to_string(runInstallJob(file, previous)), std::to_string(expected),
          "result of installing " + file);
}

// The order in which the local sources would install the files.
std::vector<std::string> selectionOrder(const std::vector<std::string>& files) {
  // records owns the headers, while list holds plain pointers to them for selectAndOrder to
  // rearrange. The pointers are good as long as records lives.
  std::vector<std::unique_ptr<PackageFile>> records;
  std::vector<Package*> list;
  for (const std::string& file : files) {
    int fd = ::open(file.c_str(), O_RDONLY);
    PackageFileReader reader(fd, false);
    // The parts to accept are set before the first nextPart, and parsePackageHeader starts from
    // the part that call has moved to.
    acceptHeaderParts(reader);
    reader.nextPart();
    auto record = std::make_unique<PackageFile>();
    EXPECT_TRUE(parsePackageHeader(reader, *record)) << file;
    ::close(fd);
    // The path is what identifies a file again once the list has been reordered.
    record->path = file;
    list.push_back(record.get());
    records.push_back(std::move(record));
  }
  // An empty database, so the order follows from the files alone and not from anything installed.
  PackageDatabase output;
  selectAndOrder(output, list, true);
  std::vector<std::string> order;
  // The cast is valid because each pointer put into list came from a PackageFile.
  for (const Package* p : list) order.push_back(static_cast<const PackageFile*>(p)->path);
  return order;
}

// Offsets of the parts of a package file.
struct PartPlace {
  uint16_t type;
  size_t header;  // offset of the 6-byte part header
  // Length of the content alone, without the part header in front of it.
  uint32_t length;
};
std::vector<PartPlace> partsOf(const std::vector<uint8_t>& file) {
  std::vector<PartPlace> parts;
  // Stops when less than a whole part header is left, so the two loads stay inside the file.
  for (size_t at = kFileHeaderSize; at + kPartHeaderSize <= file.size();) {
    PartPlace p{loadLe16(&file[at]), at, loadLe32(&file[at + 2])};
    parts.push_back(p);
    // The next header follows the content directly: a part at offset 100 with a length of 10 is
    // followed by one at 116, after 6 bytes of header and 10 of content.
    at += kPartHeaderSize + p.length;
  }
  return parts;
}

// The files are handed over with the dependent packages first and have to come back with the
// dependencies first. The jobs then run in that order, each finding what it depends on in the
// database on disk.
TEST(EngineInstall, DependencyChainInSelectionOrder) {
  QV_REQUIRE_SANDBOX();
  PackageShelf shelf;
  const std::string base = shelf.build("base", "1.0", {{"bin/base", "base\n"}});
  const std::string lib = shelf.build("lib", "1.0", {{"lib/libx.so", "lib\n"}}, "--depends base");
  // The option is quoted because of the ">", which a shell would take for a redirection.
  const std::string app = shelf.build(
      "app", "1.0", {{"bin/app", "app\n"}, {"etc/app.conf", "x=1\n"}}, "'--depends=lib>=1.0'");
  const std::vector<std::string> order = selectionOrder({app, lib, base});
  // Ends the test on a wrong order, since the install results below mean nothing without the right
  // one.
  ASSERT_EQ(order, (std::vector<std::string>{base, lib, app}));
  SandboxRun run = inSandbox(shelf, [&](SandboxReport& r) {
    for (const std::string& file : order) install(r, file);
    r.equal(
        fileText("/flash/bin/base") + fileText("/flash/lib/libx.so") + fileText("/flash/bin/app"),
        "base\nlib\napp\n", "installed files");
    const std::string d = "/flash/var/pdb/";
    // The second number is the build time, 1000 for the packages of the shelf.
    r.equal(fileText(d + "app/version"), std::string(kV10) + " 1000\n", "app version");
    // ">=1.0" becomes the range "16803328 0", where 0 stands for no upper limit. A plain
    // "--depends base" is stored as "0 0".
    r.equal(fileText(d + "app/deps"), std::string("lib ") + kV10 + " 0\n", "app deps");
    r.equal(fileText(d + "app/files"), "flash/bin/app\nflash/etc/app.conf\n", "app files");
    r.equal(fileText(d + "lib/deps"), "base 0 0\n", "lib deps");
    r.equal(fileText(d + "base/deps"), "", "base deps");
    // A package that nobody forced and no bundle brought leaves none of these files; being enabled
    // is the state without a marker.
    r.check(
        !exists(d + "base/disabled") && !exists(d + "base/enabled") && !exists(d + "base/bundle"),
        "base has no markers");
  });
  EXPECT_EQ(run.status, 0) << run.err;
  // The report holds the failed checks from inside the sandbox, so an empty one means that none
  // failed.
  EXPECT_EQ(run.report, "");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(engineMessages(run.out),
            (Lines{"installed base-1.0", "installed lib-1.0", "installed app-1.0"}));
}

// Each version has one path of its own and one in common, which separates the three outcomes:
// removed, added, replaced. Installing the second version twice shows that a repeat changes
// nothing.
TEST(EngineInstall, UpgradeReplacesTheOlderVersion) {
  QV_REQUIRE_SANDBOX();
  PackageShelf shelf;
  const std::string v1 =
      shelf.build("base", "1.0", {{"bin/old", "old\n"}, {"etc/shared", "one\n"}});
  const std::string v2 =
      shelf.build("base", "2.0", {{"bin/new", "new\n"}, {"etc/shared", "two\n"}});
  SandboxRun run = inSandbox(shelf, [&](SandboxReport& r) {
    install(r, v1);
    // Taken between the two installs, to be compared after the second.
    const ino_t entry = inodeOf("/flash/var/pdb/base");
    install(r, v2);
    r.check(!exists("/flash/bin/old"), "the old version's file is removed");
    r.equal(fileText("/flash/bin/new"), "new\n", "new file");
    r.equal(fileText("/flash/etc/shared"), "two\n", "a path of both versions has the new content");
    r.check(inodeOf("/flash/var/pdb/base") == entry, "the entry directory is kept");
    r.equal(fileText("/flash/var/pdb/base/version"), std::string(kV20) + " 1000\n", "version");
    r.equal(fileText("/flash/var/pdb/base/files"), "flash/bin/new\nflash/etc/shared\n", "files");
    // The same version again is omitted: nothing changes.
    const std::string before = treeListing("/flash");
    // Still expects result 0: the same version again is only omitted with a warning, whereas an
    // older version gives 1.
    install(r, v2);
    r.equal(treeListing("/flash"), before, "/flash after installing the same version again");
  });
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.report, "");
  EXPECT_EQ(
      engineMessages(run.out),
      (Lines{"installed base-1.0", "installed base-2.0",
             "WARNING: omitting package base-2.0: it is already installed"}));
}

// Every case first installs base 2.0, so the refused package meets a database with something in
// it, and the listing of /flash must stay as it was.
TEST(EngineInstall, RefusedPackagesCommitNothing) {
  QV_REQUIRE_SANDBOX();
  PackageShelf shelf;
  const std::string base2 = shelf.build("base", "2.0", {{"bin/base", "2\n"}});
  const std::string base1 = shelf.build("base", "1.0", {{"bin/base", "1\n"}});
  // base is there in version 2.0 and satisfies the first dependency, so the message names lib
  // alone.
  const std::string app =
      shelf.build("app", "1.0", {{"bin/app", "app\n"}}, "--depends base --depends lib");
  // Lacks lib as well, but the expected message speaks of the architecture, so that check has to
  // come before the one for dependencies.
  const std::string other =
      shelf.build("other", "1.0", {{"bin/other", "o\n"}}, "--arch x86_64 --depends lib");
  struct Case {
    const char* what;
    std::string file;
    std::string message;
  } cases[] = {
      {"older version", base1,
       "WARNING: omitting package base-1.0: newer package base-2.0 is already installed"},
      {"missing dependency", app,
       "ERROR: can not install app-1.0: lib is not installed, but is required"},
      {"another architecture", other,
       "ERROR: can not install other-1.0: it is not made for i386, but for x86_64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SandboxRun run = inSandbox(shelf, [&](SandboxReport& r) {
      install(r, base2);
      // Taken once base is in place, so the comparison covers what the refused job did and nothing
      // else.
      const std::string before = treeListing("/flash");
      install(r, c.file, 1);
      r.equal(treeListing("/flash"), before, "/flash after the refused install");
    });
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.report, "");
    EXPECT_EQ(engineMessages(run.out), (Lines{"installed base-2.0", c.message}));
  }
}

// Only q, the package already installed, declares the conflict, yet it is the newcomer p that
// gives way. It is unpacked below /flash/x/p, where it is not in use.
TEST(EngineInstall, ConflictingPackageIsInstalledDisabled) {
  QV_REQUIRE_SANDBOX();
  PackageShelf shelf;
  const std::string q = shelf.build("q", "1.0", {{"bin/q", "q\n"}}, "--conflicts p");
  const std::string p = shelf.build("p", "1.0", {{"bin/p", "p\n"}, {"etc/p.conf", "c\n"}});
  SandboxRun run = inSandbox(shelf, [&](SandboxReport& r) {
    install(r, q);
    install(r, p);
    r.check(!exists("/flash/bin/p"), "nothing of p in use");
    r.equal(fileText("/flash/x/p/bin/p") + fileText("/flash/x/p/etc/p.conf"), "p\nc\n",
            "p below /x/p");
    // The list records where the files really are, with x/p in the path, so a later removal finds
    // them there.
    r.equal(fileText("/flash/var/pdb/p/files"), "flash/x/p/bin/p\nflash/x/p/etc/p.conf\n",
            "p files");
    // "auto" marks the engine's decision; "user" would mark a choice made by the user.
    r.equal(fileText("/flash/var/pdb/p/disabled"), "auto\n", "p disabled by the engine");
    r.check(!exists("/flash/var/pdb/q/disabled"), "q stays enabled");
  });
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.report, "");
  EXPECT_EQ(engineMessages(run.out), (Lines{"installed q-1.0", "installed (disabled) p-1.0"}));
  // The status line of a disabled package: two blanks before the parenthesis.
  EXPECT_NE(run.out.find("installing  (disabled) p-1.0 ["), std::string::npos);
}

TEST(EngineInstall, PreviousChoicesOfTheUser) {
  QV_REQUIRE_SANDBOX();
  PackageShelf shelf;
  const std::string off = shelf.build("off", "1.0", {{"bin/off", "off\n"}});
  const std::string on = shelf.build("on", "1.0", {{"bin/on", "on\n"}});
  // true means that the user had the package disabled, false that it was enabled. Both count as
  // the user's choice, so both lead to a marker holding "user".
  const PreviousPackages previous{{"off", true}, {"on", false}};
  SandboxRun run = inSandbox(shelf, [&](SandboxReport& r) {
    // Passed with each install, because every package has a job of its own.
    install(r, off, 0, previous);
    install(r, on, 0, previous);
    const std::string d = "/flash/var/pdb/";
    r.equal(fileText("/flash/x/off/bin/off"), "off\n", "the user's disabled package below /x/");
    r.equal(fileText(d + "off/disabled"), "user\n", "disabled by the user");
    r.check(!exists(d + "off/enabled"), "no enabled marker for a disabled package");
    r.equal(fileText("/flash/bin/on"), "on\n", "the user's enabled package in use");
    r.equal(fileText(d + "on/enabled"), "user\n", "enabled by the user");
    r.check(!exists(d + "on/disabled"), "no disabled marker for an enabled package");
  });
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.report, "");
  EXPECT_EQ(engineMessages(run.out), (Lines{"installed (disabled) off-1.0", "installed on-1.0"}));
}

// Each case installs base and then a file that fails late, when parts of it may already be staged.
// The listing of /flash before and after shows whether any of that was committed.
TEST(EngineInstall, FailuresCommitNothing) {
  QV_REQUIRE_SANDBOX();
  PackageShelf shelf;
  const std::string base = shelf.build("base", "1.0", {{"bin/base", "base\n"}});
  // 4 MiB, more than the 3 MiB of /flash in the case of the full disk.
  std::string payload(4 << 20, '\0');
  // Random bytes hardly compress, so the package stays about as large as its content. The fixed
  // seed gives the same bytes in each run.
  std::mt19937 random(7);
  for (char& c : payload) c = static_cast<char>(random());
  // The small file comes first and can be staged before the large one runs out of room, so the
  // test also shows that it does not stay behind.
  const std::string big = shelf.build(
      "big", "1.0", {{"bin/small", "small\n"}, {"share/big.bin", payload}}, "--depends base");
  const std::string upgrade =
      shelf.build("base", "2.0", {{"bin/base", "base two, a longer file\n"}});
  // Its files fit in /ram, but the copy of the stream does not fit in /flash.
  const std::string keeper = shelf.build(
      "keeper", "1.0", {{"share/big.bin", payload.substr(0, 1536 << 10)}}, "--keep-image");

  std::vector<uint8_t> bytes = readFile(upgrade);
  std::vector<PartPlace> parts = partsOf(bytes);
  // The unsigned file is made by cutting at the last part's header, which takes away the signature
  // alone only if that is the last part.
  ASSERT_EQ(parts.back().type, kPartSignature);
  std::vector<uint8_t> flipped = bytes;
  // One bit changes in the middle of the content. The lengths and part headers stay intact, so the
  // file can still be walked from part to part and the damage lies in the data.
  for (const PartPlace& p : parts)
    if (p.type == kPartFiles) flipped[p.header + kPartHeaderSize + p.length / 2] ^= 0x10;
  std::vector<uint8_t> unsigned_(bytes.begin(),
                                 bytes.begin() + static_cast<ptrdiff_t>(parts.back().header));
  // The length in the file header, at offset 4, is set to what is left after the cut. The file is
  // then complete by its own account and lacks nothing but the signature.
  storeLe32(&unsigned_[4], static_cast<uint32_t>(unsigned_.size() - kFileHeaderSize));

  struct Case {
    const char* what;
    std::string file;
    // Left empty in the two cases of a broken file, which have nothing to do with room and take
    // the defaults.
    SandboxSizes sizes;
    std::string message;
    // The copy of the stream is found short only once the package is staged.
    std::string notice = "";
  } cases[] = {
      {"a flipped byte in the files",
       shelf.put("flipped.lpk", flipped),
       {},
       "ERROR: installation of base-2.0 failed: broken package"},
      {"no signature part",
       shelf.put("unsigned.lpk", unsigned_),
       {},
       "ERROR: installation of base-2.0 failed: broken package"},
      {"a full disk",
       big,
       {"3m", "1m"},
       "ERROR: installation of big-1.0 failed: disk is too small"},
      {"no room for the kept image",
       keeper,
       {"1m", "8m"},
       "ERROR: installation of keeper-1.0 failed: disk is too small",
       "installed keeper-1.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SandboxRun run = inSandbox(
        shelf,
        [&](SandboxReport& r) {
          // The prior install has to succeed in the small sandboxes too, so base is kept tiny.
          install(r, base);
          const std::string before = treeListing("/flash");
          install(r, c.file, 1);
          r.equal(treeListing("/flash"), before, "/flash after the failed install");
        },
        c.sizes);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.report, "");
    Lines messages{"installed base-1.0", c.message};
    // The notice goes between the two fixed messages. For keeper this gives "installed base-1.0",
    // "installed keeper-1.0" and then the error, as the failure comes after the success was
    // announced.
    if (!c.notice.empty()) messages.insert(messages.begin() + 1, c.notice);
    EXPECT_EQ(engineMessages(run.out), messages);
  }
}

// Installs a bundle of three by a single job and looks at the optional member, whose state depends
// on what the user had before. m2 needs m1, which comes from the same bundle.
TEST(BundleInstall, MembersInstalledWithTheBundle) {
  QV_REQUIRE_SANDBOX();
  PackageShelf shelf;
  const std::string opt = shelf.build("opt", "1.0", {{"bin/opt", "opt\n"}});
  const std::string m1 = shelf.build("m1", "1.0", {{"bin/m1", "m1\n"}});
  const std::string m2 = shelf.build("m2", "1.0", {{"bin/m2", "m2\n"}}, "--depends m1");
  const std::string bundle = shelf.bundle("quorvant-base", "1.0", {opt, m1, m2}, "--optional opt");
  struct Case {
    const char* what;
    PreviousPackages previous;
    // Whether opt is expected in use; it selects the checks further down.
    bool optEnabled;
  } cases[] = {
      {"an optional member the user never had is installed disabled", {}, false},
      {"an optional member the user had enabled is enabled", {{"opt", false}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SandboxRun run = inSandbox(shelf, [&](SandboxReport& r) {
      install(r, bundle, 0, c.previous);
      const std::string d = "/flash/var/pdb/";
      r.equal(fileText("/flash/bin/m1") + fileText("/flash/bin/m2"), "m1\nm2\n", "member files");
      for (const char* member : {"m1", "m2", "opt"})
        r.equal(fileText(d + member + "/bundle"), "quorvant-base\n",
                std::string(member) + " bundle file");
      r.equal(fileText(d + "m2/deps"), "m1 0 0\n", "member deps");
      // Compared with check and not equal, which keeps the binary content of a package file out of
      // the report.
      r.check(fileText(d + "quorvant-base/image") == fileText(bundle), "the bundle keeps its file");
      r.check(!exists(d + "quorvant-base/files"), "a bundle entry has no files list");
      // When enabled, opt has a marker holding "user", because the earlier choice is carried over.
      // Otherwise the engine has decided, and the marker holds "auto".
      if (c.optEnabled) {
        r.equal(fileText("/flash/bin/opt"), "opt\n", "optional member in use");
        r.equal(fileText(d + "opt/enabled"), "user\n", "optional member enabled by the user");
      } else {
        r.equal(fileText("/flash/x/opt/bin/opt"), "opt\n", "optional member below /x/");
        r.equal(fileText(d + "opt/disabled"), "auto\n", "optional member disabled");
      }
    });
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.report, "");
    // The whole bundle gives one message; its members have none of their own.
    EXPECT_EQ(engineMessages(run.out), (Lines{"installed quorvant-base-1.0"}));
    // Members are shown under their bundle's exact reference.
    EXPECT_NE(run.out.find("installing quorvant-base-1.0 ["), std::string::npos);
    EXPECT_EQ(run.out.find("installing m1"), std::string::npos);
  }
}

// The second version of the bundle has a newer m1 and no m2. One job therefore has to replace a
// member, drop a file that only the old one had, and uninstall the member that is gone.
TEST(BundleInstall, NewerBundleUninstallsMembersItNoLongerHas) {
  QV_REQUIRE_SANDBOX();
  PackageShelf shelf;
  const std::string old1 = shelf.build("m1", "1.0", {{"bin/m1", "one\n"}, {"etc/m1.old", "x\n"}});
  const std::string old2 = shelf.build("m2", "1.0", {{"bin/m2", "m2\n"}});
  const std::string new1 = shelf.build("m1", "2.0", {{"bin/m1", "two\n"}});
  const std::string v1 = shelf.bundle("quorvant-base", "1.0", {old1, old2});
  const std::string v2 = shelf.bundle("quorvant-base", "2.0", {new1});
  SandboxRun run = inSandbox(shelf, [&](SandboxReport& r) {
    install(r, v1);
    // Without this check the later one for the absence of m2 would also pass if it had never been
    // installed.
    r.check(exists("/flash/bin/m2") && exists("/flash/var/pdb/m2"),
            "m2 installed by the first version");
    install(r, v2);
    r.check(!exists("/flash/bin/m2") && !exists("/flash/var/pdb/m2"),
            "m2 uninstalled with its entry");
    r.check(!exists("/flash/etc/m1.old"), "a file only the old m1 had is removed");
    r.equal(fileText("/flash/bin/m1"), "two\n", "m1 replaced");
    r.equal(fileText("/flash/var/pdb/m1/version"), std::string(kV20) + " 1000\n", "m1 version");
    // The stored file must be the new bundle's, since the members are read from it when the
    // database is loaded.
    r.check(fileText("/flash/var/pdb/quorvant-base/image") == fileText(v2), "the bundle's new file");
  });
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.report, "");
  EXPECT_EQ(engineMessages(run.out),
            (Lines{"installed quorvant-base-1.0", "installed quorvant-base-2.0"}));
}

// q is installed first in every case. It conflicts with the name quorvant-base only, so the
// bundles called extras fail for their own reasons.
TEST(BundleInstall, RejectedEmptyOrDamagedFilesCommitNothing) {
  QV_REQUIRE_SANDBOX();
  PackageShelf shelf;
  const std::string q = shelf.build("q", "1.0", {{"bin/q", "q\n"}}, "--conflicts quorvant-base");
  const std::string m1 = shelf.build("m1", "1.0", {{"bin/m1", "m1\n"}});
  // Nothing provides ghost, so this member can not be installed.
  const std::string needy = shelf.build("needy", "1.0", {{"bin/needy", "n\n"}}, "--depends ghost");
  // A name that would lead out of the database directory.
  auto misnamed = [&](const std::string& file, size_t header) {
    std::vector<uint8_t> bytes = readFile(file);
    std::vector<PartPlace> headers;
    // A bundle's own header has another part type, so index 0 is the first member's header and
    // index 1 the second's. In a plain package index 0 is the package itself.
    for (const PartPlace& p : partsOf(bytes))
      if (p.type == kPartHeader) headers.push_back(p);
    // The name is the first field of the header record, directly after the part header.
    uint8_t* name = &bytes[headers.at(header).header + kPartHeaderSize];
    // Zeros over the whole field leave exactly ".." as the name, with no rest of the old one
    // behind it.
    std::fill(name, name + kMaxNameLength, 0);
    name[0] = name[1] = '.';
    // The index goes into the file name, so the two files made this way do not overwrite each
    // other before the cases run.
    return shelf.put("misnamed" + std::to_string(header) + ".lpk", bytes);
  };
  const std::string m2 = shelf.build("m2", "1.0", {{"bin/m2", "m2\n"}});
  // A member's header part too short for its record.
  auto cut = [&](const std::string& file) {
    std::vector<uint8_t> bytes = readFile(file);
    std::vector<PartPlace> headers;
    for (const PartPlace& p : partsOf(bytes))
      if (p.type == kPartHeader) headers.push_back(p);
    // The length follows the two bytes of the type. With 10 in it the record ends early, and what
    // comes after those 10 bytes is no longer the start of a part.
    storeLe32(&bytes[headers.at(1).header + 2], 10);
    return shelf.put("cut.lpk", bytes);
  };
  struct Case {
    const char* what;
    std::string bundle;
    // Tells the outcomes apart where the messages do not: a bundle without an installable member
    // gives 3 and prints nothing.
    int result;
    // An unreadable member header is reported under the bundle's name, which is known by then. For
    // a plain package with an unreadable header no line is expected.
    Lines messages;
  } cases[] = {
      {"its own check finds a conflict",
       shelf.bundle("quorvant-base", "1.0", {m1}),
       2,
       {"installed q-1.0", "ERROR: can not install quorvant-base-1.0: it conflicts with q-1.0"}},
      {"no member could be installed",
       shelf.bundle("extras", "1.0", {needy}),
       3,
       {"installed q-1.0"}},
      {"a member's header is unreadable",
       misnamed(shelf.bundle("extras", "1.0", {m1, m2}), 1),
       1,
       {"installed q-1.0", "ERROR: installation of extras-1.0 failed: broken package"}},
      {"a member's header is cut short",
       cut(shelf.bundle("extras", "1.0", {m1, m2})),
       1,
       {"installed q-1.0", "ERROR: installation of extras-1.0 failed: broken package"}},
      {"a package's header is unreadable", misnamed(m2, 0), 1, {"installed q-1.0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SandboxRun run = inSandbox(shelf, [&](SandboxReport& r) {
      install(r, q);
      const std::string before = treeListing("/flash");
      install(r, c.bundle, c.result);
      // In the two damaged bundles m1 comes first and is intact. It must not be left installed
      // when m2 turns out to be unreadable.
      r.equal(treeListing("/flash"), before, "/flash after the bundle");
    });
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.report, "");
    EXPECT_EQ(engineMessages(run.out), c.messages);
  }
}

// Both halves show one install changing packages that it does not contain: first an uninstall
// because a dependency lost its provider, then a disabling that passes from one package to the
// next.
TEST(PendingActions, CascadesAfterAnInstall) {
  QV_REQUIRE_SANDBOX();
  PackageShelf shelf;
  // The only provider of a dependency is replaced by a version that no
  // longer provides it: the package that needed it is uninstalled.
  const std::string svc1 = shelf.build("svcpkg", "1.0", {{"bin/svc", "1\n"}}, "--provides service");
  // The dependency is on the provided name and not on svcpkg, so having svcpkg 2.0 installed does
  // not satisfy it.
  const std::string user = shelf.build("app", "1.0", {{"bin/app", "app\n"}}, "--depends service");
  const std::string svc2 = shelf.build("svcpkg", "2.0", {{"bin/svc", "2\n"}});
  SandboxRun run = inSandbox(shelf, [&](SandboxReport& r) {
    install(r, svc1);
    install(r, user);
    // The upgrade is what breaks app, and app has to be gone when this same job ends.
    install(r, svc2);
    r.check(!exists("/flash/var/pdb/app") && !exists("/flash/bin/app"), "app uninstalled");
    r.equal(fileText("/flash/bin/svc"), "2\n", "the new provider");
  });
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.report, "");
  // No message is expected for the removal of app.
  EXPECT_EQ(engineMessages(run.out),
            (Lines{"installed svcpkg-1.0", "installed app-1.0", "installed svcpkg-2.0"}));

  // A new package disables what it conflicts with, and so the package that
  // needs it.
  const std::string a = shelf.build("a", "1.0", {{"bin/a", "a\n"}});
  const std::string b = shelf.build("b", "1.0", {{"bin/b", "b\n"}}, "--depends a");
  const std::string c = shelf.build("c", "1.0", {{"bin/c", "c\n"}}, "--conflicts a");
  // A new sandbox with an empty database; nothing of the packages above is in it.
  run = inSandbox(shelf, [&](SandboxReport& r) {
    install(r, a);
    install(r, b);
    install(r, c);
    const std::string d = "/flash/var/pdb/";
    // c is the newcomer and still wins here, because the conflict is its own declaration. In the
    // test with q and p the installed package declared it, and the newcomer was disabled.
    r.equal(fileText(d + "a/disabled"), "auto\n", "a disabled by the conflict");
    // b has no conflict itself. It follows a, which it needs, and so "auto" stands in its marker
    // too.
    r.equal(fileText(d + "b/disabled"), "auto\n", "b disabled, its provider is");
    r.check(!exists(d + "c/disabled"), "c enabled");
  });
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.report, "");
  EXPECT_EQ(engineMessages(run.out),
            (Lines{"installed a-1.0", "installed b-1.0", "installed c-1.0"}));
}

// a and b are scheduled for disabling when c arrives. If c is in use the schedules are carried
// out; if c is disabled as well they are dropped, and a and b stay enabled.
TEST(PendingActions, DisablingEverythingIsWithdrawn) {
  QV_REQUIRE_SANDBOX();
  PackageShelf shelf;
  const std::string a = shelf.build("a", "1.0", {{"bin/a", "a\n"}});
  const std::string b = shelf.build("b", "1.0", {{"bin/b", "b\n"}});
  const std::string c = shelf.build("c", "1.0", {{"bin/c", "c\n"}});
  struct Case {
    const char* what;
    PreviousPackages previous;
    // The contents of the disabled files in the form "name:content", joined by blanks. A package
    // without the file shows nothing after its colon.
    std::string markers;
  } cases[] = {
      // c itself is disabled by the user: nothing would stay in use.
      {"everything disabled", {{"c", true}}, "a: b: c:user\n"},
      {"c stays in use", {}, "a:user\n b:user\n c:"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    SandboxRun run = inSandbox(shelf, [&](SandboxReport& r) {
      install(r, a);
      install(r, b);
      // Written once a and b are installed, so that the job for c is the one to find the
      // schedules.
      for (const char* name : {"a", "b"}) {
        makeDirectories(std::string("/ram/pdb/") + name);
        writeText(std::string("/ram/pdb/") + name + "/schedule", "disable\n");
      }
      install(r, c, 0, k.previous);
      std::string markers;
      for (const char* name : {"a", "b", "c"})
        markers += std::string(markers.empty() ? "" : " ") + name + ":" +
                   fileText(std::string("/flash/var/pdb/") + name + "/disabled");
      r.equal(markers, k.markers, "disabled markers");
    });
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.report, "");
  }
}

// Three packages cover the combinations of boot image and kept file. The kernel is installed
// twice, with and without the variable, since the flag alone does not make a package the boot
// image.
TEST(ImageMode, KeptImagesAndTheBootImage) {
  QV_REQUIRE_SANDBOX();
  PackageShelf shelf;
  const std::string keeper = shelf.build("keeper", "1.0", {{"bin/k", "k\n"}}, "--keep-image");
  const std::string kernel =
      shelf.build("kernel", "1.0", {{"boot/vmlinuz", "kernel\n"}}, "--flags 1 --keep-image");
  const std::string loader =
      shelf.build("loader", "1.0", {{"boot/loader", "loader\n"}}, "--flags 1");
  struct Case {
    const char* what;
    std::string file;
    // Whether the environment variable bootimage is set for the job.
    bool bootImageSet;
    // Called inside the sandbox after the install, so it sees the /flash that the job left.
    std::function<void(SandboxReport&)> check;
  } cases[] = {
      {"a package that keeps its file", keeper, false,
       [&](SandboxReport& r) {
         r.check(fileText("/flash/var/pdb/keeper/image") == fileText(keeper),
                 "stored image is the file");
         r.equal(treeListing("/flash/var/pdb/keeper").substr(0, 7), "/image ",
                 "the entry holds only the image");
         r.equal(fileText("/flash/bin/k"), "k\n", "files installed");
       }},
      {"a boot image that keeps its file", kernel, true,
       [&](SandboxReport& r) {
         r.check(fileText("/flash/bootimage") == fileText(kernel), "/flash/bootimage is the file");
         // readlink adds no end mark. The zeroed buffer, of which the last byte is held back, ends
         // the text.
         char link[64] = {};
         ::readlink("/flash/var/pdb/kernel/image", link, sizeof link - 1);
         // The file is on disk once, as the boot image, and the entry points to it instead of
         // holding a second copy.
         r.equal(link, "/flash/bootimage", "the stored image links to the boot image");
         r.check(!exists("/flash/boot/vmlinuz"), "the files of a boot image are not unpacked");
         // The existence check is needed, because the text of a missing file is empty too.
         r.check(exists("/flash/UPGRADED") && fileText("/flash/UPGRADED").empty(),
                 "empty /flash/UPGRADED");
       }},
      {"a boot image that keeps nothing else", loader, true,
       [&](SandboxReport& r) {
         r.check(fileText("/flash/bootimage") == fileText(loader), "/flash/bootimage is the file");
         r.check(!exists("/flash/var/pdb/loader/image"), "no stored image");
         r.equal(fileText("/flash/var/pdb/loader/files"), "", "nothing unpacked");
       }},
      {"a boot-image package without the variable", kernel, false,
       [&](SandboxReport& r) {
         r.check(!exists("/flash/bootimage"), "no boot image");
         r.equal(fileText("/flash/boot/vmlinuz"), "kernel\n", "files unpacked");
         r.check(fileText("/flash/var/pdb/kernel/image") == fileText(kernel), "stored image");
         r.check(exists("/flash/UPGRADED"), "/flash/UPGRADED");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SandboxRun run = inSandbox(shelf, [&](SandboxReport& r) {
      // Set inside the body, so it lasts for this sandbox only. The last case needs it unset
      // although the two before it set it.
      if (c.bootImageSet) ::setenv("bootimage", "1", 1);
      install(r, c.file);
      c.check(r);
    });
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.report, "");
    EXPECT_EQ(run.err, "");
    // The cases install different packages, so the number of messages is compared and not their
    // text.
    EXPECT_EQ(engineMessages(run.out).size(), 1u) << run.out;
  }
}

// Packages of the second kind put their files into /flash but leave no trace in the database,
// neither by adding an entry nor by touching one of the same name.
TEST(ImageMode, FilesOfTheSecondKindHaveNoEntry) {
  QV_REQUIRE_SANDBOX();
  PackageShelf shelf;
  const std::string keeper = shelf.build("keeper", "1.0", {{"bin/k", "k\n"}}, "--keep-image");
  const std::string extra = shelf.build("extra", "1.0", {{"bin/extra", "x\n"}}, "--second-kind");
  // Of the second kind and named like a package that keeps its file.
  const std::string namesake =
      shelf.build("keeper", "2.0", {{"bin/k2", "k2\n"}}, "--second-kind --keep-image");
  SandboxRun run = inSandbox(shelf, [&](SandboxReport& r) {
    install(r, keeper);
    install(r, extra);
    r.equal(fileText("/flash/bin/extra"), "x\n", "second-kind files");
    r.check(!exists("/flash/var/pdb/extra"), "no entry for the second kind");
    // By name and version this would be an upgrade of keeper, which removes the old files. The
    // checks below expect both sets of files and the old stored image.
    install(r, namesake);
    r.equal(fileText("/flash/bin/k2"), "k2\n", "namesake files");
    r.check(fileText("/flash/var/pdb/keeper/image") == fileText(keeper), "the stored image stays");
    r.equal(fileText("/flash/bin/k"), "k\n", "the installed package's files stay");
  });
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.report, "");
  EXPECT_EQ(engineMessages(run.out),
            (Lines{"installed keeper-1.0", "installed extra-1.0", "installed keeper-2.0"}));
}

// Installs below / instead of /flash, once quietly and once with messages, and still records the
// packages in the database under /flash.
TEST(DirectMode, IntoTheRunningSystemWithoutChecks) {
  QV_REQUIRE_SANDBOX();
  PackageShelf shelf;
  // Another architecture and a missing dependency: direct mode checks nothing.
  const std::string quiet = shelf.build("drivers", "1.0", {{"lib/modules/net.ko", "ko\n"}},
                                        "--arch x86_64 --depends ghost");
  const std::string loud = shelf.build("tools", "1.0", {{"sbin/tool", "t\n"}});
  SandboxRun run = inSandbox(shelf, [&](SandboxReport& r) {
    // The third argument, false, makes the files go below /; the last one turns the messages off.
    r.equal(std::to_string(runInstallJob(quiet, {}, false, true)), "0", "quiet direct install");
    r.equal(fileText("/lib/modules/net.ko"), "ko\n", "installed below /");
    // The leading "./" sets these paths apart from the "flash/..." paths of an ordinary install.
    r.equal(fileText("/flash/var/pdb/drivers/files"), "./lib/modules/net.ko\n",
            "files recorded relative");
    r.equal(std::to_string(runInstallJob(loud, {}, false, false)), "0", "direct install");
    r.equal(fileText("/sbin/tool"), "t\n", "installed below /");
    r.check(!exists("/flash/lib") && !exists("/flash/sbin"), "nothing installed below /flash");
  });
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.report, "");
  // The quiet install printed nothing at all.
  EXPECT_EQ(engineMessages(run.out), (Lines{"installed tools-1.0"}));
  // Searches the whole output and not just the extracted messages, so a status line of the quiet
  // install would be noticed too.
  EXPECT_EQ(run.out.find("drivers"), std::string::npos);
}

// lpk install, run inside the sandbox on a tree made there.
TEST(LpkInstall, IntoADirectoryTree) {
  QV_REQUIRE_SANDBOX();
  PackageShelf shelf;
  const std::string base = shelf.build("base", "1.0", {{"bin/base", "base\n"}});
  const std::string app =
      shelf.build("app", "1.0", {{"bin/app", "app\n"}}, "--depends base --keep-image");
  const std::string drivers = shelf.build("drivers", "1.0", {{"lib/net.ko", "ko\n"}});
  // Made for mips, so the engine refuses it. The file after it has to be installed all the same,
  // while the exit status is still 1.
  const std::string alien = shelf.build("alien", "1.0", {{"bin/alien", "a\n"}}, "--arch mips");
  struct Case {
    const char* what;
    std::vector<std::string> arguments;
    // If false, the child gives up root before it starts lpk.
    bool asRoot;
    int status;
    std::string err;
    std::function<void(SandboxReport&)> check;
  } cases[] = {
      {"packages into the tree",
       {"--root", "/tree", base, app},
       true,
       0,
       "",
       [&](SandboxReport& r) {
         r.equal(fileText("/tree/flash/bin/base") + fileText("/tree/flash/bin/app"), "base\napp\n",
                 "files");
         r.equal(fileText("/tree/flash/var/pdb/base/deps"), "", "base entry");
         r.check(fileText("/tree/flash/var/pdb/app/image") == fileText(app), "app's stored image");
         r.check(!exists("/flash/bin") && !exists("/flash/var/pdb/base"),
                 "the sandbox's own /flash untouched");
       }},
      {"direct into the tree",
       {"--root", "/tree", "--direct", drivers},
       true,
       0,
       "",
       [&](SandboxReport& r) {
         r.equal(fileText("/tree/lib/net.ko"), "ko\n", "installed below the tree");
       }},
      {"a package that is not installed",
       {"--root", "/tree", alien, base},
       true,
       1,
       "lpk: install: " + alien + " was not installed\n",
       [&](SandboxReport& r) {
         r.check(!exists("/tree/flash/bin/alien"), "alien not installed");
         r.equal(fileText("/tree/flash/bin/base"), "base\n", "the next file is installed");
       }},
      {"a tree without ram/",
       {"--root", "/flash", base},
       true,
       1,
       "lpk: install: /flash must hold the directories flash/ and ram/\n",
       [](SandboxReport&) {}},
      {"the machine's own root",
       {"--root", "/", base},
       true,
       1,
       "lpk: install: /flash is this machine's own /flash\n",
       [](SandboxReport& r) { r.check(!exists("/flash/var/pdb/base"), "nothing installed"); }},
      {"not root",
       {"--root", "/tree", base},
       false,
       1,
       "lpk: install: needs root: it enters a mount namespace and changes its root directory\n",
       [](SandboxReport& r) { r.check(!exists("/tree/flash/bin"), "nothing installed"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SandboxOptions o;
    // lpk is started as a program inside the sandbox, so besides the packages it needs its own
    // file and the directories with the shared libraries there.
    o.readOnlyBinds = {shelf.path(), "/usr", "/lib", "/lib64", lpkPath()};
    SandboxRun run = runWithOutput(o, [&] {
      SandboxReport r;
      // Gives /tree the two directories that lpk asks for. The sandbox's /flash has neither flash/
      // nor ram/ in it, which the fourth case uses.
      for (const char* dir : {"/tree/flash/var/pdb", "/tree/ram"}) makeDirectories(dir);
      std::vector<const char*> argv = {"lpk", "install"};
      // The pointers refer to the strings of the case, which outlive the child's start; argv
      // copies no text.
      for (const std::string& a : c.arguments) argv.push_back(a.c_str());
      // execv finds the end of the arguments by this null pointer.
      argv.push_back(nullptr);
      // Empties the open output streams before the fork, so that the child holds no copy of
      // unwritten text.
      std::fflush(nullptr);
      pid_t child = ::fork();
      if (child == 0) {
        // The group changes first, because after setuid the process no longer has the right to do
        // it. Statuses 126 and 127 mark a failed preparation and a failed start, and no case
        // expects either.
        if (!c.asRoot && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(126);
        ::execv(lpkPath().c_str(), const_cast<char* const*>(argv.data()));
        ::_exit(127);
      }
      int status = 0;
      ::waitpid(child, &status, 0);
      // A child ended by a signal has no exit status and counts as -1, which matches no case.
      r.equal(std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1),
              std::to_string(c.status), "exit status");
      c.check(r);
      r.check(!exists("/tree/flash/image") && !exists("/tree/image"), "no copy of a stream left");
      return r.finish();
    });
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.report, "");
    EXPECT_EQ(run.err, c.err);
  }
}

// The installed system's post-installation step in a tree, as make-media
// runs it: its programs run with the tree's flash/ as their root, standard
// input and output on /dev/null.
TEST(TreeInstall, PostInstallationStep) {
  QV_REQUIRE_SANDBOX();
  PackageShelf shelf;
  // The content of a small helper program, packed under the names of the real tools. When run, it
  // logs its arguments, its descriptors and its directory.
  const std::string probe = fileText(QV_CHILD_PROBE);
  const std::string loader = shelf.build("sys", "1.0", {{"bin/brev", probe}}, "", {"bin/brev"});
  // Holds both programs and the script. The expected log then names bash with the script and not
  // the boot-loader tool.
  const std::string script = shelf.build(
      "sys", "1.0", {{"bin/bash", probe}, {"bin/brev", probe}, {"etc/rc.d/rc.postinstall", "#\n"}},
      "", {"bin/bash", "bin/brev"});
  struct Case {
    const char* what;
    std::string package;
    std::string argv;
  } cases[] = {
      {"the boot-loader tool", loader, "probe argv /bin/brev|brev\n"},
      {"the post-installation script", script,
       "probe argv /bin/bash|-c|/etc/rc.d/rc.postinstall\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SandboxOptions o;
    o.readOnlyBinds = {shelf.path()};
    SandboxRun run = runWithOutput(o, [&] {
      SandboxReport r;
      for (const char* dir : {"/tree/flash/var/pdb", "/tree/ram"}) makeDirectories(dir);
      r.equal(std::to_string(installIntoRoot("/tree", c.package, false)), "0", "install");
      // Comes after the install, because the programs it runs are the ones the package put into
      // the tree.
      r.check(runPostInstallInRoot("/tree"), "post-installation step");
      // The log lies in flash/ because that directory was the program's root. "char 1:3" is
      // /dev/null on Linux, expected for descriptors 0 to 2, and a closed descriptor 3 shows that
      // none of the caller's was passed on there.
      r.equal(fileText("/tree/flash/probe.log"),
              c.argv +
                  "probe fd0 char 1:3\nprobe fd1 char 1:3\nprobe fd2 char 1:3\nprobe fd3 closed\n"
                  "probe cwd /\n",
              "how the program ran");
      r.check(exists("/tree/flash/SHOW_LICENSE"), "the licence marker");
      // /dev/null has to be reachable for the programs, hence a device directory for the time of
      // the step; it must not stay in the finished tree.
      r.check(!exists("/tree/dev"), "the device directory made for the step is gone");
      return r.finish();
    });
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.report, "");
    EXPECT_EQ(run.err, "");
  }
}

}  // namespace
}  // namespace qv::test
