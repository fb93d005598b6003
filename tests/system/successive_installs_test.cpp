// Install jobs one after another, inside the sandbox, as an installation
// runs them: what one job leaves on disk is what the next one finds. A
// package of the version already installed, a package the planning takes
// away again, a stored package file damaged after its header, and bundles
// made by lpk bundle, each followed by another install.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "base/byte_order.h"
#include "disk_sandbox.h"
#include "engine_sandbox.h"
#include "package_shelf.h"
#include "pkg/file_plan.h"
#include "pkg/package_database.h"
#include "pkgfile/package_file_reader.h"
#include "sandbox.h"

namespace qv::test {
namespace {

using Lines = std::vector<std::string>;

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

ino_t inodeOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_ino;
}

// Runs body in the sandbox (/flash and /ram small tmpfs mounts) with
// /flash/var/pdb made as disk preparation makes it; afterwards no copy of a
// stream and no staged file may be left.
SandboxRun inSandbox(const PackageShelf& shelf, const std::function<void(SandboxReport&)>& body) {
  SandboxOptions o;
  o.flashSize = "16m";
  o.ramSize = "8m";
  o.readOnlyBinds = {shelf.path(), "/usr", "/lib", "/lib64", lpkPath()};
  return runWithOutput(o, [&] {
    SandboxReport r;
    makeDirectories("/flash/var/pdb");
    body(r);
    r.check(!exists("/flash/image") && !exists("/image"), "a copy of the stream is left");
    for (const char* dir : {"/flash", "/ram"})
      r.check(treeListing(dir).find("/tmp") == std::string::npos, std::string("a staged file is left in ") + dir);
    return r.finish();
  });
}

void install(SandboxReport& r, const std::string& file, int expected = 0) {
  r.equal(std::to_string(runInstallJob(file)), std::to_string(expected), "result of installing " + file);
}

// What a later install job reads of one package.
std::string loaded(const std::string& name) {
  PackageDatabase db;
  openDatabase(db, true, "i386");
  const InstalledPackage* p = db.find(name);
  if (!p) return "missing";
  std::string text = name + " v=" + std::to_string(p->version) + " action=" +
                     std::to_string(static_cast<int>(p->pendingAction)) + " deps";
  for (const PackageRef& d : p->deps) text += " " + d.name;
  if (!p->bundle.name.empty()) text += " in=" + p->bundle.name;
  return text;
}

TEST(SuccessiveInstalls, TheSameVersionAgainIsOmittedAndNothingCommitted) {
  QV_REQUIRE_SANDBOX();
  PackageShelf shelf;
  const std::string base = shelf.build("base", "1.0", {{"bin/base", "one\n"}});
  // The same name, version and build time with other contents.
  const std::string rebuilt = shelf.build("base", "1.0", {{"bin/base", "two\n"}, {"bin/extra", "x\n"}});
  const std::string keeper = shelf.build("keeper", "1.0", {{"bin/k", "k\n"}}, "--keep-image");
  const std::string member = shelf.build("m1", "1.0", {{"bin/m1", "m1\n"}});
  const std::string bundle = shelf.bundle("quorvant-base", "1.0", {member});
  struct Case {
    const char* what;
    std::string first, again;
    std::string watched;  // a file whose inode must stay: nothing was committed over it
    Lines messages;
  } cases[] = {
      {"a package", base, base, "/flash/bin/base",
       {"installed base-1.0", "WARNING: omitting package base-1.0: it is already installed"}},
      {"another file of the same version", base, rebuilt, "/flash/bin/base",
       {"installed base-1.0", "WARNING: omitting package base-1.0: it is already installed"}},
      {"a package that keeps its file", keeper, keeper, "/flash/var/pdb/keeper/image",
       {"installed keeper-1.0", "WARNING: omitting package keeper-1.0: it is already installed"}},
      {"a bundle", bundle, bundle, "/flash/var/pdb/quorvant-base/image",
       {"installed quorvant-base-1.0",
        "WARNING: omitting package quorvant-base-1.0: it is already installed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SandboxRun run = inSandbox(shelf, [&](SandboxReport& r) {
      install(r, c.first);
      const std::string before = treeListing("/flash");
      const ino_t watched = inodeOf(c.watched);
      r.check(watched != 0, c.watched + " installed");
      install(r, c.again);
      r.equal(treeListing("/flash"), before, "/flash after the same version again");
      r.check(inodeOf(c.watched) == watched, c.watched + " was replaced");
    });
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.report, "");
    EXPECT_EQ(engineMessages(run.out), c.messages);
  }
}

