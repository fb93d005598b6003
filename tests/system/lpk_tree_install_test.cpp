// lpk install as a user meets it, inside the sandbox: a fresh tree gets its
// database directory, a pipe gets lines without cursor codes, --quiet keeps
// only problems, a package signed with another key is told as such, a
// directory given as a package is named; then lpk list and lpk audit read
// the entries the engine wrote.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "disk_sandbox.h"
#include "engine_sandbox.h"
#include "package_shelf.h"
#include "sandbox.h"
#include "tool_version.h"

namespace qv::test {
namespace {

// lstat does not follow a symbolic link, so a link counts as present even when its target is gone.
// Whatever makes lstat fail counts as absent.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// A fresh tree: flash/ and ram/ only, as a user makes one.
void freshTree() {
  // mkdir makes one level at a time, so /tree has to come before the two directories in it. The
  // results are not looked at; a tree that could not be made shows up in the checks that follow.
  for (const char* dir : {"/tree", "/tree/flash", "/tree/ram"}) ::mkdir(dir, 0755);
}

// lpk with these arguments, its output where the sandbox's goes.
int lpk(const std::vector<std::string>& args, const char* keyFile = nullptr) {
  // argv only borrows the characters of args, which outlives the exec. execv needs the null
  // pointer that is pushed last.
  std::vector<const char*> argv = {"lpk"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  // Text still buffered in this process is written out before the child writes to the same
  // streams, which keeps the captured output in order.
  std::fflush(nullptr);
  pid_t child = ::fork();
  if (child == 0) {
    // The variable is set or removed in the child alone, so one call cannot influence the next.
    // Removing it keeps a key file named in the environment of whoever runs the tests from
    // changing the messages.
    if (keyFile)
      ::setenv("LPK_KEY_FILE", keyFile, 1);
    else
      ::unsetenv("LPK_KEY_FILE");
    ::execv(lpkPath().c_str(), const_cast<char* const*>(argv.data()));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child ended by a signal gives -1, which no exit status can equal; 127 means that lpk could
  // not be started.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Shelf {
  // Members are initialised in the order of their declaration, and the ones below use shelf, so it
  // has to stay first.
  PackageShelf shelf;
  std::string base = shelf.build("base", "1.0", {{"etc/base.conf", "base\n"}, {"bin/base", "b\n"}});
  std::string app = shelf.build("app", "1.0", {{"etc/app.conf", "app\n"}}, "--depends base");
  std::string otherKey = shelf.path() + "/other.key";
  std::string foreign = shelf.path() + "/foreign.lpk";

  // The key pair is generated before the build that signs with it. All of this lands in the
  // shelf's directory before a sandbox starts, because the sandbox sees that directory read-only.
  Shelf() {
    const std::string tree = shelf.path() + "/foreign-tree";
    runCommand("mkdir -p '" + tree + "' && printf 'f\\n' > '" + tree + "/f.conf' && '" + lpkPath() + "' keygen -o '" +
               otherKey + "' >/dev/null && '" + lpkPath() + "' build --name foreign --version 1.0 --root '" + tree +
               "' --key '" + otherKey + "' -o '" + foreign + "' >/dev/null");
  }
  SandboxOptions options() const {
    SandboxOptions o;
    // The tests hand host paths unchanged to lpk inside the sandbox, and execv uses the host path
    // of lpk itself, so both have to be visible there.
    o.readOnlyBinds = {shelf.path(), "/usr", "/lib", "/lib64", lpkPath()};
    return o;
  }
};

TEST(LpkTreeInstall, AFreshTreeAndOutputOnAPipe) {
  QV_REQUIRE_SANDBOX();
  Shelf s;
  SandboxRun run = runWithOutput(s.options(), [&] {
    SandboxReport r;
    freshTree();
    r.equal(std::to_string(lpk({"install", "--root", "/tree", s.base, s.app})), "0", "exit status");
    r.check(exists("/tree/flash/var/pdb/base/files") && exists("/tree/flash/var/pdb/app/files"),
            "the entries in the database directory made for them");
    r.equal(fileText("/tree/flash/etc/app.conf"), "app\n", "app installed");
    return r.finish();
  });
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.report, "");
  EXPECT_EQ(run.err, "");
  // No status line, no cursor codes: one line when a package begins, one
  // when it is installed.
  EXPECT_EQ(run.out, "installing base-1.0\ninstalled base-1.0\ninstalling app-1.0\ninstalled app-1.0\n");

  // Here the lambda returns lpk's own exit status, so run.status is what lpk reported: one bad
  // argument makes it 1 although the package beside it is good.
  run = runWithOutput(s.options(), [&] {
    freshTree();
    return lpk({"install", "--quiet", "--root", "/tree", s.base, s.shelf.path()});
  });
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "") << "--quiet: the engine tells only problems";
  EXPECT_EQ(run.err, "lpk: install: " + s.shelf.path() + ": Is a directory (give package files)\n");
}

TEST(LpkTreeInstall, APackageSignedWithAnotherKey) {
  QV_REQUIRE_SANDBOX();
  Shelf s;
  std::string otherFingerprint;
  // The expected fingerprint is worked out without lpk's own hashing: the public key, printed as
  // hex, is turned into raw bytes and hashed with SHA-256, and the first 16 hex digits (8 bytes)
  // are kept.
  ASSERT_EQ(runCommand("'" + lpkPath() + "' keygen --show-public '" + s.otherKey +
                           "' | xxd -r -p | openssl dgst -sha256 -r | cut -c1-16",
                       &otherFingerprint),
            0);
  // Drops the newline that cut puts after the digits.
  otherFingerprint.pop_back();
  // Both cases share this beginning; only the advice after the semicolon depends on whether
  // LPK_KEY_FILE names the signer's key.
  const std::string refused = "lpk: install: " + s.foreign +
                              ": foreign-1.0 is signed with another key: its signature does not match " +
                              builtInKeyDescription() + "; ";
  struct Case {
    const char* what;
    const char* keyFile;
    std::string err;
  } cases[] = {
      {"a signer lpk does not know", nullptr,
       refused + "a package does not carry its signer's key; 'lpk verify --public-key KEY " + s.foreign +
           "' tells whether KEY signed it\n"},
      {"the user's own key", s.otherKey.c_str(),
       refused + "it was signed with the key of " + s.otherKey + ", " + otherFingerprint + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SandboxRun run = runWithOutput(s.options(), [&] {
      freshTree();
      return lpk({"install", "--root", "/tree", s.foreign}, c.keyFile);
    });
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "installing foreign-1.0\nERROR: installation of foreign-1.0 failed: broken package\n")
        << "the engine's own message stays as an installation prints it";
    EXPECT_EQ(run.err, c.err + "lpk: install: " + s.foreign + " was not installed\n");
  }
}

TEST(LpkTreeInstall, ListAndAuditWhatTheEngineWrote) {
  QV_REQUIRE_SANDBOX();
  Shelf s;
  SandboxRun run = runWithOutput(s.options(), [&] {
    SandboxReport r;
    freshTree();
    // Standard output is compared as a whole below, so --quiet keeps the installation's lines out
    // of it.
    r.equal(std::to_string(lpk({"install", "--quiet", "--root", "/tree", s.base, s.app})), "0", "install");
    r.equal(std::to_string(lpk({"list", "--root", "/tree"})), "0", "list");
    r.equal(std::to_string(lpk({"audit", "--root", "/tree", s.base, s.app})), "0", "clean audit");
    // One difference of each kind: a file of base rewritten from 5 bytes to 8, the only file of
    // app removed, and a file added that neither package holds.
    writeText("/tree/flash/etc/base.conf", "changed\n");
    ::unlink("/tree/flash/etc/app.conf");
    writeText("/tree/flash/etc/stray.conf", "?\n");
    r.equal(std::to_string(lpk({"audit", "--root", "/tree", s.base, s.app})), "1", "audit");
    return r.finish();
  });
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.report, "");
  EXPECT_EQ(run.err, "");
  // The list gives base 2 files and 7 bytes ("base\n" is 5, "b\n" is 2) and app 1 file and 4
  // bytes, app first although base was installed first. Both audits say 3 files, since that number
  // counts what the packages hold: the missing file stays in it and the stray one is counted only
  // as unowned.
  EXPECT_EQ(run.out,
            "NAME              VERSION       STATE      FILES         BYTES\n"
            "app               1.0           enabled        1             4\n"
            "base              1.0           enabled        2             7\n"
            "/tree: 2 packages, 3 files: 0 changed, 0 missing, 0 unowned\n"
            "missing  flash/etc/app.conf  (app-1.0)\n"
            "changed  flash/etc/base.conf  (base-1.0: 8 bytes, the package's 5)\n"
            "unowned  flash/etc/stray.conf\n"
            "/tree: 2 packages, 3 files: 1 changed, 1 missing, 1 unowned\n");
}

}  // namespace
}  // namespace qv::test
