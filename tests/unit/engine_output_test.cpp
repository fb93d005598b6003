/*
 * Checks byte for byte what the engine prints on a console: the status line, the progress bar,
 * messages and the names of packages. The tests capture standard output, call the reporting
 * functions and compare the text with the cursor codes included. They share the one
 * PackageDatabase instance, whose statusLine decides what the next call has to blank out or may
 * skip, so it is reset around each test and between cases.
 */
#include "pkg/engine_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include "engine_fixtures.h"
#include "package_writer.h"

namespace qv {
namespace {

using test::StdoutCapture;

// Each redraw of the status line is expected between these two: cursor hidden and moved to column
// one, then moved back and shown.
const std::string kHide = "\033[?25l\r";
const std::string kShow = "\r\033[?25h";

std::string spaces(size_t n) {
  return std::string(n, ' ');
}

class EngineOutput : public testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  // Runs before and after each test because the database outlives the fixture; a leftover status
  // line or quiet flag would change the next test's output.
  static void reset() {
    PackageDatabase& db = PackageDatabase::instance();
    db.statusLine.clear();
    db.quiet = false;
  }
  PackageDatabase& db = PackageDatabase::instance();
};

TEST_F(EngineOutput, StatusLineIsRewrittenInPlace) {
  StdoutCapture out;
  setStatusLine(db, "installing base-6.40");
  setStatusLine(db, "installing base-6.40");  // the same text prints nothing
  setStatusLine(db, "installing x");          // shorter: the rest is blanked
  setStatusLine(db, "");
  // The old text has 20 characters and the new one 12, so 8 blanks follow it. Clearing the line
  // then takes 12 blanks, since only the latest text counts.
  EXPECT_EQ(out.text(), kHide + "installing base-6.40" + kShow + kHide + "installing x" +
                            spaces(8) + kShow + kHide + spaces(12) + kShow);
  EXPECT_EQ(db.statusLine, "");
}

// The title takes 16 characters, " [" two and "]" one, which leaves 58 cells of the 77. Filled
// cells are rounded down: 99 of 100 gives 99 * 58 / 100 = 57. The last case uses counts that do
// not fit in 32 bits, where 3/4 of 58 is 43.
TEST_F(EngineOutput, ProgressLineIsSeventySevenCharacters) {
  struct Case {
    uint64_t consumed, total;
    size_t filled;
  } cases[] = {
      {0, 100, 0},
      {50, 100, 29},
      {99, 100, 57},
      {100, 100, 58},
      {7, 3, 58},  // read past the stated length: the bar stays full
      {uint64_t{3} << 32, uint64_t{4} << 32, 43},
  };
  for (const Case& c : cases) {
    // Needed because 100/100 and 7/3 draw the same line; with the old one kept, the second would
    // print nothing.
    db.statusLine.clear();
    StdoutCapture out;
    showProgress(db, "installing a-1.0", c.consumed, c.total);
    std::string line =
        "installing a-1.0 [" + std::string(c.filled, '#') + spaces(58 - c.filled) + "]";
    ASSERT_EQ(line.size(), 77u);
    EXPECT_EQ(out.text(), kHide + line + kShow) << c.consumed << "/" << c.total;
    EXPECT_EQ(db.statusLine, line);
  }
}

TEST_F(EngineOutput, MessagesAroundTheStatusLine) {
  const std::string status = "installing pkg-1.0 [###   ]";
  // A warning wipes 79 columns whatever the length of the status line, while an error or notice
  // blanks just the characters shown.
  const std::string blank = "\r" + spaces(79) + "\r";
  struct Case {
    const char* name;
    void (*report)(PackageDatabase&);
    std::string withStatus;     // printed after the status line was shown
    std::string withoutStatus;  // printed with no status line
    // A warning redraws the status line below itself and keeps it; an error or notice ends it.
    bool statusStays;
  } cases[] = {
      {"warning", [](PackageDatabase& d) { reportWarning(d, "%s is %d", "answer", 42); },
       blank + "WARNING: answer is 42\n" + status, "WARNING: answer is 42\n", true},
      {"error", [](PackageDatabase& d) { reportError(d, "could not %s", "go"); },
       kHide + spaces(status.size()) + kShow + "ERROR: could not go\n", "ERROR: could not go\n",
       false},
      {"notice",
       [](PackageDatabase& d) { reportNotice(d, "installed %s%s", "(disabled) ", "pkg-1.0"); },
       kHide + spaces(status.size()) + kShow + "installed (disabled) pkg-1.0\n",
       "installed (disabled) pkg-1.0\n", false},
  };
  for (const Case& c : cases) {
    // Set directly, without drawing, so that the capture holds just the output of the report.
    db.statusLine = status;  // as if drawn before
    {
      StdoutCapture out;
      c.report(db);
      EXPECT_EQ(out.text(), c.withStatus) << c.name;
    }
    EXPECT_EQ(db.statusLine, c.statusStays ? status : "") << c.name;
    db.statusLine.clear();
    StdoutCapture out;
    c.report(db);
    EXPECT_EQ(out.text(), c.withoutStatus) << c.name;
  }
}

// The limit applies to the formatted message alone. The prefix comes on top, so the warning prints
// 9 + 255 = 264 characters before its newline.
TEST_F(EngineOutput, LongMessagesAreCutTo255Characters) {
  std::string longText(400, 'm');
  StdoutCapture out;
  reportWarning(db, "%s", longText.c_str());
  reportNotice(db, "%s", longText.c_str());
  EXPECT_EQ(out.text(),
            "WARNING: " + longText.substr(0, 255) + "\n" + longText.substr(0, 255) + "\n");
}

TEST_F(EngineOutput, QuietPrintsNothing) {
  db.quiet = true;
  InstalledPackage p("pkg");
  StdoutCapture out;
  setStatusLine(db, "installing pkg");
  showProgress(db, "installing pkg", 1, 2);
  reportError(db, "e");
  reportWarning(db, "w");
  reportNotice(db, "n");
  reportWriteFailure(p, "bin/x", ENOSPC);
  reportBrokenPackage(p);
  EXPECT_EQ(out.text(), "");
  // Quiet also leaves the stored line empty, so no later call tries to blank a text that was never
  // drawn.
  EXPECT_EQ(db.statusLine, "");
}

TEST_F(EngineOutput, DisplayName) {
  InstalledPackage standalone("base");
  // The top byte is 6 and the next, 0x28, is 40. A low byte of 0 adds nothing to the name, while
  // the 2 in the bundle's version below appears as ".2".
  standalone.version = 0x06286600;  // 6.40
  EXPECT_EQ(displayName(standalone), "base-6.40");
  InstalledPackage member("dhcp");
  member.version = 0x06286600;
  member.bundle = PackageRef{"quorvant-base", 0x06296602, 0x06296602, 0};
  EXPECT_EQ(displayName(member), "quorvant-base-6.41.2");
  // With a minimum version of zero the bundle is named without a version; the member's own name
  // and version stay unused either way.
  member.bundle.minVersion = 0;
  EXPECT_EQ(displayName(member), "quorvant-base");
}

// A full disk and an I/O error have fixed texts that leave out the path. Other errors name the
// path and add the system's description.
TEST_F(EngineOutput, WriteFailureTextFollowsTheError) {
  InstalledPackage p("pkg");
  p.version = 0x01006600;
  struct Case {
    int error;
    std::string line;
  } cases[] = {
      {ENOSPC, "ERROR: installation of pkg-1.0 failed: disk is too small\n"},
      {EIO, "ERROR: installation of pkg-1.0 failed: disk error\n"},
      {EACCES,
       "ERROR: installation of pkg-1.0 failed: could not create etc/x: Permission denied\n"},
      {ENOTDIR, "ERROR: installation of pkg-1.0 failed: could not create etc/x: Not a directory\n"},
  };
  for (const Case& c : cases) {
    StdoutCapture out;
    reportWriteFailure(p, "etc/x", c.error);
    EXPECT_EQ(out.text(), c.line);
  }
  // Once the package belongs to a bundle, the failure is reported under the bundle's name and
  // version.
  p.bundle = PackageRef{"bundle", 0x02006600, 0x02006600, 0};
  StdoutCapture out;
  reportBrokenPackage(p);
  EXPECT_EQ(out.text(), "ERROR: installation of bundle-2.0 failed: broken package\n");
}

TEST_F(EngineOutput, ShowInstallingUsesTheReaderPosition) {
  test::TempDir dir;
  Package header("pkg");
  header.version = 0x01006600;
  Bytes body;
  appendPart(body, kPartHeader, encodeHeaderRecord(header));
  // The content does not matter, as the test reads 25 of these 50 bytes without unpacking them.
  appendPart(body, kPartFiles, Bytes(50, 0));
  Bytes file = fileHeader(kPackageMagic, body.size());
  file.insert(file.end(), body.begin(), body.end());
  test::writeFile(dir.file("p.lpk"), file);
  UniqueFd fd(::open(dir.file("p.lpk").c_str(), O_RDONLY));
  PackageFileReader reader(fd.get(), false);
  reader.acceptPart(kPartFiles);
  ASSERT_EQ(reader.nextPart(), kPartFiles);
  uint8_t some[25];
  ASSERT_EQ(reader.read(some, sizeof some), sizeof some);
  // Progress counts from the start of the file, so the headers before the files part are included
  // in the filled share.
  uint64_t consumed = reader.partStart() + 25;
  ASSERT_EQ(file.size(), reader.totalLength());

  auto bar = [&](const std::string& text) {
    std::string line = text + " [";
    // The closing bracket brings the line to 77 characters. "installing pkg-1.0 [" has 20, leaving
    // 56 cells; a longer title gets a shorter bar.
    size_t width = 76 - line.size();
    size_t filled = static_cast<size_t>(consumed * width / file.size());
    return line + std::string(filled, '#') + spaces(width - filled) + "]";
  };
  struct Case {
    bool disabled;
    const char* bundle;
    std::string text;
  } cases[] = {
      {false, "", "installing pkg-1.0"},
      {true, "", "installing  (disabled) pkg-1.0"},
      {true, "bundle", "installing bundle-2.0"},  // members are named by their bundle
  };
  for (const Case& c : cases) {
    InstalledPackage p("pkg");
    p.version = 0x01006600;
    p.disabled = c.disabled;
    if (*c.bundle) p.bundle = PackageRef{c.bundle, 0x02006600, 0x02006600, 0};
    // Makes each case draw on an empty line, with no blanks left over from a longer title before
    // it.
    db.statusLine.clear();
    StdoutCapture out;
    showInstalling(p, reader);
    EXPECT_EQ(out.text(), kHide + bar(c.text) + kShow) << c.text;
  }
}

}  // namespace
}  // namespace qv
