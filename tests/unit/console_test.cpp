#include "ui/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>

#include "base/process_state.h"
#include "pty_session.h"

namespace qv {
namespace {

using test::PtySession;

bool sameTerminalMode(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_lflag == b.c_lflag &&
         a.c_cc[VMIN] == b.c_cc[VMIN] && a.c_cc[VTIME] == b.c_cc[VTIME];
}

void readFromNothing() {
  int fd = ::open("/dev/null", O_RDONLY);
  ::dup2(fd, 0);
  ::close(fd);
}

TEST(Console, RawModeIsSavedOnceAndRestored) {
  PtySession session([] {
    termios before{};
    tcgetattr(0, &before);
    Console console;
    enterRawMode(console);
    termios raw{};
    tcgetattr(0, &raw);
    if (raw.c_lflag & (ICANON | ECHO)) return 10;
    if (raw.c_cc[VMIN] != 1 || raw.c_cc[VTIME] != 0) return 11;
    // Signals and the carriage-return translation stay as they were.
    if (!(raw.c_lflag & ISIG) || !(raw.c_iflag & ICRNL)) return 12;
    enterRawMode(console);  // must not save the raw settings over the first ones
    leaveRawMode(console);
    termios after{};
    tcgetattr(0, &after);
    if (!sameTerminalMode(before, after)) return 13;
    if (console.rawMode) return 14;
    leaveRawMode(console);  // raw mode off: still shows the cursor
    return 0;
  });
  EXPECT_EQ(session.finish(), 0);
  EXPECT_EQ(session.output(), "\033[?25h\033[?25h");
}

struct YesNoCase {
  const char* keys;  // typed after the question appears; nullptr: end of input
  bool answer;
  const char* output;
};

TEST(Console, AskYesNoAnswersEchoesAndRingsTheBell) {
  const YesNoCase cases[] = {
      {"y", true, "Keep it? [y/n]:y\n"},
      {"Y", true, "Keep it? [y/n]:y\n"},
      {"n", false, "Keep it? [y/n]:n\n"},
      {"N", false, "Keep it? [y/n]:n\n"},
      // 1, a blank and ENTER each ring the bell; the question is not repeated.
      {"1 \rY", true, "Keep it? [y/n]:\a\a\ay\n"},
      {"xq\rn", false, "Keep it? [y/n]:\a\a\an\n"},
      // A closed console never confirms.
      {nullptr, false, "Keep it? [y/n]:n\n"},
  };
  for (const YesNoCase& c : cases) {
    SCOPED_TRACE(c.keys ? c.keys : "end of input");
    bool endOfInput = c.keys == nullptr;
    PtySession session([endOfInput] {
      enterRawMode(processConsole());
      if (endOfInput) readFromNothing();
      return askYesNo("Keep it?") ? 1 : 0;
    });
    ASSERT_TRUE(session.waitFor("[y/n]:"));
    if (c.keys) session.send(c.keys);
    EXPECT_EQ(session.finish(), c.answer ? 1 : 0);
    EXPECT_EQ(session.output(), c.output);
  }
}

TEST(Console, WaitForEnterRingsOncePerOtherKey) {
  PtySession session([] {
    std::puts("ready");
    std::fflush(stdout);
    waitForEnter();
    std::puts("done");
    return 0;
  });
  ASSERT_TRUE(session.waitFor("ready\n"));
  session.send("ab c\r");
  EXPECT_EQ(session.finish(), 0);
  EXPECT_EQ(session.output(), "ready\n\a\a\a\adone\n");
}

TEST(Console, WaitForEnterReturnsAtTheEndOfInput) {
  PtySession session([] {
    readFromNothing();
    waitForEnter();
    std::puts("done");
    return 0;
  });
  EXPECT_EQ(session.finish(), 0);
  EXPECT_EQ(session.output(), "done\n");
}

TEST(Console, PrintTextLineCentresOnEightyColumns) {
  struct Case {
    size_t length;
    bool centred;
    size_t blanks;
  };
  const Case cases[] = {{77, true, 1}, {78, true, 1}, {79, true, 0}, {80, true, 0},
                        {10, true, 35}, {0, true, 40}, {77, false, 0}, {10, false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.length << (c.centred ? " centred" : ""));
    // A text without a terminating zero: exactly length bytes are written.
    std::string text(c.length, 'x');
    PtySession session([&] {
      char buffer[81];
      std::memset(buffer, 'x', sizeof buffer);
      printTextLine(buffer, c.length, c.centred);
      return 0;
    });
    EXPECT_EQ(session.finish(), 0);
    EXPECT_EQ(session.output(), std::string(c.blanks, ' ') + text + "\n");
  }
}

TEST(Console, TextAttributesStartWithAllOff) {
  const std::pair<unsigned, const char*> cases[] = {
      {0, "\033[m"},
      {kAttrReverse | kAttrBold, "\033[m\033[7m\033[1m"},
      {15, "\033[m\033[4m\033[7m\033[5m\033[1m"},
      {kAttrBlink, "\033[m\033[5m"},
  };
  for (const auto& [flags, expected] : cases) {
    SCOPED_TRACE(flags);
    PtySession session([flags = flags] {
      setTextAttributes(flags);
      return 0;
    });
    EXPECT_EQ(session.finish(), 0);
    EXPECT_EQ(session.output(), expected);
  }
}

// The ticks come by hand instead of from the clock: each SIGALRM writes one
// dot and arms the next one-second alarm, which the test takes back at once
// (alarm(0) tells the seconds that were left).
TEST(Console, ProgressLineGrowsByOneDotASecond) {
  PtySession session([] {
    const unsigned long before = progressTicks();
    beginProgress("Looking for harddrives...");
    if (::alarm(0) != 1) return 101;  // the first tick is a second away
    for (int tick = 1; tick <= 3; ++tick) {
      ::raise(SIGALRM);
      if (progressTicks() - before != static_cast<unsigned long>(tick)) return 110 + tick;
      if (::alarm(0) != 1) return 120 + tick;  // and so is the next one
    }
    endProgress();
    // A tick that comes after the end (the alarm still pending) is ignored.
    ::raise(SIGALRM);
    return static_cast<int>(progressTicks() - before);
  });
  EXPECT_EQ(session.finish(), 3);
  EXPECT_EQ(session.output(), "Looking for harddrives......\n");
}

TEST(Console, WelcomeScreenClearsHidesCursorAndTellsTheLcd) {
  PtySession session([] {
    int lcd[2];
    if (::pipe(lcd) != 0) return 10;
    lcdFd = lcd[1];
    showWelcome("remote installation");
    std::fflush(stdout);
    ::close(lcd[1]);
    char word[16] = {};
    ssize_t n = ::read(lcd[0], word, sizeof word);
    if (std::string(word, n > 0 ? static_cast<size_t>(n) : 0) != "vexmount") return 11;
    termios t{};
    tcgetattr(0, &t);
    return processConsole().rawMode && !(t.c_lflag & ICANON) ? 0 : 12;
  });
  EXPECT_EQ(session.finish(), 0);
  EXPECT_EQ(session.output(), std::string("\033[?25l\033[2J\033[HWelcome to Quorvant Router Software remote installation ") +
                                  kBuildVersion + "\nPress Ctrl-Alt-Delete to abort\n");
}

}  // namespace
}  // namespace qv
