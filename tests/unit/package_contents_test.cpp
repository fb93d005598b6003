/*
 * Builds small package files from hand-made entries, unpacks them below a scratch root and checks
 * what was recorded, planned, printed and finally left on disk. The shared helper reads the files
 * part, collects the work in a plan and commits the plan only on success, so a failed package must
 * leave no files. The cases cover which entries become files, progress output, damaged or
 * shortened data, and paths that try to leave the root. The last test checks how a target path is
 * put together.
 */
#include "pkg/package_contents.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine_fixtures.h"
#include "pkg/package_database.h"
#include "pkgfile/package_file_reader.h"

namespace qv {
namespace {

using test::RawEntry;
using test::TempDir;

constexpr uint16_t kFile = 0x81A4;  // regular, 0644
// directory, 0755
constexpr uint16_t kDir = 0x41ED;
// symbolic link, 0777
constexpr uint16_t kLink = 0xA1FF;

struct Outcome {
  bool result = false;
  std::string output;                       // standard output, whole
  std::vector<std::string> files;           // the package's files afterwards
  std::vector<std::string> tree;            // what commit left below the root, with contents
  std::vector<std::string> plannedTargets;  // plan keys before commit
};

// Gives one sorted line per file, as path, octal mode and contents, or path and "link" for a
// symbolic link. Directories are not listed, so an empty one left behind does not show. A newline
// inside a file's contents would split its line.
std::string listTree(const std::string& root) {
  std::string out;
  test::runCommand("cd '" + root +
                       "' && find . -mindepth 1 \\( -type f -printf '%P %m ' -exec cat {} \\; "
                       "-printf '\\n' \\) -o \\( -type l -printf '%P link\\n' \\) | sort",
                   &out);
  return out;
}

// Runs unpackFiles in the relative form inside a scratch root and commits
// when it succeeds.
Outcome unpack(const std::vector<uint8_t>& compressed, bool disabled = false,
               std::string* treeText = nullptr) {
  Outcome o;
  TempDir dir;
  test::writeFile(dir.file("p.lpk"), test::packageWithFilesPart("pkg", compressed));
  ::mkdir(dir.file("root").c_str(), 0755);
  UniqueFd fd(::open(dir.file("p.lpk").c_str(), O_RDONLY));
  PackageFileReader reader(fd.get(), true);
  // Only the files part is asked for, and the reader must stand on it before unpackFiles takes
  // over.
  reader.acceptPart(kPartFiles);
  EXPECT_EQ(reader.nextPart(), kPartFiles);
  InstalledPackage p("pkg");
  // This version appears as "1.0" in the messages, as in "pkg-1.0".
  p.version = 0x01006600;
  p.disabled = disabled;
  // The database is one object shared by all tests in the process. A bar equal to the last one
  // shown prints nothing, so a status line left by an earlier test could swallow output expected
  // here.
  PackageDatabase::instance().statusLine.clear();
  PackageDatabase::instance().quiet = false;
  {
    // The order of these three matters: they are destroyed in reverse, so the plan goes while the
    // scratch root is still the working directory and its relative paths still lead to the staged
    // files. The block ends before the tree is listed, so the listing shows what remains after an
    // uncommitted plan is dropped.
    test::WorkingDirectory cwd(dir.file("root"));
    FilePlan plan;
    test::StdoutCapture out;
    o.result = unpackFiles(p, plan, reader, true);
    o.output = out.text();
    for (const auto& [target, op] : plan.entries()) o.plannedTargets.push_back(target);
    if (o.result) plan.commit();
  }
  PackageDatabase::instance().statusLine.clear();
  o.files.assign(p.files.begin(), p.files.end());
  std::string tree = listTree(dir.file("root"));
  if (treeText) *treeText = tree;
  size_t pos = 0;
  // The listing comes from sort, which ends each line with a newline, so find succeeds for every
  // line and pos always moves forward.
  while (pos < tree.size()) {
    size_t end = tree.find('\n', pos);
    o.tree.push_back(tree.substr(pos, end - pos));
    pos = end + 1;
  }
  return o;
}

// Tests compare this with the end of the output, since progress text may stand before it.
const char kBroken[] = "ERROR: installation of pkg-1.0 failed: broken package\n";

TEST(UnpackFiles, InstallsRegularFilesOnly) {
  // Only regular files with a zero fourth field are installed. The directory, the link, the fifo
  // and the entry marked 1 leave neither a recorded name nor a file, yet the entries behind them
  // must still be found at the right place.
  std::vector<RawEntry> entries = {
      {kDir, "etc", ""},
      {kFile, "etc/x", "hello"},
      {kLink, "etc/link", "x/y/zzz"},  // 7 bytes passed over, no link made
      {kFile, "etc/skipped", "not installed", 1},
      {0x81ED, "/bin/tool", "tool"},
      {0x8000, "no-mode", "m"},  // a mode word with no permission bits: chmod to 0
      {0x1000 | 0644, "fifo", ""},
  };
  Outcome o = unpack(test::pythonZlib(test::encodeEntries(entries)));
  ASSERT_TRUE(o.result) << o.output;
  EXPECT_EQ(o.files, (std::vector<std::string>{"./bin/tool", "./etc/x", "./no-mode"}));
  EXPECT_EQ(o.tree,
            (std::vector<std::string>{"bin/tool 755 tool", "etc/x 644 hello", "no-mode 0 m"}));
}

TEST(UnpackFiles, ShowsProgressAfterEachFile) {
  std::vector<RawEntry> entries = {{kFile, "a", "1"}, {kDir, "d", ""}, {kFile, "b", "2"}};
  Outcome o = unpack(test::pythonZlib(test::encodeEntries(entries)));
  ASSERT_TRUE(o.result);
  // The whole files part is read before the first entry is handed out (it is
  // far smaller than one input piece), so both bars show the same position.
  std::string bar = "installing pkg-1.0 [";
  size_t count = 0;
  for (size_t pos = 0; (pos = o.output.find(bar, pos)) != std::string::npos; pos += bar.size())
    ++count;
  EXPECT_EQ(count, 1u) << o.output;  // the second bar equals the first and prints nothing
  EXPECT_EQ(o.output.substr(0, 7), "\033[?25l\r");
  // The total of 91 bytes leaves room for one bar only, between 7 bytes before it and 7 after it.
  EXPECT_EQ(o.output.size(), 7 + 77 + 7u);
}

TEST(UnpackFiles, SamePathWithAndWithoutLeadingSlash) {
  // Both spellings lead to the target ./etc/x, so one name is recorded and the later entry's
  // contents win.
  std::vector<RawEntry> entries = {{kFile, "/etc/x", "first"}, {kFile, "etc/x", "second"}};
  Outcome o = unpack(test::pythonZlib(test::encodeEntries(entries)));
  ASSERT_TRUE(o.result);
  EXPECT_EQ(o.files, std::vector<std::string>{"./etc/x"});
  EXPECT_EQ(o.tree, std::vector<std::string>{"etc/x 644 second"});
}

TEST(UnpackFiles, DisabledPackageGoesBelowX) {
  Outcome o = unpack(test::pythonZlib(test::encodeEntries({{kFile, "bin/ls", "ls"}})), true);
  ASSERT_TRUE(o.result);
  EXPECT_EQ(o.files, std::vector<std::string>{"./x/pkg/bin/ls"});
  EXPECT_EQ(o.tree, std::vector<std::string>{"x/pkg/bin/ls 644 ls"});
}

TEST(UnpackFiles, LargeFilesAcrossBuffersByTwoCompressors) {
  std::string big(300000, '\0');
  // A fixed seed gives the same bytes on each run, so a failure can be repeated.
  uint32_t x = 12345;
  for (char& c : big) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>((x >> 16) % 7 + 'a');  // compressible, but not trivially
  }
  std::vector<RawEntry> entries;
  // Sizes run from 1 to 19 * 997 + 1 = 18944 bytes, which puts the entry headers at many different
  // offsets in the unpacked data.
  for (int i = 0; i < 20; ++i)
    entries.push_back({kFile, "small/" + std::to_string(i), std::string(i * 997 + 1, 'z')});
  entries.push_back({kFile, "big", big});
  entries.push_back({kFile, "after", "tail"});
  std::vector<uint8_t> raw = test::encodeEntries(entries);
  for (const auto& compressed :
       {test::pythonZlib(raw, 9), test::pigzZlib(raw), test::pythonZlib(raw, 0)}) {
    std::string tree;
    Outcome o = unpack(compressed, false, &tree);
    ASSERT_TRUE(o.result);
    // 20 small files, "big" and "after".
    EXPECT_EQ(o.files.size(), 22u);
    EXPECT_NE(tree.find("big 644 " + big + "\n"), std::string::npos);
    EXPECT_NE(tree.find("after 644 tail\n"), std::string::npos);
    EXPECT_NE(tree.find("small/19 644 " + std::string(19 * 997 + 1, 'z') + "\n"),
              std::string::npos);
  }
}

TEST(UnpackFiles, DamagedStreams) {
  // Bytes like these hardly compress, so half of the compressed stream ends well inside the second
  // file, behind its header and path.
  std::string noisy(5000, '\0');
  uint32_t x = 1;
  for (char& c : noisy) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 24);
  }
  std::vector<RawEntry> entries = {{kFile, "first", "1111"}, {kFile, "second", noisy}};
  std::vector<uint8_t> raw = test::encodeEntries(entries);
  // The first entry takes a 30-byte header, 5 bytes for the path "first" and 4 for its contents,
  // so the second one starts at 39.
  size_t firstEnd = 30 + 5 + 4;
  // The shortened data is compressed anew, so the zlib stream itself is complete and only the
  // entries inside it end early.
  auto cut = [&](size_t rawLength) {
    return test::pigzZlib(
        std::vector<uint8_t>(raw.begin(), raw.begin() + static_cast<long>(rawLength)));
  };
  std::vector<uint8_t> whole = test::pigzZlib(raw);
  std::vector<uint8_t> truncatedStream(whole.begin(),
                                       whole.begin() + static_cast<long>(whole.size() / 2));
  std::vector<uint8_t> badHeader = whole;
  badHeader[0] ^= 0xFF;

  // Data that ends before or within a header counts as the normal end of the entries; once a
  // header is complete, a missing part of the path or contents makes the package broken. Cutting
  // at 39 + 33 leaves 3 of the 6 letters of "second", so that name is not recorded. Cutting at 39
  // + 36 + 100 leaves 100 of its 5000 bytes, and the name is already recorded although the file is
  // incomplete.
  struct Case {
    const char* name;
    std::vector<uint8_t> compressed;
    bool result;
    bool broken;  // "broken package" printed
    std::vector<std::string> files;
  } cases[] = {
      {"ends before a header", cut(firstEnd), true, false, {"./first"}},
      {"ends inside a header", cut(firstEnd + 10), true, false, {"./first"}},
      {"ends inside a path", cut(firstEnd + 33), false, true, {"./first"}},
      {"ends inside a file's bytes",
       cut(firstEnd + 30 + 6 + 100),
       false,
       true,
       {"./first", "./second"}},
      {"ends inside the first file", cut(30 + 5 + 2), false, true, {"./first"}},
      {"compressed data cut off", truncatedStream, false, true, {"./first", "./second"}},
      {"not a zlib stream", badHeader, true, false, {}},
      {"decompresses to nothing", test::pigzZlib({}), true, false, {}},
      {"empty part", {}, true, false, {}},
  };
  for (const Case& c : cases) {
    Outcome o = unpack(c.compressed);
    EXPECT_EQ(o.result, c.result) << c.name;
    EXPECT_EQ(o.files, c.files) << c.name;
    // The length is compared first, because the subtraction is unsigned and would wrap for output
    // shorter than the message.
    bool broken =
        o.output.size() >= sizeof kBroken - 1 &&
        o.output.compare(o.output.size() - (sizeof kBroken - 1), std::string::npos, kBroken) == 0;
    EXPECT_EQ(broken, c.broken) << c.name << ": " << o.output;
    if (!c.result)
      EXPECT_TRUE(o.tree.empty()) << c.name;  // the dropped plan took its staged files along
  }
}

