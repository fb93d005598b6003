#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <string>

#include "pkg/file_plan.h"
#include "sandbox.h"
#include "test_support.h"

namespace qv {
namespace {

mode_t permissionsOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::string stagedPath(const FilePlan& plan, const std::string& target) {
  auto it = plan.entries().find(target);
  return it == plan.entries().end() ? std::string() : it->second.source;
}

// The staged file has exactly the mode asked for, whatever the creation mask
// would have taken from it, the set-ID and sticky bits included; the type
// bits of a package entry's mode play no part.
TEST(FilePlanStaging, StagedFilesHaveTheirModeWhateverTheMask) {
  struct Case {
    mode_t mask, mode, expected;
  } cases[] = {
      {022, 0644, 0644},    {022, 0755, 0755},      {022, 0666, 0666},    {077, 0644, 0644},
      {0, 0777, 0777},      {022, 04755, 04755},    {022, 01777, 01777},  {022, 0100644, 0644},
      {022, 0100000, 0},    {022, 0444, 0444},      {027, 0640, 0640},    {027, 0, 0600},
  };
  test::TempDir dir;
  const mode_t saved = ::umask(022);
  int n = 0;
  for (const Case& c : cases) {
    ::umask(c.mask);
    FilePlan plan;
    const std::string target = dir.file("f" + std::to_string(n++));
    StagedOutput out = plan.stageFile(target, 4, c.mode);
    out.write("data");
    EXPECT_TRUE(out.close());
    EXPECT_EQ(permissionsOf(stagedPath(plan, target)), c.expected)
        << std::oct << c.mask << " " << c.mode;
    plan.commit();
    EXPECT_EQ(permissionsOf(target), c.expected) << std::oct << c.mask << " " << c.mode;
  }
  ::umask(saved);
}

// Directories below a missing one stage in the same existing ancestor; once
// commit has made them, the next plan stages in them.
TEST(FilePlanStaging, NearestExistingAncestorBeforeAndAfterCommit) {
  test::TempDir dir;
  FilePlan plan;
  const std::string targets[] = {dir.file("a/b/c/one"), dir.file("a/b/two"),
                                 dir.file("a/b/c/d/three"), dir.file("a/x/four")};
  for (const std::string& target : targets) {
    plan.stageFile(target, 10, 0644).close();
    EXPECT_EQ(parentDirectory(stagedPath(plan, target)), dir.path()) << target;
  }
  plan.commit();
  for (const std::string& target : targets) EXPECT_EQ(permissionsOf(target), 0644u) << target;
  plan.stageFile(dir.file("a/b/c/again"), 10, 0).close();
  EXPECT_EQ(parentDirectory(stagedPath(plan, dir.file("a/b/c/again"))), dir.file("a/b/c"));
  plan.stageFile(dir.file("a/b/new/again"), 10, 0).close();
  EXPECT_EQ(parentDirectory(stagedPath(plan, dir.file("a/b/new/again"))), dir.file("a/b"));
}

// A directory that goes away under the plan (nothing of the plan does that)
// is not remembered: the next file climbs again.
TEST(FilePlanStaging, VanishedAncestorIsClimbedAgain) {
  test::TempDir dir;
  ASSERT_EQ(::mkdir(dir.file("a").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.file("a/b").c_str(), 0755), 0);
  FilePlan plan;
  plan.stageFile(dir.file("a/b/x/one"), 10, 0).close();
  EXPECT_EQ(parentDirectory(stagedPath(plan, dir.file("a/b/x/one"))), dir.file("a/b"));
  ASSERT_EQ(::rename(dir.file("a/b").c_str(), dir.file("moved").c_str()), 0);
  StagedOutput out = plan.stageFile(dir.file("a/b/x/two"), 10, 0);
  EXPECT_TRUE(out.good());
  out.close();
  EXPECT_EQ(parentDirectory(stagedPath(plan, dir.file("a/b/x/two"))), dir.file("a"));
}

// As a file system fills up, each staged file goes where statfs at that
// moment says it has room for its size plus a tenth: near the target while
// there is room, to /ram when there is not, whatever the plan remembers of
// earlier answers.
TEST(FilePlanStaging, FillingFileSystemStagesWhereStatfsSaysThereIsRoom) {
  QV_REQUIRE_SANDBOX();
  test::SandboxOptions o;
  o.flashSize = "2m";
  o.ramSize = "8m";
  int rc = test::runInSandbox(o, [] {
    FilePlan plan;
    const size_t piece = 150 * 1024;
    const std::string data(piece, 'x');
    int nearTarget = 0, inRam = 0;
    for (int i = 0; i < 24; ++i) {
      struct statfs fs;
      if (::statfs("/flash", &fs) != 0) return 10;
      const uint64_t room = static_cast<uint64_t>(fs.f_bsize) * fs.f_bfree;
      const bool fits = piece + piece / 10 < room;
      const std::string target = "/flash/dir" + std::to_string(i % 3) + "/file" + std::to_string(i);
      StagedOutput out = plan.stageFile(target, piece, 0644);
      out.write(data);
      if (!out.close()) return 11;
      const std::string staged = stagedPath(plan, target);
      if (parentDirectory(staged) != (fits ? "/flash" : "/ram")) return 20 + i;
      ++(fits ? nearTarget : inRam);
    }
    // Both kinds happened: the test saw the file system fill.
    if (nearTarget < 5 || inRam < 5) return 12;
    return 0;
  });
  // 10 statfs, 11 write, 12 never full, 20+ the file staged in the wrong place
  EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace qv
