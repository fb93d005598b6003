// lpk and install-server as their users meet them: --version, the one error
// style of bad invocations, key files, what lpk build warns about, bundles.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "pkgfile/package_public_key.h"
#include "test_support.h"

namespace qv {
namespace {

using test::runCommand;
using test::TempDir;

// QV_BINARY_DIR is a string literal set by the build, so the server has to be built in that tree
// before these tests run. The path is not quoted; callers pass it through sq.
std::string serverPath() { return std::string(QV_BINARY_DIR) + "/tools/install-server/install-server"; }

// The status begins at -1 so that an outcome never filled in cannot pass for a successful exit.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// Standard output comes back through runCommand and standard error through a file in the test's
// directory, so the two can be checked apart. The redirection is appended to the command's end, so
// in a pipeline it would cover the last program alone. Each run overwrites the file of the run
// before.
Outcome run(const TempDir& dir, const std::string& command) {
  Outcome r;
  const std::string errFile = dir.file("stderr");
  r.status = runCommand(command + " 2>'" + errFile + "'", &r.out);
  auto bytes = test::readFile(errFile);
  r.err.assign(bytes.begin(), bytes.end());
  return r;
}

// Without a newline, find gives npos and substr returns the whole text, so unterminated and empty
// output need no special case.
std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// Single quotes keep the shell from splitting or expanding a path. This holds for paths that
// contain no single quote themselves.
std::string sq(const std::string& path) { return "'" + path + "'"; }

// Members are initialised in the order they are declared, so dir must stay ahead of key, which is
// placed in it. The lpk member is already quoted for the shell; key and publicKey are bare paths
// and need sq where they go into a command.
struct Fixture {
  TempDir dir;
  std::string key = test::testPrivateKey(dir);
  std::string publicKey = test::sourcePath("tests/keys/test-public.key");
  std::string lpk = sq(test::lpkPath());