TEST(UnpackFiles, DataEndingInsideAPassedOverEntryEndsTheEntries) {
  // The link claims 1000 bytes but only the 6 of "target" follow. Running out while passing over
  // an entry is a normal end, unlike running out inside a file to be installed.
  std::vector<RawEntry> entries = {{kFile, "a", "a"}, {kLink, "l", "target", 0, 1000}};
  Outcome o = unpack(test::pigzZlib(test::encodeEntries(entries)));
  EXPECT_TRUE(o.result);
  EXPECT_EQ(o.files, std::vector<std::string>{"./a"});
}

TEST(UnpackFiles, PathsThatLeaveTheRootMakeThePackageBroken) {
  // The path rule holds for entries that would not be installed too, such as a directory or a
  // skipped file. In the first case "ok" comes before the bad path and must vanish with the plan.
  // The explicit lengths 14 and 7 keep the bytes after the zero, where a plain literal would stop.
  struct Case {
    const char* name;
    std::vector<RawEntry> entries;
  } cases[] = {
      {"dot-dot file", {{kFile, "ok", "1"}, {kFile, "../escape", "x"}}},
      {"dot-dot inside", {{kFile, "etc/../../escape", "x"}}},
      {"dot-dot at the end", {{kFile, "etc/..", "x"}}},
      {"absolute dot-dot", {{kFile, "/../../etc/passwd", "x"}}},
      {"dot-dot directory entry", {{kDir, "..", ""}, {kFile, "ok", "1"}}},
      {"dot-dot skipped file", {{kFile, "../x", "x", 1}}},
      {"names no file", {{kFile, "/", "x"}}},
      {"names only dots", {{kFile, "./.", "x"}}},
      {"empty path", {{kFile, "", "x"}}},
      {"zero byte and dot-dot", {{kFile, std::string("etc/x\0/../../y", 14), "x"}}},
      {"zero byte", {{kFile, std::string("etc/x\0y", 7), "x"}}},
  };
  for (const Case& c : cases) {
    Outcome o = unpack(test::pigzZlib(test::encodeEntries(c.entries)));
    EXPECT_FALSE(o.result) << c.name;
    EXPECT_EQ(o.output.substr(o.output.size() - (sizeof kBroken - 1)), kBroken) << c.name;
    EXPECT_TRUE(o.tree.empty()) << c.name;
    // The plan is checked as well as the disk, so a path with dots may not even get as far as
    // being planned.
    for (const std::string& t : o.plannedTargets)
      EXPECT_EQ(t.find(".."), std::string::npos) << c.name;
  }
  // Names that merely begin with dots are ordinary.
  Outcome o = unpack(
      test::pigzZlib(test::encodeEntries({{kFile, "..config", "c"}, {kFile, "./a/.b", "b"}})));
  EXPECT_TRUE(o.result);
  // The path is kept as written behind "./", which is why the second name starts with "././".
  EXPECT_EQ(o.files, (std::vector<std::string>{"./..config", "././a/.b"}));
}