TEST(SuccessiveInstalls, LpkInstallOfTheSameVersionAgainSucceeds) {
  QV_REQUIRE_SANDBOX();
  PackageShelf shelf;
  const std::string base = shelf.build("base", "1.0", {{"bin/base", "base\n"}});
  SandboxRun run = inSandbox(shelf, [&](SandboxReport& r) {
    for (const char* dir : {"/tree/flash/var/pdb", "/tree/ram"}) makeDirectories(dir);
    for (int round = 0; round < 2; ++round) {
      std::fflush(nullptr);
      pid_t child = ::fork();
      if (child == 0) {
        ::execl(lpkPath().c_str(), "lpk", "install", "--root", "/tree", base.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
      }
      int status = 0;
      ::waitpid(child, &status, 0);
      r.equal(std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1), "0",
              "exit status of install " + std::to_string(round + 1));
    }
    r.equal(fileText("/tree/flash/bin/base"), "base\n", "installed");
    r.check(!exists("/tree/flash/image"), "no copy of the stream left");
  });
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.report, "");
  EXPECT_EQ(run.err, "");
  // lpk's output is a file here: the engine's step line instead of its status line.
  EXPECT_EQ(engineMessages(run.out), (Lines{"installing base-1.0", "installed base-1.0",
                                            "WARNING: omitting package base-1.0: it is already installed"}));
}

// The new version needs what only the old one provided: the planning
// uninstalls it again (another package stays in use), nothing is committed,
// and no notice says "installed".
TEST(SuccessiveInstalls, NoNoticeForAPackageThePlanningTakesAway) {
  QV_REQUIRE_SANDBOX();
  PackageShelf shelf;
  const std::string tools = shelf.build("tools", "1.0", {{"bin/tools", "t\n"}});
  const std::string v1 = shelf.build("base", "1.0", {{"bin/base", "1\n"}}, "--provides legacy");
  const std::string v2 = shelf.build("base", "2.0", {{"bin/base", "2\n"}}, "--depends legacy");
  SandboxRun run = inSandbox(shelf, [&](SandboxReport& r) {
    install(r, tools);
    install(r, v1);
    const std::string before = treeListing("/flash");
    install(r, v2, 1);
    r.equal(treeListing("/flash"), before, "/flash after the version that was taken away");
    r.equal(loaded("base"), "base v=16803328 action=0 deps", "what the next install finds");
  });
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.report, "");
  EXPECT_EQ(engineMessages(run.out), (Lines{"installed tools-1.0", "installed base-1.0"}));
}

// Offsets of the parts of a package file.
struct PartPlace {
  uint16_t type;
  size_t header;  // offset of the 6-byte part header
  uint32_t length;
};
std::vector<PartPlace> partsOf(const std::string& file) {
  std::vector<PartPlace> parts;
  for (size_t at = kFileHeaderSize; at + kPartHeaderSize <= file.size();) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(file.data());
    PartPlace p{loadLe16(bytes + at), at, loadLe32(bytes + at + 2)};
    parts.push_back(p);
    at += kPartHeaderSize + p.length;
  }
  return parts;
}