  // Makes a tree with one regular file, which lpk build packs without a warning. Calling it again
  // with the same name is harmless, since mkdir -p accepts existing directories.
  std::string tree(const std::string& name) {
    std::string root = dir.file(name);
    runCommand("mkdir -p '" + root + "/etc' && printf 'x' > '" + root + "/etc/a.conf'");
    return root;
  }
  // Returns the path of a signed package of version 1.0. Each package gets a tree of its own,
  // named after it, so several can be built in one fixture. A failed build is recorded here, but
  // the caller goes on with the path.
  std::string build(const std::string& name, const std::string& extra = "") {
    std::string out = dir.file(name + ".lpk");
    Outcome r = run(dir, lpk + " build --name " + name + " --version 1.0 --root " + sq(tree(name + "-root")) +
                         " --key " + sq(key) + " -o " + sq(out) + " " + extra);
    EXPECT_EQ(r.status, 0) << r.err;
    return out;
  }
};

TEST(ToolVersion, NamesTheBuildAndThePackageKey) {
  TempDir dir;
  // The fingerprint by a tool nobody here wrote: the first 16 hex digits of
  // the SHA-256 of the key's 32 bytes.
  const auto& key = packagePublicKey();
  std::string fingerprint;
  // The hex digits are turned back into raw bytes before hashing, since the fingerprint covers the
  // key itself and not its printed form. With -r, openssl puts the digest first on the line, which
  // lets cut take its first 16 characters.
  ASSERT_EQ(runCommand("printf '" + test::hex(key.data(), key.size()) +
                           "' | xxd -r -p | openssl dgst -sha256 -r | cut -c1-16",
                       &fingerprint),
            0);
  // Removes the newline that cut leaves, so the fingerprint can be placed in the middle of the
  // expected line.
  fingerprint.pop_back();
  ASSERT_EQ(fingerprint.size(), 16u);
  Outcome lpk = run(dir, sq(test::lpkPath()) + " --version");
  EXPECT_EQ(lpk.status, 0);
  EXPECT_EQ(firstLine(lpk.out), "lpk 0.1 (Quorvant Router Software)");
  // The leading newline in the searched text ties the match to the start of a line.
  EXPECT_NE(lpk.out.find("\npackage key: " + fingerprint + ", "), std::string::npos) << lpk.out;
  // Compares two truth values, so the test holds for a build with the test key and for one with
  // another key: the mark must appear in the first and be absent in the second.
  EXPECT_EQ(lpk.out.find("TEST key") != std::string::npos, packagePublicKeyIsTestKey()) << lpk.out;

  Outcome server = run(dir, sq(serverPath()) + " --version");
  EXPECT_EQ(server.status, 0);
  // Compares the whole output, so a package key line here would fail the test.
  EXPECT_EQ(server.out, "install-server 0.1 (Quorvant Router Software)\n") << "it checks no signature";
}

// Every bad invocation: one line "TOOL: COMMAND: what is wrong", then for
// bad usage "Try 'TOOL COMMAND --help'." and status 2; a failure of the
// system names its file and gives status 1.
TEST(ToolErrors, OneStyleForEveryTool) {
  Fixture f;
  const std::string tree = f.tree("root");
  // A valid package, so the cases that use it fail for the fault they are about and not for an
  // unreadable file.
  const std::string pkg = f.build("good");
  // Works on copies because other cases sign with the fixture's private key, which has to keep its
  // tight permissions. The public key gets mode 644 as well: its case shows that the kind of key
  // is reported even where the permissions would be refused too.
  runCommand("cp '" + f.publicKey + "' '" + f.dir.file("public.key") + "' && chmod 644 '" + f.dir.file("public.key") +
             "' && cp '" + f.key + "' '" + f.dir.file("open.key") + "' && chmod 644 '" + f.dir.file("open.key") + "'");
  // Completes a build command with a valid tree and output path, leaving the option under test as
  // the one thing wrong.
  const std::string common = " --root " + sq(tree) + " -o " + sq(f.dir.file("o.lpk"));
  const std::string lpk = f.lpk;
  const std::string server = sq(serverPath());
  // This path is never created. The list and audit commands look for the package database below
  // it, so their messages name the longer path ending in /flash/var/pdb.
  const std::string missing = f.dir.file("missing");
  // The status is given for each case because the message does not decide it: a missing file is
  // status 1 for lpk info but status 2 for the server's --drivers.
  struct Case {
    // The command passes through a shell, so a reference such as 'bye<=2' has to be quoted, or the
    // shell would take the < for a redirection.
    std::string command;
    std::string first;
    int status;  // 2: bad usage, followed by "Try 'TOOL COMMAND --help'."
  } cases[] = {
      {lpk, "lpk: missing command", 2},
      {lpk + " frobnicate", "lpk: unknown command 'frobnicate'", 2},
      {lpk + " --bogus", "lpk: unknown option '--bogus'", 2},
      {lpk + " help frobnicate", "lpk: unknown command 'frobnicate'", 2},
      {lpk + " build --bogus", "lpk: build: unknown option '--bogus'", 2},
      {lpk + " build --name x --keep-image=1", "lpk: build: option '--keep-image' takes no value", 2},
      {lpk + " build --name x", "lpk: build: missing --version", 2},
      {lpk + " build --name x --name y", "lpk: build: option '--name' given twice", 2},
      {lpk + " build --name x --version 6.4x --key " + sq(f.key) + common,
       "lpk: build: bad version '6.4x': a version is MAJOR.MINOR, MAJOR.MINOR.N, or MAJOR.MINOR followed by "
       "alphaN, betaN or rcN, each number 0 to 255: 6.40, 6.40.5, 7.1beta3, 6.41rc2",
       2},
      {lpk + " build --name x --version 1.0 --conflicts 'bye<=2' --key " + sq(f.key) + common,
       "lpk: build: bad version '2' in 'bye<=2': a version is MAJOR.MINOR, MAJOR.MINOR.N, or MAJOR.MINOR "
       "followed by alphaN, betaN or rcN, each number 0 to 255: 6.40, 6.40.5, 7.1beta3, 6.41rc2",
       2},
      // What a key file is comes before how it is kept.
      {lpk + " build --name x --version 1.0 --key " + sq(f.dir.file("public.key")) + common,
       "lpk: build: " + f.dir.file("public.key") +
           ": not a private key file: it holds a public key (64 hex digits); sign with the private key file that "
           "lpk keygen -o wrote",
       1},
      {lpk + " build --name x --version 1.0 --key " + sq(f.dir.file("open.key")) + common,
       "lpk: build: " + f.dir.file("open.key") + ": private key file is readable by group or others; run chmod 600 " +
           f.dir.file("open.key"),
       1},
      {lpk + " build --name x --version 1.0 --key " + sq(missing) + common,
       "lpk: build: " + missing + ": No such file or directory", 1},
      {lpk + " keygen", "lpk: keygen: missing -o KEYFILE", 2},
      {lpk + " keygen --show-public " + sq(missing), "lpk: keygen: " + missing + ": No such file or directory", 1},
      {lpk + " keygen -o x --show-public y", "lpk: keygen: -o and --show-public exclude each other", 2},
      {lpk + " verify", "lpk: verify: no FILE given", 2},
      {lpk + " verify --public-key nonsense " + sq(pkg),
       "lpk: verify: 'nonsense' is neither 64 hex digits nor a readable key file", 2},
      {lpk + " info a b", "lpk: info: give exactly one FILE", 2},
      {lpk + " info " + sq(missing), "lpk: info: " + missing + ": cannot read: No such file or directory", 1},
      {lpk + " bundle --name b --version 1.0 -o x", "lpk: bundle: no member package files given", 2},
      {lpk + " bundle --name b --version 1.0 --key " + sq(f.key) + " -o " + sq(f.dir.file("b.lpk")) + " " +
           sq(pkg) + " " + sq(pkg),
       "lpk: bundle: member 'good' given twice: " + pkg + " and " + pkg, 2},
      {lpk + " install " + sq(pkg), "lpk: install: missing --root DIR", 2},
      {lpk + " list", "lpk: list: missing --root DIR", 2},
      {lpk + " list --root " + sq(missing),
       "lpk: list: " + missing + "/flash/var/pdb: No such file or directory", 1},
      {lpk + " audit --root " + sq(missing),
       "lpk: audit: " + missing + "/flash/var/pdb: No such file or directory", 1},
      {server, "install-server: name at least one --interface", 2},
      {server + " --wat", "install-server: unknown option '--wat'", 2},
      {server + " --interface s0", "install-server: nothing to serve: give --drivers, --packages, --script or --settings",
       2},
      {server + " --interface s0 --interface s0 --drivers " + sq(pkg), "install-server: --interface s0 given twice",
       2},
      {server + " --interface s0 --packages", "install-server: option '--packages' needs at least one FILE", 2},
      {server + " --interface s0 --packages " + sq(pkg) + " --once 1 " + sq(pkg),
       "install-server: unexpected argument '" + pkg + "' (packages follow --packages)", 2},
      {server + " --interface s0 --drivers " + sq(missing),
       "install-server: " + missing + ": No such file or directory", 2},
      // A device this machine does not have: nothing is bound or sent.
      {server + " --interface qvnosuch0 --drivers " + sq(pkg), "install-server: qvnosuch0: No such device", 1},
  };
  for (const Case& c : cases) {
    Outcome r = run(f.dir, c.command);
    EXPECT_EQ(r.status, c.status) << c.command << "\n" << r.err;
    EXPECT_EQ(firstLine(r.err), c.first) << c.command;
    // Takes what follows the first newline. If there is none, npos + 1 wraps to 0 and the whole
    // text is taken, so a message without its newline fails both comparisons below.
    std::string second = r.err.substr(std::min(r.err.size(), r.err.find('\n') + 1));
    if (c.status == 2) {
      // The command of the message: "lpk build" of "lpk: build: ...", where
      // the word after the tool is one of its commands.
      std::string tool = c.first.substr(0, c.first.find(':'));
      // The 2 skips the colon and the space. From "lpk: build: missing --version" the tool is
      // "lpk" and the word is "build", giving "Try 'lpk build --help'.".
      std::string word = c.first.substr(tool.size() + 2);
      word = word.substr(0, word.find(':'));
      // A word made purely of lower-case letters is taken for a command. From "lpk: missing
      // command" the word is "missing command", whose space rules it out, so the hint is "Try 'lpk
      // --help'.". The server has no commands, so its hint never carries a word.
      bool isCommand = tool == "lpk" && word.find_first_not_of("abcdefghijklmnopqrstuvwxyz") == std::string::npos;
      EXPECT_EQ(second, "Try '" + tool + (isCommand ? " " + word : "") + " --help'.\n") << c.command;
    } else {
      // A failure that is not bad usage gets its one line and no hint about --help.
      EXPECT_EQ(second, "") << c.command;
    }
  }
}

TEST(LpkKeys, ThePublicKeyOfAPrivateKeyFile) {
  Fixture f;
  std::string expected;
  // Skips the comment lines of the key file and takes the first line with its newline, so the
  // comparison below also requires that lpk prints exactly one line.
  ASSERT_EQ(runCommand("grep -v '^#' '" + f.publicKey + "' | head -n 1", &expected), 0);
  Outcome shown = run(f.dir, f.lpk + " keygen --show-public " + sq(f.key));
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.out, expected);
  // A private key file serves as --public-key, and verify names the key.
  const std::string pkg = f.build("base");
  Outcome verified = run(f.dir, f.lpk + " verify --public-key " + sq(f.key) + " " + sq(pkg));
  EXPECT_EQ(verified.status, 0) << verified.err;
  // Results go to standard output and the note about the key goes to standard error, so the output
  // stays one plain line per package.
  EXPECT_EQ(verified.out, pkg + ": base-1.0: OK\n");
  EXPECT_EQ(verified.err.rfind("lpk: verify: checking with the given key ", 0), 0u) << verified.err;
  // The result itself is not checked: the package is signed with the test key, and the installer's
  // key may be a different one depending on the build. The note about the key comes out either
  // way.
  Outcome builtIn = run(f.dir, f.lpk + " verify " + sq(pkg));
  EXPECT_EQ(builtIn.err.rfind("lpk: verify: checking with the installer's key ", 0), 0u) << builtIn.err;
}

TEST(LpkBuild, WarnsAboutWhatTheInstallerDoesNotInstall) {
  Fixture f;
  const std::string root = f.dir.file("tree");
  // One entry of each kind the warning tells apart: a regular file, a symbolic link, an empty
  // directory and a named pipe. The directories bin and var have entries, so they do not count as
  // empty.
  ASSERT_EQ(runCommand("mkdir -p '" + root + "/bin' '" + root + "/var/empty' && printf 'x' > '" + root +
                       "/bin/tool' && ln -s tool '" + root + "/bin/link' && mkfifo '" + root + "/fifo'"),
            0);
  // Ends with the output option, so that --verbose can simply be appended for the second run.
  const std::string base = f.lpk + " build --name t --version 1.0 --root " + sq(root) + " --key " + sq(f.key) +
                           " -o " + sq(f.dir.file("t.lpk"));
  Outcome plain = run(f.dir, base);
  EXPECT_EQ(plain.status, 0) << plain.err;
  // The exact text fixes the counts, the singular forms and the split between what is packed but
  // not installed and what is left out altogether. The build still succeeds.
  EXPECT_EQ(plain.err,
            "lpk: build: warning: the installer installs regular files only; not installed: 1 symbolic link and 1 "
            "empty directory; left out of the package: 1 special file (--verbose lists them)\n");
  Outcome verbose = run(f.dir, base + " --verbose");
  EXPECT_EQ(verbose.status, 0);
  // One search text spans four lines, so the entries must follow each other in this order with
  // nothing between them.
  EXPECT_NE(verbose.err.find("\n  symbolic link    bin/link\n  empty directory  var/empty\n  special file     fifo\n"),
            std::string::npos)
      << verbose.err;
  // Reads the package left by the verbose run, which replaced that of the first.
  Outcome info = run(f.dir, f.lpk + " info --public-key " + sq(f.publicKey) + " " + sq(f.dir.file("t.lpk")));
  EXPECT_EQ(info.out.find("fifo"), std::string::npos) << "the special file is not packed\n" << info.out;
  EXPECT_NE(info.out.find("bin/tool"), std::string::npos);
  // A tree of regular files draws no warning.
  EXPECT_EQ(run(f.dir, f.lpk + " build --name u --version 1.0 --root " + sq(f.tree("plain")) + " --key " +
                           sq(f.key) + " -o " + sq(f.dir.file("u.lpk")))
                .err,
            "");
}

TEST(LpkBundle, StampsItsBuildTimeLikeBuild) {
  Fixture f;
  const std::string member = f.build("member");
  const std::string bundle = f.dir.file("system.lpk");
  // The assignment in front of the command puts the variable in the environment of this one run,
  // so later commands do not see it.
  Outcome made = run(f.dir, "SOURCE_DATE_EPOCH=1700000000 " + f.lpk + " bundle --name system --version 2.0 --key " +
                            sq(f.key) + " -o " + sq(bundle) + " " + sq(member));
  ASSERT_EQ(made.status, 0) << made.err;
  Outcome info = run(f.dir, f.lpk + " info --public-key " + sq(f.publicKey) + " " + sq(bundle));
  // The packed version holds major, minor, kind letter and number in a byte each: 02, 00, 66 for
  // the letter f, and 00. Searching from "bundle system" on makes sure that the build time is the
  // bundle's and not that of its member.
  EXPECT_NE(info.out.find("bundle system\n  version       2.0 (0x02006600)\n  build time    1700000000 (2023-11-14"),
            std::string::npos)
      << info.out;
  // Writes over the bundle made above, which lpk allows for packages though not for key files. The
  // time is a count of seconds since 1970, so 5 must print as five seconds past midnight.
  Outcome given = run(f.dir, f.lpk + " bundle --name system --version 2.0 --build-time 5 --key " + sq(f.key) + " -o " +
                             sq(bundle) + " " + sq(member));
  ASSERT_EQ(given.status, 0) << given.err;
  info = run(f.dir, f.lpk + " info --public-key " + sq(f.publicKey) + " " + sq(bundle));
  EXPECT_NE(info.out.find("  build time    5 (1970-01-01 00:00:05 UTC)"), std::string::npos) << info.out;
}

}  // namespace
}  // namespace qv