TEST(UnpackFiles, StagingFailureNamesTheEntry) {
  // The entry's directory is a regular file, so no temporary file can be made there.
  TempDir dir;
  test::writeFile(dir.file("p.lpk"),
                  test::packageWithFilesPart(
                      "pkg", test::pythonZlib(test::encodeEntries({{kFile, "f/inside", "x"}}))));
  ::mkdir(dir.file("root").c_str(), 0755);
  test::writeText(dir.file("root/f"), "a file");
  UniqueFd fd(::open(dir.file("p.lpk").c_str(), O_RDONLY));
  PackageFileReader reader(fd.get(), true);
  reader.acceptPart(kPartFiles);
  ASSERT_EQ(reader.nextPart(), kPartFiles);
  InstalledPackage p("pkg");
  p.version = 0x01006600;
  // The working directory is set before the plan is made, so it is still in force when the plan is
  // destroyed.
  test::WorkingDirectory cwd(dir.file("root"));
  FilePlan plan;
  test::StdoutCapture out;
  EXPECT_FALSE(unpackFiles(p, plan, reader, true));
  // The message shows the path as the package has it, without the "./" of the target.
  EXPECT_EQ(out.text(),
            "ERROR: installation of pkg-1.0 failed: could not create f/inside: Not a directory\n");
  // A name is recorded only once its temporary file exists, so a failure to create that file
  // leaves the list empty.
  EXPECT_TRUE(p.files.empty());
}

// The target is the root, /flash or "." in the relative form, then x and the package's name when
// it is disabled, then the path without its leading slash.
TEST(ContentTarget, PathRule) {
  InstalledPackage enabled("pkg");
  InstalledPackage disabled("pkg");
  disabled.disabled = true;
  EXPECT_EQ(contentTarget(enabled, "bin/ls", false), "/flash/bin/ls");
  EXPECT_EQ(contentTarget(enabled, "/bin/ls", false), "/flash/bin/ls");
  EXPECT_EQ(contentTarget(disabled, "bin/ls", false), "/flash/x/pkg/bin/ls");
  EXPECT_EQ(contentTarget(enabled, "bin/ls", true), "./bin/ls");
  EXPECT_EQ(contentTarget(disabled, "/bin/ls", true), "./x/pkg/bin/ls");
}

}  // namespace
}  // namespace qv
