#include "pkg/file_plan.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "sandbox.h"
#include "test_support.h"

namespace qv {
namespace {

using test::TempDir;

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::string contents(const std::string& path) {
  std::vector<uint8_t> bytes = test::readFile(path);
  return std::string(bytes.begin(), bytes.end());
}

mode_t permissions(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Stages text for target; returns the temporary file's path.
std::string stage(FilePlan& plan, const std::string& target, const std::string& text,
                  mode_t mode = 0) {
  StagedOutput out = plan.stageFile(target, text.size() + 1, mode);
  out.write(text);
  EXPECT_TRUE(out.close()) << target;
  auto it = plan.entries().find(target);
  return it == plan.entries().end() ? std::string() : it->second.source;
}

TEST(ParentDirectory, AsDirnameAfterTrailingSlashes) {
  struct Case {
    const char* path;
    const char* parent;
  } cases[] = {
      {"/flash/var", "/flash"},
      {"/flash/var/", "/flash"},
      {"/flash//var", "/flash"},
      {"/x", "/"},
      {"/", "/"},
      {"//x", "/"},
      {"x", "."},
      {"x/", "."},
      {"./bin/ls", "./bin"},
      {"./bin", "."},
      {".", "."},
      {"a/b/c", "a/b"},
  };
  for (const Case& c : cases) EXPECT_EQ(parentDirectory(c.path), c.parent) << c.path;
}

TEST(FilePlan, StagesBesideTheTargetAndMovesAtCommit) {
  TempDir dir;
  std::string target = dir.file("usr/lib/deep/file");  // none of these directories exist yet
  FilePlan plan;
  std::string temporary = stage(plan, target, "content", 0755);
  // The nearest existing ancestor holds the staged file until commit.
  EXPECT_EQ(parentDirectory(temporary), dir.path());
  EXPECT_EQ(temporary.substr(dir.path().size()).substr(0, 4), "/tmp");
  EXPECT_EQ(contents(temporary), "content");
  EXPECT_EQ(permissions(temporary), 0755u);
  EXPECT_FALSE(exists(target));
  ASSERT_EQ(plan.entries().size(), 1u);
  EXPECT_EQ(plan.entries().begin()->second.kind, FilePlan::Kind::StagedFile);

  plan.commit();
  EXPECT_EQ(contents(target), "content");
  EXPECT_EQ(permissions(target), 0755u);
  EXPECT_FALSE(exists(temporary));
  EXPECT_TRUE(plan.entries().empty());
}

TEST(FilePlan, ModeZeroKeepsTheCreationMode) {
  TempDir dir;
  FilePlan plan;
  std::string temporary = stage(plan, dir.file("f"), "x", 0);
  EXPECT_EQ(permissions(temporary), 0600u);
}

TEST(FilePlan, LaterRequestWins) {
  TempDir dir;
  std::string target = dir.file("t");
  test::writeText(dir.file("moved"), "moved");

  {  // a second staged file: the first temporary file is gone at once
    FilePlan plan;
    std::string first = stage(plan, target, "first");
    std::string second = stage(plan, target, "second");
    EXPECT_NE(first, second);
    EXPECT_FALSE(exists(first));
    plan.commit();
    EXPECT_EQ(contents(target), "second");
  }
  {  // a move replacing a staged file deletes the staged file
    FilePlan plan;
    std::string staged = stage(plan, target, "staged");
    plan.scheduleMove(dir.file("moved"), target);
    EXPECT_FALSE(exists(staged));
    plan.commit();
    EXPECT_EQ(contents(target), "moved");
    EXPECT_FALSE(exists(dir.file("moved")));
  }
  {  // a staged file replacing a move deletes nothing
    test::writeText(dir.file("moved"), "moved");
    FilePlan plan;
    plan.scheduleMove(dir.file("moved"), target);
    stage(plan, target, "staged");
    EXPECT_TRUE(exists(dir.file("moved")));
    plan.commit();
    EXPECT_EQ(contents(target), "staged");
    EXPECT_TRUE(exists(dir.file("moved")));
  }
  {  // a removal replacing a staged file of an existing path removes it
    FilePlan plan;
    std::string staged = stage(plan, target, "staged");
    plan.scheduleRemove(target);
    EXPECT_FALSE(exists(staged));
    ASSERT_EQ(plan.entries().size(), 1u);
    EXPECT_EQ(plan.entries().begin()->second.kind, FilePlan::Kind::Remove);
    plan.commit();
    EXPECT_FALSE(exists(target));
  }
}

TEST(FilePlan, RemoveOfAMissingPathCancels) {
  TempDir dir;
  std::string target = dir.file("new");
  FilePlan plan;
  std::string staged = stage(plan, target, "data");
  plan.scheduleRemove(target);
  EXPECT_TRUE(plan.entries().empty());
  EXPECT_TRUE(exists(staged));  // left where it was while the plan lives
  plan.commit();
  EXPECT_FALSE(exists(target));
  EXPECT_FALSE(exists(staged));  // and gone with the plan's other leftovers
}

TEST(FilePlan, DroppedWithoutCommitDeletesItsTemporaryFiles) {
  TempDir dir;
  test::writeText(dir.file("old"), "old");
  test::writeText(dir.file("keep"), "keep");
  std::vector<std::string> temporaries;
  {
    FilePlan plan;
    temporaries.push_back(stage(plan, dir.file("old"), "new"));
    temporaries.push_back(stage(plan, dir.file("a/b"), "new"));
    temporaries.push_back(stage(plan, dir.file("cancelled"), "new"));
    plan.scheduleRemove(dir.file("cancelled"));
    plan.scheduleRemove(dir.file("keep"));
    plan.scheduleSymlink("/x", dir.file("link"));
    for (const std::string& t : temporaries) EXPECT_TRUE(exists(t)) << t;
  }
  for (const std::string& t : temporaries) EXPECT_FALSE(exists(t)) << t;
  EXPECT_EQ(contents(dir.file("old")), "old");
  EXPECT_EQ(contents(dir.file("keep")), "keep");
  EXPECT_FALSE(exists(dir.file("a")));
  EXPECT_FALSE(exists(dir.file("link")));
  std::string listing;
  test::runCommand("ls -A '" + dir.path() + "'", &listing);
  EXPECT_EQ(listing, "keep\nold\n");
}

TEST(FilePlan, RemoveEmptiesADirectoryOneLevelDeep) {
  TempDir dir;
  std::string full = dir.file("full");
  std::string flat = dir.file("flat");
  ASSERT_EQ(
      test::runCommand("mkdir -p '" + full + "/sub' '" + flat + "' && touch '" + full + "/a' '" +
                       full + "/.hidden' '" + full + "/sub/b' '" + flat + "/a' '" + flat + "/b'"),
      0);
  FilePlan plan;
  plan.scheduleRemove(full);
  plan.scheduleRemove(flat);
  plan.commit();
  EXPECT_FALSE(exists(full + "/a"));
  EXPECT_TRUE(exists(full + "/.hidden"));
  EXPECT_TRUE(exists(full + "/sub/b"));
  EXPECT_TRUE(exists(full));
  EXPECT_FALSE(exists(flat));
}

TEST(FilePlan, RemovalsComeBeforeMoves) {
  // The key of the directory's removal sorts after the file that takes its
  // place, so only a removal pass ahead of the moves lets the rename succeed.
  TempDir dir;
  std::string place = dir.file("place");
  ASSERT_EQ(test::runCommand("mkdir '" + place + "' && touch '" + place + "/old'"), 0);
  FilePlan plan;
  plan.scheduleRemove(place + "/");
  stage(plan, place, "file now");
  ASSERT_EQ(plan.entries().begin()->first, place);
  plan.commit();
  EXPECT_EQ(contents(place), "file now");
}

TEST(FilePlan, PrepareDirectory) {
  TempDir dir;
  std::string existing = dir.file("dir");
  std::string file = dir.file("file");
  ASSERT_EQ(::mkdir(existing.c_str(), 0755), 0);
  test::writeText(file, "x");
  test::writeText(dir.file("src"), "x");

  struct Case {
    const char* name;
    std::string path;
    void (*pending)(FilePlan&, const std::string& path, const std::string& dir);
    bool expected;
    size_t entriesAfter;
  } cases[] = {
      {"existing directory", existing, nullptr, true, 0},
      {"missing path", dir.file("missing"), nullptr, true, 0},
      {"regular file", file, nullptr, false, 0},
      {"regular file named as a directory", file + "/", nullptr, false, 0},
      {"below a regular file", file + "/sub", nullptr, false, 0},
      {"existing directory with a trailing slash", existing + "/", nullptr, true, 0},
      {"directory with pending removal", existing,
       [](FilePlan& p, const std::string& path, const std::string&) { p.scheduleRemove(path); },
       true, 0},
      {"file with pending removal", file,
       [](FilePlan& p, const std::string& path, const std::string&) { p.scheduleRemove(path); },
       false, 0},
      {"pending staged file", dir.file("missing"),
       [](FilePlan& p, const std::string& path, const std::string&) { p.stageFile(path, 1, 0); },
       false, 1},
      {"pending move", dir.file("missing"),
       [](FilePlan& p, const std::string& path, const std::string& d) {
         p.scheduleMove(d + "/src", path);
       },
       false, 1},
      {"pending symlink", dir.file("missing"),
       [](FilePlan& p, const std::string& path, const std::string&) {
         p.scheduleSymlink("/x", path);
       },
       false, 1},
  };
  for (const Case& c : cases) {
    FilePlan plan;
    if (c.pending) c.pending(plan, c.path, dir.path());
    EXPECT_EQ(plan.prepareDirectory(c.path), c.expected) << c.name;
    EXPECT_EQ(plan.entries().size(), c.entriesAfter) << c.name;
  }
  // The cancelled removal leaves the directory in place at commit.
  FilePlan plan;
  plan.scheduleRemove(existing);
  plan.prepareDirectory(existing);
  plan.commit();
  EXPECT_TRUE(exists(existing));
}

TEST(FilePlan, SymlinkReplacesWhatIsThereAndMakesItsDirectories) {
  TempDir dir;
  test::writeText(dir.file("l"), "old file");
  FilePlan plan;
  plan.scheduleSymlink("/flash/bootimage", dir.file("l"));
  plan.scheduleSymlink("target text", dir.file("new/dirs/l"));
  plan.commit();
  char text[64] = {};
  ASSERT_GT(::readlink(dir.file("l").c_str(), text, sizeof text - 1), 0);
  EXPECT_STREQ(text, "/flash/bootimage");
  std::fill(std::begin(text), std::end(text), '\0');
  ASSERT_GT(::readlink(dir.file("new/dirs/l").c_str(), text, sizeof text - 1), 0);
  EXPECT_STREQ(text, "target text");
}

TEST(FilePlan, MoveAcrossFileSystemsFallsBackToACopy) {
  // Two file systems for certain: the sandbox's /ram and /flash are tmpfs
  // mounts of their own, which only root can make.
  QV_REQUIRE_SANDBOX();
  test::SandboxOptions o;
  o.flashSize = "4m";
  o.ramSize = "4m";
  int rc = test::runInSandbox(o, [] {
    struct stat a, b;
    if (::stat("/ram", &a) != 0 || ::stat("/flash", &b) != 0 || a.st_dev == b.st_dev) return 10;
    std::string data(100000, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 % 251);
    test::writeText("/ram/moved", data);
    ::chmod("/ram/moved", 0751);
    FilePlan plan;
    plan.scheduleMove("/ram/moved", "/flash/sub/copied");
    plan.commit();
    if (contents("/flash/sub/copied") != data) return 11;
    if (permissions("/flash/sub/copied") != 0751u) return 12;
    if (!exists("/ram/moved")) return 13;  // a moved file that had to be copied stays
    return 0;
  });
  // 10 one file system, 11 contents, 12 permissions, 13 source gone
  EXPECT_EQ(rc, 0);
}

TEST(FilePlan, RenameFailureIsReportedAndTheRestGoesOn) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.file("occupied").c_str(), 0755), 0);
  test::writeText(dir.file(("occupied/x")), "x");
  FilePlan plan;
  stage(plan, dir.file("occupied"), "cannot replace a directory");
  stage(plan, dir.file("z"), "fine");
  testing::internal::CaptureStderr();
  plan.commit();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, std::string("rename: ") + std::strerror(EISDIR) + "\n");
  EXPECT_EQ(contents(dir.file("z")), "fine");
  std::string listing;
  test::runCommand("ls -A '" + dir.path() + "'", &listing);
  EXPECT_EQ(listing, "occupied\nz\n");  // no temporary file left behind
}

