#include "pkg/file_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace qv {
namespace {

std::vector<std::string> pathsOf(const FileList& list) {
  return std::vector<std::string>(list.begin(), list.end());
}

// A database "files" text becomes its paths as the set of them would: one a
// line with a "/" in front, empty lines skipped, duplicates once, in name
// order whatever the order of the lines.
TEST(FileList, TextBecomesOrderedPaths) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> paths;
  } cases[] = {
      {"in order", "flash/a\nflash/b\n", {"/flash/a", "/flash/b"}},
      {"no last newline", "flash/a\nflash/b", {"/flash/a", "/flash/b"}},
      {"empty lines", "\n\nflash/a\n\n", {"/flash/a"}},
      {"leading slash kept", "/./x\n./y\n", {"/./x", "/./y"}},
      {"out of order", "flash/c\nflash/a\nflash/b\n", {"/flash/a", "/flash/b", "/flash/c"}},
      {"duplicates", "flash/a\nflash/a\n/flash/a\n", {"/flash/a"}},
      {"signed bytes", "flash/a\nflash/\xc3\xa9\n", {"/flash/\xc3\xa9", "/flash/a"}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) {
    FileList list;
    list.assignText(c.text);
    EXPECT_EQ(pathsOf(list), c.paths) << c.name;
    EXPECT_EQ(list.size(), c.paths.size()) << c.name;
    EXPECT_EQ(list.empty(), c.paths.empty()) << c.name;
  }
}

TEST(FileList, InsertsJoinTheLoadedPaths) {
  FileList list;
  list.assignText("flash/b\nflash/d\n");
  EXPECT_TRUE(list.insert(std::string("/flash/c")).second);
  EXPECT_FALSE(list.insert(std::string("/flash/b")).second);
  EXPECT_EQ(pathsOf(list), (std::vector<std::string>{"/flash/b", "/flash/c", "/flash/d"}));
  EXPECT_EQ(list.count("/flash/d"), 1u);
  list.clear();
  EXPECT_TRUE(list.empty());
  list = {"/z", "/a"};
  EXPECT_EQ(pathsOf(list), (std::vector<std::string>{"/a", "/z"}));
  // New text replaces everything before it.
  list.assignText("flash/x\n");
  EXPECT_EQ(pathsOf(list), std::vector<std::string>{"/flash/x"});
}

// A list given as a file is read when its paths are first asked for.
TEST(FileList, FileIsReadWhenFirstNeeded) {
  test::TempDir dir;
  test::writeText(dir.file("files"), "flash/one\nflash/two\n");
  FileList list;
  list.assignFile(dir.file("files"));
  test::writeText(dir.file("files"), "flash/three\n");
  EXPECT_EQ(pathsOf(list), std::vector<std::string>{"/flash/three"});
  test::writeText(dir.file("files"), "flash/four\n");
  EXPECT_EQ(pathsOf(list), std::vector<std::string>{"/flash/three"});  // read once

  FileList missing;
  missing.assignFile(dir.file("none"));
  EXPECT_TRUE(missing.empty());
}

}  // namespace
}  // namespace qv
