/*
 * Runs the lpk program through a shell and checks its exit status, its output and the files it
 * writes. The Lpk helper holds a temporary directory with a private key, makes small file trees
 * and builds signed packages from them with a fixed version and build time, so the expected output
 * can be written out in full. What lpk writes is read back by lpk itself, by a Python script and
 * by shell tools, so a mistake shared by its writer and its reader would still show. Exit status 0
 * is success, 1 a failure on the files given and 2 bad usage.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "test_support.h"

namespace qv {
namespace {

using test::runCommand;
using test::TempDir;

// The directory is declared before the key because members are initialised in that order and the
// key file is placed inside it. A test makes its own object, so it may spoil the key or the files
// without touching other tests.
struct Lpk {
  TempDir dir;
  std::string key = test::testPrivateKey(dir);
  std::string publicKey = test::sourcePath("tests/keys/test-public.key");

  // Returns the exit status. The arguments go to the shell as they stand, so callers quote paths
  // and references themselves. Standard error is always sent to a file, and is read back only when
  // the caller asks for it.
  int run(const std::string& args, std::string* out = nullptr, std::string* err = nullptr) {
    std::string errFile = dir.file("stderr");
    int rc = runCommand("'" + test::lpkPath() + "' " + args + " 2>'" + errFile + "'", out);
    if (err) {
      auto bytes = test::readFile(errFile);
      err->assign(bytes.begin(), bytes.end());
    }
    return rc;
  }

  // A small tree: a directory, two files, a symbolic link.
  std::string makeTree(const std::string& name) {
    // The file hello gets its mode from chmod, while the directory and the empty file take theirs
    // from the umask. The link target is relative and nine characters long, which is the size that
    // the listings show for the link.
    std::string root = dir.file(name);
    runCommand("mkdir -p '" + root + "/bin' && printf 'hello' > '" + root +
               "/bin/hello' && chmod 755 '" + root + "/bin/hello' && printf '' > '" + root +
               "/empty' && ln -s bin/hello '" + root + "/link'");
    return root;
  }

  // Fixed version and build time make the result predictable. Further options go last on the
  // command line, and a failed build is recorded without stopping the caller.
  std::string build(const std::string& name, const std::string& extra = "") {
    std::string out = dir.file(name + ".lpk");
    std::string tree = makeTree(name + "-root");
    EXPECT_EQ(run("build --name " + name + " --version 6.40 --build-time 1700000000 --root '" +
                  tree + "' --key '" + key + "' -o '" + out + "' " + extra),
              0);
    return out;
  }
};

TEST(LpkTool, KeygenWritesAPrivateFileAndPrintsThePublicKey) {
  Lpk lpk;
  std::string out;
  std::string file = lpk.dir.file("new.key");
  ASSERT_EQ(lpk.run("keygen -o '" + file + "'", &out), 0);
  // A key of 32 bytes makes 64 hex digits, and the newline makes 65. The next check finds the
  // first character that is no digit at index 64, which is that newline.
  EXPECT_EQ(out.size(), 65u);
  EXPECT_EQ(out.find_first_not_of("0123456789abcdef"), 64u);
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: the owner may read and write, and
  // nobody else has access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(lpk.run("keygen -o '" + file + "'"), 1) << "an existing key is never overwritten";
  // A missing option is bad usage and gives 2, unlike the refused overwrite above, which gives 1.
  EXPECT_EQ(lpk.run("keygen"), 2);
}

TEST(LpkTool, BuildThenVerifyAndInfo) {
  Lpk lpk;
  // Uses the optional texts, the three kinds of reference and a flag, so that info has something
  // to show for each of them.
  std::string pkg = lpk.build("base",
                              "--description 'Base system' --depends 'kernel>=6.40<=6.45' "
                              "--provides 'web:5' --conflicts 'old=1.0' --arch x86_64 --flags 1");
  std::string out;
  EXPECT_EQ(lpk.run("verify --public-key '" + lpk.publicKey + "' '" + pkg + "'", &out), 0);
  EXPECT_EQ(out, pkg + ": base-6.40: OK\n");
  ASSERT_EQ(lpk.run("info --public-key '" + lpk.publicKey + "' '" + pkg + "'", &out), 0);
  // Looks for single lines, since the full listing also has details this test does not fix. In the
  // file list the number is the size: 0 for the directory, 5 for "hello" and 9 for the link, whose
  // content is its target.
  for (const char* expected :
       {"package base", "version       6.40 (0x06286600)",
        "build time    1700000000 (2023-11-14 22:13:20 UTC)", "flags         0x00000001 boot-image",
        "architecture  x86_64", "description   Base system", "depends       kernel>=6.40<=6.45",
        "provides      web:5", "conflicts     old=1.0", "drwxr-xr-x          0 bin",
        "-rwxr-xr-x          5 bin/hello", "lrwxrwxrwx          9 link",
        "signature     verifies with the given key", "type 1   package header",
        "type 9   signature         68 bytes"})
    EXPECT_NE(out.find(expected), std::string::npos) << expected << "\n" << out;
}

TEST(LpkTool, FilesPartReadsBackWithPythonsZlib) {
  Lpk lpk;
  std::string pkg = lpk.build("tree");
  std::string out;
  // The script unpacks the files part with Python's own zlib and prints a line for each entry, so
  // the format is judged by a second implementation.
  ASSERT_EQ(runCommand("python3 '" + test::sourcePath("tests/unit/files_part_reference.py") +
                           "' '" + pkg + "'",
                       &out),
            0);
  std::string sha1Hello = "aaf4c61ddcc5e8a2dabede0f3b482cd9aea9434d";
  std::string sha1Empty = "da39a3ee5e6b4b0d3255bfef95601890afd80709";
  std::string sha1Link = "";
  // printf writes the target without a newline, as the link stores it; a newline would change the
  // digest.
  runCommand("printf bin/hello | sha1sum | cut -c1-40", &sha1Link);
  sha1Link.pop_back();
  // Each line starts with the octal mode including the file type, 40000 for a directory, 100000
  // for a regular file and 120000 for a link, and ends with the size, the name and the SHA-1 of
  // the content. The directory has no content, so its digest equals that of the empty file.
  EXPECT_EQ(out, "40755 0 0 bin " + sha1Empty + "\n" + "100755 0 5 bin/hello " + sha1Hello + "\n" +
                     "100644 0 0 empty " + sha1Empty + "\n" + "120777 0 9 link " + sha1Link + "\n");
}

// The header records and reference lists lpk writes, read by the Python
// reader at their documented offsets (not by our own reader) and compared
// with what was asked for. Versions are major, minor, kind letter and
// number, one byte each: 6.40 is 0x06286600 ('f', a final release), 6.45
// 0x062d6600, 1.0 0x01006600, 7.1rc2 0x07016302 ('c', candidate 2).
TEST(LpkTool, HeaderRecordsAndReferenceListsByTheirOffsets) {
  Lpk lpk;
  // Options given twice must add entries in the order given. The reference old=1.0 sets minimum
  // and maximum to the same version, and mail:-2 checks that a weight may be negative.
  const std::string full = lpk.build("base",
                                     "--description 'Base system' --arch x86_64 "
                                     "--depends 'kernel>=6.40<=6.45' --depends dhcp "
                                     "--provides web:5 --provides mail:-2 --conflicts old=1.0 "
                                     "--flags 3 --keep-image");
  // The option changes the magic number at the start of the file; with no optional texts or
  // references given, just the header, files and signature parts remain.
  const std::string plain = lpk.build("plain", "--second-kind");
  const std::string member = lpk.build("beta");
  const std::string bundle = lpk.dir.file("system.lpk");
  ASSERT_EQ(lpk.run("bundle --name system --version 7.1rc2 --optional beta --keep-image --key '" +
                    lpk.key + "' -o '" + bundle + "' '" + member + "'"),
            0);
  const std::string zero = "unused=0000000000000000";
  // A reference list takes 2 bytes for the count and 32 for each entry, so two entries give 66 and
  // one gives 34. The part that marks a kept image is empty: its presence is the information.
  const std::string fullParts =
      "part 1 length=36 name=base version=0x06286600 time=1700000000 " + zero +
      " flags=0x00000003\n"
      "part 16 length=6 text='x86_64'\n"
      "part 2 length=11 text='Base system'\n"
      "part 3 length=66 count=2\n"
      "  ref name=kernel min=0x06286600 unused=0x00000000 max=0x062d6600 weight=0\n"
      "  ref name=dhcp min=0x00000000 unused=0x00000000 max=0x00000000 weight=0\n"
      "part 19 length=66 count=2\n"
      "  ref name=web min=0x00000000 unused=0x00000000 max=0x00000000 weight=5\n"
      "  ref name=mail min=0x00000000 unused=0x00000000 max=0x00000000 weight=-2\n"
      "part 17 length=34 count=1\n"
      "  ref name=old min=0x01006600 unused=0x00000000 max=0x01006600 weight=0\n"
      "part 21 length=0\n"
      "part 4\n"
      "part 9 length=68\n";
  const std::string wholeFile = " (the rest of the file)\n";
  const struct {
    const char* what;
    std::string file;
    std::string parts;
  } cases[] = {
      {"every optional part", full, "file magic=0xbad0f11e length=" + wholeFile + fullParts},
      {"a package of the second kind without optional parts", plain,
       "file magic=0xa1100ffb length=" + wholeFile +
           "part 1 length=36 name=plain version=0x06286600 time=1700000000 " + zero +
           " flags=0x00000000\npart 4\npart 9 length=68\n"},
      // The bundle's build time is the time of the run: left out below.
      {"a bundle", bundle,
       "file magic=0xbad0f11e length=" + wholeFile + "part 18 length=36 name=system " +
           "version=0x07016302 " + zero + " flags=0x00000000\n" +
           "part 21 length=0\n"
           "part 20 length=34 count=1\n"
           "  ref name=beta min=0x00000000 unused=0x00000000 max=0x00000000 weight=0\n"
           "part 1 length=36 name=beta version=0x06286600 time=1700000000 " +
           zero + " flags=0x00000000\npart 4\npart 9 length=68\n"},
  };
  for (const auto& c : cases) {
    // Adds the name of the case to any failure below, since the compared texts do not say which
    // file they come from.
    SCOPED_TRACE(c.what);
    std::string out;
    ASSERT_EQ(runCommand("python3 '" + test::sourcePath("tests/unit/files_part_reference.py") +
                             "' --parts '" + c.file + "'",
                         &out),
              0);
    // The stated length is the file's size less its 8-byte header.
    const std::string length = std::to_string(test::readFile(c.file).size() - 8);
    std::string expected = c.parts;
    // Puts the real length between "length=" and the remark. Each expected text has to contain
    // that remark, because insert throws when the search finds nothing.
    expected.insert(expected.find(" (the rest"), length);
    if (c.file == bundle) {
      // The first match belongs to the bundle's own header, which comes before its members. The
      // member's fixed build time further on stays in the comparison.
      const size_t time = out.find(" time=");
      ASSERT_NE(time, std::string::npos) << out;
      // Removes everything from the space before "time=" up to the next space, so "
      // time=1700000000 unused" becomes " unused" and the remaining fields stay one space apart.
      out.erase(time, out.find(' ', time + 1) - time);
    }
    EXPECT_EQ(out, expected);
  }
}

TEST(LpkTool, VerifyTellsTheReasons) {
  Lpk lpk;
  std::string pkg = lpk.build("base");
  std::string dir = lpk.dir.path();
  // Makes three damaged files. The byte changed in digest.lpk lies 80 from the end, ahead of the
  // signature, whose content takes the last 68. conv=notrunc keeps dd from cutting the file off
  // after that byte.
  std::string cmds =
      "cd '" + dir +
      "' && printf 'not a package' > garbage.lpk"
      " && head -c -20 base.lpk > truncated.lpk"
      // Flip one byte of the files content: the stored digest no longer matches.
      " && cp base.lpk digest.lpk && size=$(stat -c %s digest.lpk)"
      " && printf '\\377' | dd of=digest.lpk bs=1 seek=$((size - 80)) conv=notrunc status=none";
  ASSERT_EQ(runCommand(cmds), 0);
  // A package signed with this key is undamaged, so checking it against the test key must fail for
  // the signature and not for the digest.
  std::string otherKey = lpk.dir.file("other.key");
  ASSERT_EQ(lpk.run("keygen -o '" + otherKey + "'"), 0);
  std::string tree = lpk.makeTree("other-root");
  ASSERT_EQ(lpk.run("build --name other --version 1.0 --root '" + tree + "' --key '" + otherKey +
                    "' -o '" + dir + "/other.lpk'"),
            0);
  // The line is searched for as a part of the output; two entries stop before the closing bracket
  // because the reason goes on with details. Where the header can be read, the package is named by
  // name and version, as in "base-6.40".
  struct {
    const char* file;
    const char* line;
  } cases[] = {
      {"garbage.lpk", "garbage.lpk: FAILED (not a package file)"},
      {"truncated.lpk", "FAILED (truncated"},
      {"digest.lpk", "base-6.40: FAILED (digest differs)"},
      {"other.lpk", "other-1.0: FAILED (signature invalid)"},
      {"missing.lpk", "missing.lpk: FAILED (cannot read"},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(
        lpk.run("verify --public-key '" + lpk.publicKey + "' '" + dir + "/" + c.file + "'", &out),
        1)
        << c.file;
    EXPECT_NE(out.find(c.line), std::string::npos) << c.file << ": " << out;
  }
  std::string out;
  // One good package next to a bad one must still give status 1, so the status covers the whole
  // run and not just one of the files.
  EXPECT_EQ(
      lpk.run("verify --public-key '" + lpk.publicKey + "' '" + pkg + "' '" + dir + "/other.lpk'",
              &out),
      1);
}

TEST(LpkTool, BundleCarriesMembersAsTheyStand) {
  Lpk lpk;
  std::string a = lpk.build("alpha");
  std::string b = lpk.build("beta");
  std::string bundle = lpk.dir.file("system.lpk");
  // The order of the members on the command line matters below: beta is given last, so its bytes
  // must end the bundle.
  ASSERT_EQ(lpk.run("bundle --name system --version 7.1rc2 --optional beta --key '" + lpk.key +
                    "' -o '" + bundle + "' '" + a + "' '" + b + "'"),
            0);
  std::string out;
  EXPECT_EQ(lpk.run("verify --public-key '" + lpk.publicKey + "' '" + bundle + "'", &out), 0);
  // Verifying a bundle checks its members, with a line for each in their order and none for the
  // bundle itself.
  EXPECT_EQ(out, bundle + ": alpha-6.40: OK\n" + bundle + ": beta-6.40: OK\n");
  ASSERT_EQ(lpk.run("info --public-key '" + lpk.publicKey + "' '" + bundle + "'", &out), 0);
  EXPECT_NE(out.find("bundle system\n  version       7.1rc2"), std::string::npos) << out;
  EXPECT_NE(out.find("optional      beta"), std::string::npos);
  EXPECT_NE(out.find("member alpha"), std::string::npos);
  // The member bytes are carried unchanged: the bundle ends with beta's parts.
  ASSERT_EQ(runCommand("tail -c +9 '" + b + "' > '" + lpk.dir.file("beta.parts") +
                       "' && tail -c $(stat -c %s '" + lpk.dir.file("beta.parts") + "') '" +
                       bundle + "' | cmp -s - '" + lpk.dir.file("beta.parts") + "'"),
            0);

  std::string err;
  EXPECT_EQ(lpk.run("bundle --name s --version 1.0 --key '" + lpk.key + "' -o '" +
                        lpk.dir.file("x.lpk") + "' '" + bundle + "'",
                    nullptr, &err),
            1)
      << "a bundle is not a member";
  // The name given to --optional has to be that of a member. Here alpha is the only one, so gamma
  // is bad usage with status 2, while the bundle given as a member above was a failure with status
  // 1.
  EXPECT_EQ(lpk.run("bundle --name s --version 1.0 --optional gamma --key '" + lpk.key + "' -o '" +
                    lpk.dir.file("x.lpk") + "' '" + a + "'"),
            2);
}

TEST(LpkTool, BadUsageAndUnsafeKeys) {
  Lpk lpk;
  std::string tree = lpk.makeTree("root");
  // Supplies a usable tree, key and output path, so that the arguments of each case are the only
  // reason to fail.
  std::string common =
      " --root '" + tree + "' --key '" + lpk.key + "' -o '" + lpk.dir.file("o.lpk") + "'";
  struct {
    const char* args;
    const char* message;
  } cases[] = {
      {"build --name x --version 6.4x", "bad version '6.4x'"},
      {"build --name seventeen-chars-x --version 1.0", "longer than 16 characters"},
      {"build --name .hidden --version 1.0", "begins with '.'"},
      {"build --name x --version 1.0 --depends 'a>>1'", "bad reference"},
      {"build --name x --version 1.0 --provides 'a:heavy'", "bad weight"},
      {"build --name x --version 1.0 --bogus", "unknown option '--bogus'"},
      {"build --name x --version 1.0 --flags -1", "bad --flags"},
  };
  // The long name has 17 characters, one more than allowed, so the case sits right at the limit.
  // Some references hold characters that the shell would interpret and are quoted inside the
  // arguments for that reason.
  for (const auto& c : cases) {
    std::string err;
    EXPECT_EQ(lpk.run(std::string(c.args) + common, nullptr, &err), 2) << c.args;
    EXPECT_NE(err.find(c.message), std::string::npos) << c.args << ": " << err;
  }
  std::string err;
  EXPECT_EQ(lpk.run("frobnicate", nullptr, &err), 2);
  // Asking for help is not an error, even with the required options missing.
  EXPECT_EQ(lpk.run("build --help"), 0);
  // Has to come after the cases above, which need the key to be acceptable. From here on the group
  // and others can read it.
  runCommand("chmod 644 '" + lpk.key + "'");
  EXPECT_EQ(lpk.run("build --name x --version 1.0" + common, nullptr, &err), 1);
  // The message must tell the user the mode to set, so looking for the number is enough.
  EXPECT_NE(err.find("600"), std::string::npos) << err;
  // The rejected builds in the table named the same output file, so this check covers them as well
  // as the last one.
  EXPECT_EQ(test::readFile(lpk.dir.file("o.lpk")).size(), 0u) << "nothing written";
}

}  // namespace
}  // namespace qv