TEST(CopyFile, RegularFilesOnly) {
  TempDir dir;
  std::string big(3 * 16384 + 5, 'q');
  test::writeText(dir.file("big"), big);
  test::writeText(dir.file("empty"), "");
  ::chmod(dir.file("big").c_str(), 0640);
  EXPECT_TRUE(copyFile(dir.file("big"), dir.file("big.copy")));
  EXPECT_EQ(contents(dir.file("big.copy")), big);
  EXPECT_EQ(permissions(dir.file("big.copy")), 0640u);
  EXPECT_TRUE(copyFile(dir.file("empty"), dir.file("empty.copy")));
  EXPECT_TRUE(exists(dir.file("empty.copy")));
  EXPECT_FALSE(copyFile(dir.file("missing"), dir.file("x")));
  EXPECT_FALSE(copyFile(dir.path(), dir.file("y")));
  EXPECT_FALSE(copyFile(dir.file("big"), dir.file("no/such/dir/z")));
  EXPECT_FALSE(exists(dir.file("x")));
  EXPECT_FALSE(exists(dir.file("y")));
}

TEST(MakeDirectories, CreatesMissingAncestors) {
  TempDir dir;
  makeDirectories(dir.file("a/b/c"));
  struct stat st;
  ASSERT_EQ(::stat(dir.file("a/b/c").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  makeDirectories(dir.file("a/b/c"));  // already there: nothing happens
  test::writeText(dir.file("file"), "");
  makeDirectories(dir.file("file/d"));  // cannot: returns without creating anything
  EXPECT_FALSE(exists(dir.file("file/d")));
}

TEST(StagedOutput, KeepsTheFirstErrorAndStaysFailed) {
  UniqueFd full(::open("/dev/full", O_WRONLY));
  ASSERT_TRUE(full.valid());
  StagedOutput out(std::move(full), 0);
  out.write("small");  // buffered: nothing written yet
  EXPECT_TRUE(out.good());
  EXPECT_FALSE(out.flush());
  EXPECT_EQ(out.error(), ENOSPC);
  out.write("more");
  EXPECT_FALSE(out.close());
  EXPECT_EQ(out.error(), ENOSPC);

  StagedOutput notCreated(UniqueFd(), ENOENT);
  EXPECT_FALSE(notCreated.good());
  EXPECT_EQ(notCreated.error(), ENOENT);
  EXPECT_FALSE(notCreated.close());

  UniqueFd big(::open("/dev/full", O_WRONLY));
  StagedOutput direct(std::move(big), 0);
  std::string piece(64 * 1024, 'x');  // larger than the buffer: written at once
  direct.write(piece);
  EXPECT_EQ(direct.error(), ENOSPC);
}

}  // namespace
}  // namespace qv