// The stored file of a package that keeps it, damaged after its header: its
// list of dependencies claims five entries and holds one. The package stays
// what it was for the next install, which leaves it in place.
TEST(SuccessiveInstalls, AStoredFileDamagedAfterItsHeaderKeepsItsPackage) {
  QV_REQUIRE_SANDBOX();
  PackageShelf shelf;
  const std::string base = shelf.build("base", "1.0", {{"bin/base", "base\n"}});
  const std::string keeper =
      shelf.build("keeper", "1.0", {{"bin/k", "k\n"}}, "--keep-image --depends base");
  const std::string other = shelf.build("other", "1.0", {{"bin/other", "o\n"}});
  SandboxRun run = inSandbox(shelf, [&](SandboxReport& r) {
    install(r, base);
    install(r, keeper);
    const std::string stored = "/flash/var/pdb/keeper/image";
    std::string bytes = fileText(stored);
    bool damaged = false;
    for (const PartPlace& p : partsOf(bytes))
      if (p.type == kPartDependencies) {
        storeLe16(reinterpret_cast<uint8_t*>(bytes.data()) + p.header + kPartHeaderSize, 5);
        damaged = true;
      }
    r.check(damaged, "the stored file has a list of dependencies");
    writeText(stored, bytes);
    r.equal(loaded("keeper"), "keeper v=16803328 action=0 deps base", "the damaged file as loaded");
    install(r, other);
    r.check(exists(stored) && fileText(stored) == bytes, "the stored file stays");
    r.equal(fileText("/flash/bin/k"), "k\n", "its files stay");
    r.equal(loaded("keeper"), "keeper v=16803328 action=0 deps base", "after the next install");
  });
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.report, "");
  EXPECT_EQ(engineMessages(run.out), (Lines{"installed base-1.0", "installed keeper-1.0", "installed other-1.0"}));
}

// A bundle as lpk bundle makes it, then another package: the bundle keeps
// its file and with it its members. Without the file (--no-keep-image) the
// next install takes the bundle and its members away, as its help says.
TEST(SuccessiveInstalls, BundlesAndTheNextInstall) {
  QV_REQUIRE_SANDBOX();
  PackageShelf shelf;
  const std::string m1 = shelf.build("m1", "1.0", {{"bin/m1", "m1\n"}});
  const std::string m2 = shelf.build("m2", "1.0", {{"bin/m2", "m2\n"}}, "--depends m1");
  const std::string other = shelf.build("other", "1.0", {{"bin/other", "o\n"}});
  struct Case {
    const char* what;
    std::string options;
    bool stays;
  } cases[] = {
      {"as lpk bundle makes it", "", true},
      {"with --keep-image", "--keep-image", true},
      {"with --no-keep-image", "--no-keep-image", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string bundle = shelf.bundle("quorvant-base", "1.0", {m1, m2}, c.options);
    SandboxRun run = inSandbox(shelf, [&](SandboxReport& r) {
      install(r, bundle);
      r.equal(fileText("/flash/bin/m1") + fileText("/flash/bin/m2"), "m1\nm2\n", "members installed");
      r.check(exists("/flash/var/pdb/quorvant-base/image") == c.stays, "the bundle's stored file");
      install(r, other);
      const std::string files = fileText("/flash/bin/m1") + fileText("/flash/bin/m2");
      const bool entries = exists("/flash/var/pdb/quorvant-base") && exists("/flash/var/pdb/m1") &&
                           exists("/flash/var/pdb/m2");
      if (c.stays) {
        r.equal(files, "m1\nm2\n", "members after the next install");
        r.check(entries, "entries after the next install");
        r.equal(loaded("m2"), "m2 v=16803328 action=0 deps m1 in=quorvant-base", "m2 for a later install");
      } else {
        r.equal(files, "", "members after the next install");
        r.check(!exists("/flash/var/pdb/quorvant-base") && !exists("/flash/var/pdb/m1") &&
                    !exists("/flash/var/pdb/m2"),
                "entries after the next install");
      }
      r.equal(fileText("/flash/bin/other"), "o\n", "the next package");
    });
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.report, "");
    EXPECT_EQ(engineMessages(run.out), (Lines{"installed quorvant-base-1.0", "installed other-1.0"}));
  }
}

}  // namespace
}  // namespace qv::test
