// make-media as its users meet it: --version with the package key, help,
// the one error style of bad invocations, --quiet. (make-media disk's own
// refusals run in the sandbox: tests/system/make_media_disk_test.cpp.)
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "fake_kernel_package.h"
#include "pkgfile/package_public_key.h"
#include "test_support.h"

namespace qv::test {
namespace {

// The status starts at -1, so an Outcome that was never filled in cannot pass for a successful
// run.
struct Outcome {
  int status = -1;
  std::string out, err;
};

class MakeMediaTool : public FakeKernelPackage {
 protected:
  // The arguments reach a shell unsplit and unquoted, so a caller must put single quotes around
  // paths itself. Standard output comes back through runCommand, while standard error takes a
  // detour through a file. The redirection truncates that file, so err holds the text of this run
  // alone even when a test calls run many times.
  Outcome run(const std::string& arguments) {
    Outcome r;
    const std::string errFile = dir.file("stderr");
    r.status = runCommand(std::string(QV_MAKE_MEDIA) + " " + arguments + " 2>'" + errFile + "'", &r.out);
    r.err = fileText(errFile);
    return r;
  }
};

// Without a newline, find gives npos and the whole text comes back; an empty text gives an empty
// line.
std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

TEST_F(MakeMediaTool, VersionNamesTheBuildAndThePackageKey) {
  // The fingerprint by a tool nobody here wrote: the first 16 hex digits of
  // the SHA-256 of the key's 32 bytes.
  const auto& key = packagePublicKey();
  std::string fingerprint;
  // xxd turns the hex text back into raw bytes before hashing, because hashing the hex digits
  // themselves would give another fingerprint. The status checked is that of cut, the last command
  // of the pipe.
  ASSERT_EQ(runCommand("printf '" + hex(key.data(), key.size()) + "' | xxd -r -p | openssl dgst -sha256 -r | cut -c1-16",
                       &fingerprint),
            0);
  // The line from cut ends in a newline, which would keep the fingerprint from matching in the
  // middle of the version text below.
  fingerprint.pop_back();
  Outcome r = run("--version");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(firstLine(r.out), "make-media 0.1 (Quorvant Router Software)");
  EXPECT_NE(r.out.find("\npackage key: " + fingerprint + ", "), std::string::npos) << r.out;
  // This checks both directions: the mark has to be there for the test key and has to be absent
  // for any other key.
  EXPECT_EQ(r.out.find("TEST key") != std::string::npos, packagePublicKeyIsTestKey()) << r.out;
}

TEST_F(MakeMediaTool, HelpListsTheCommandsAndTellsEach) {
  Outcome overview = run("--help");
  EXPECT_EQ(overview.status, 0);
  for (const char* command : {"netboot", "drivers", "iso", "staging", "disk", "demo-packages"}) {
    SCOPED_TRACE(command);
    // The newline and two spaces in front and the space behind tie the match to the start of a
    // list line, so a command mentioned inside another's description does not count.
    EXPECT_NE(overview.out.find(std::string("\n  ") + command + " "), std::string::npos) << overview.out;
    Outcome help = run(std::string(command) + " --help");
    EXPECT_EQ(help.status, 0);
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix test.
    EXPECT_EQ(help.out.rfind(std::string("Usage: make-media ") + command + " ", 0), 0u) << help.out;
    EXPECT_NE(help.out.find("\n  -q, --quiet "), std::string::npos) << help.out;
    // The two ways to ask for a command's help must give the same text, byte for byte.
    EXPECT_EQ(run(std::string("help ") + command).out, help.out);
  }
  EXPECT_EQ(run("help").out, overview.out);
}

// One line "make-media: COMMAND: what is wrong", then for bad usage "Try
// 'make-media COMMAND --help'." and status 2; what the system refused names
// its file, with status 1.
TEST_F(MakeMediaTool, OneErrorStyle) {
  const std::string key = testPrivateKey(dir);
  const std::string kernel = kernelArguments();
  const std::string programs =
      " --installer '" + dir.file("installer") + "' --preinit '" + dir.file("preinit") + "'";
  // This regular file has two uses: a readable script for the staging case, and a parent that is
  // no directory, so that creating "file/out" below it fails with "Not a directory".
  writeText(dir.file("file"), "x");
  struct Case {
    std::string arguments;
    int status;
    std::string first;
  } cases[] = {
      {"", 2, "make-media: missing command"},
      {"frobnicate", 2, "make-media: unknown command 'frobnicate'"},
      {"--frobnicate", 2, "make-media: unknown option '--frobnicate'"},
      {"help frobnicate", 2, "make-media: unknown command 'frobnicate'"},
      {"--version now", 2, "make-media: --version takes no arguments"},
      {"netboot --kernel-deb", 2, "make-media: netboot: option '--kernel-deb' needs a value"},
      {"netboot " + kernel + " -o out --quiet=yes", 2, "make-media: netboot: option '--quiet' takes no value"},
      {"netboot " + kernel + " -o out -o again", 2, "make-media: netboot: option '-o' given twice"},
      {"netboot " + kernel + " -o out extra", 2, "make-media: netboot: unexpected argument 'extra'"},
      {"drivers " + kernel + " --key '" + key + "' -o d.lpk --name", 2,
       "make-media: drivers: option '--name' needs a value"},
      {"iso " + kernel + " -o cd.iso", 2, "make-media: iso: no PACKAGE.lpk given"},
      {"staging --size 1M -o s.img --script '" + dir.file("file") + "' --pick x.lpk", 2,
       "make-media: staging: unknown option '--pick'"},
      {"disk --size", 2, "make-media: disk: option '--size' needs a value"},
      {"disk --frobnicate", 2, "make-media: disk: unknown option '--frobnicate'"},
      {"demo-packages " + kernel + " -o demo", 2, "make-media: demo-packages: missing --key KEYFILE (or LPK_KEY_FILE)"},
      // The system's refusals name the file.
      {"netboot " + kernel + programs + " -o '" + dir.file("file") + "/out'", 1,
       "make-media: netboot: " + dir.file("file") + "/out: Not a directory"},
      {"netboot " + kernel + programs + " --add /etc/x='" + dir.file("none") + "' -o '" + dir.file("out") + "'", 1,
       "make-media: netboot: " + dir.file("none") + ": No such file or directory"},
      {"demo-packages --kernel-deb auto --key '" + dir.file("none.key") + "' -o demo", 1,
       "make-media: demo-packages: " + dir.file("none.key") + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    Outcome r = run(c.arguments);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(firstLine(r.err), c.first) << r.err;
    if (c.status == 2) {
      // The command's help when the line names one, else the tool's.
      std::string tool = "make-media";
      // The colon after the command's name decides. "make-media: disk: option ..." makes the tool
      // "make-media disk", while "make-media: unknown command 'frobnicate'" matches no command and
      // leaves plain "make-media".
      for (const char* command : {"netboot", "drivers", "iso", "staging", "disk", "demo-packages"})
        if (c.first.rfind(std::string("make-media: ") + command + ": ", 0) == 0) tool += std::string(" ") + command;
      // The leading newline demands that the hint stands on a line of its own after the message.
      EXPECT_NE(r.err.find("\nTry '" + tool + " --help'.\n"), std::string::npos) << r.err;
    }
  }
}

// --quiet: nothing on standard output or error when all goes well.
TEST_F(MakeMediaTool, QuietSaysNothingWhenAllGoesWell) {
  // The run without --quiet shows that this command normally prints something; otherwise the empty
  // output below would prove nothing.
  Outcome loud = run("netboot " + netbootArguments("loud"));
  ASSERT_EQ(loud.status, 0) << loud.err;
  EXPECT_NE(loud.out, "");
  Outcome quiet = run("netboot " + netbootArguments("quiet") + " --quiet");
  ASSERT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(quiet.err, "");
  // Silence must not change the result. This also needs the image to come out the same on two runs
  // into differently named directories, so anything that varies by run or output path would fail
  // here.
  EXPECT_EQ(fileText(dir.file("quiet/initrd.img")), fileText(dir.file("loud/initrd.img")));
}

}  // namespace
}  // namespace qv::test
