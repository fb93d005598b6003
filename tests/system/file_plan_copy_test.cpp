#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "pkg/file_plan.h"
#include "sandbox.h"

namespace qv::test {
namespace {

std::string contents(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int entryCount(const char* path) {
  DIR* dir = ::opendir(path);
  if (!dir) return -1;
  int n = 0;
  while (struct dirent* e = ::readdir(dir))
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") ++n;
  ::closedir(dir);
  return n;
}

// A staged file that lives in /ram because /flash had no room is copied at
// commit; when /flash fills up during the copy the old file stays whole.
TEST(FilePlanCopy, FailedCopyAcrossFileSystemsKeepsTheOldFile) {
  QV_REQUIRE_SANDBOX();
  SandboxOptions o;
  o.flashSize = "1m";
  o.ramSize = "4m";
  int rc = runInSandbox(o, [] {
    std::string old(600 * 1024, 'o');
    std::ofstream("/flash/data", std::ios::binary) << old;
    std::ofstream("/flash/filler", std::ios::binary) << std::string(200 * 1024, 'f');
    {
      FilePlan plan;
      StagedOutput out = plan.stageFile("/flash/data", 700 * 1024, 0644);
      out.write(std::string(700 * 1024, 'n'));
      if (!out.close()) return 10;
      if (plan.entries().at("/flash/data").source.rfind("/ram/", 0) != 0) return 11;
      plan.commit();
    }
    if (contents("/flash/data") != old) return 12;
    // Nothing of the attempt is left in /flash or /ram.
    if (entryCount("/flash") != 2 || entryCount("/ram") != 0) return 13;
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace qv::test
