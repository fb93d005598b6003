// The engine's output for pipes and files: no cursor codes, no carriage
// returns, one line per step; and the errors-only style of a quiet tool.
#include <gtest/gtest.h>

#include "engine_fixtures.h"
#include "pkg/engine_output.h"

namespace qv {
namespace {

using test::StdoutCapture;

class EngineOutputLines : public testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override {
    reset();
    setEngineOutputStyle(EngineOutputStyle::Console);
  }
  static void reset() {
    PackageDatabase& db = PackageDatabase::instance();
    db.statusLine.clear();
    db.quiet = false;
  }
  PackageDatabase& db = PackageDatabase::instance();
};

// The sequence of one install with a warning in the middle, as both styles
// and the default print it.
void oneInstall(PackageDatabase& db) {
  for (uint64_t consumed : {0, 100, 500, 1000}) showProgress(db, "installing base-6.40", consumed, 1000);
  reportWarning(db, "%s", "low on room");
  showProgress(db, "installing base-6.40", 1000, 1000);
  showProgress(db, "installing extra-1.0", 10, 1000);
  reportError(db, "%s", "installation of extra-1.0 failed: broken package");
  reportNotice(db, "installed %s", "base-6.40");
}

TEST_F(EngineOutputLines, EachStyleAsItsReaderNeedsIt) {
  struct Case {
    EngineOutputStyle style;
    std::string expected;
  } cases[] = {
      {EngineOutputStyle::Lines,
       "installing base-6.40\nWARNING: low on room\ninstalling extra-1.0\n"
       "ERROR: installation of extra-1.0 failed: broken package\ninstalled base-6.40\n"},
      {EngineOutputStyle::Problems,
       "WARNING: low on room\nERROR: installation of extra-1.0 failed: broken package\n"},
  };
  for (const Case& c : cases) {
    reset();
    setEngineOutputStyle(c.style);
    StdoutCapture out;
    oneInstall(db);
    const std::string text = out.text();
    EXPECT_EQ(text, c.expected);
    EXPECT_EQ(text.find_first_of("\r\033"), std::string::npos);
    EXPECT_EQ(db.statusLine, "") << "no status line is kept in the line styles";
  }
  // The default is the console's: the status line drawn in place.
  reset();
  setEngineOutputStyle(EngineOutputStyle::Console);
  StdoutCapture out;
  oneInstall(db);
  EXPECT_NE(out.text().find("\033[?25l\rinstalling base-6.40 ["), std::string::npos);
}

TEST_F(EngineOutputLines, QuietStillPrintsNothing) {
  setEngineOutputStyle(EngineOutputStyle::Lines);
  db.quiet = true;
  StdoutCapture out;
  oneInstall(db);
  EXPECT_EQ(out.text(), "");
}

}  // namespace
}  // namespace qv
