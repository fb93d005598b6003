#include "ui/package_menu.h"

#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "pkg/package_version.h"
#include "pty_session.h"
#include "ui/word_wrap.h"

namespace qv {
namespace {

using test::PtySession;

// The expected screens are written out from the menu's layout: an 80x25
// terminal, the title and help text at the top, items from row 7 in three
// columns 26 wide, the description area on rows 21 to 23, the cursor left on
// row 25.

const std::string kBold = "\033[m\033[1m";
const std::string kReverse = "\033[m\033[7m";
const std::string kPlain = "\033[m";

const std::string kHeader =
    "\033[2J\033[H\033[?25l" + kBold +
    // 48 characters of title: 16 blanks in front; then the empty piece after
    // the title's newline, 40 blanks.
    std::string(16, ' ') + "Welcome to Quorvant Router Software installation\n" +
    std::string(40, ' ') + "\n" + kPlain +
    "Move around menu using 'p' and 'n' or arrow keys, select with 'spacebar'. \n"
    "Select all with 'a', minimum with 'm'. Press 'i' to install locally or 'q' to \n"
    "cancel and reboot. \n";

const std::string kExit = "\033[25;0H\033[?25h";

// A package as the test lists it: its name, the names of what it needs
// (the records carry a lower version bound the package meets, which the
// menu must not show), a description of single-blank words that fits one
// line, and the tick it comes in with.
struct Listed {
  std::string name;
  std::vector<std::string> deps;
  std::string description;
  bool ticked = false;
};

constexpr PackageVersion kPackageVersion = (7u << 24) | (1u << 16) | ('f' << 8);
constexpr PackageVersion kNeededVersion = (6u << 24) | (40u << 16) | ('f' << 8);

std::string at(size_t row, size_t column) {
  return "\033[" + std::to_string(row) + ";" + std::to_string(column) + "H";
}

std::string item(size_t row, size_t column, const std::string& name, bool ticked,
                 bool highlighted) {
  std::string shown = std::string(" [") + (ticked ? 'X' : ' ') + "] " + name + " ";
  return at(row, column) + " " + (highlighted ? kReverse + shown + kPlain : shown);
}

size_t rowsOf(const std::vector<Listed>& list) {
  return (list.size() + 2) / 3;
}

std::string itemOf(const std::vector<Listed>& list, size_t i, const std::string& ticks,
                   size_t current) {
  size_t rows = rowsOf(list);
  return item(7 + i % rows, 26 * (i / rows), list[i].name, ticks[i] == 'X', i == current);
}

// Every item, ticked where ticks has an X.
std::string allItems(const std::vector<Listed>& list, const std::string& ticks, size_t current) {
  std::string s;
  for (size_t i = 0; i < list.size(); ++i) s += itemOf(list, i, ticks, current);
  return s;
}

std::string descriptionArea(const std::string& dependencyLine, const std::string& wrapped) {
  return at(21, 0) + "\033[2K" + at(22, 0) + "\033[2K" + at(23, 0) + "\033[2K" + at(21, 0) +
         dependencyLine + "\n" + wrapped;
}

std::string describe(const Listed& p) {
  std::string needs;
  for (const std::string& d : p.deps) needs += (needs.empty() ? "" : ", ") + d;
  return descriptionArea(p.name + " (depends on " + (needs.empty() ? "nothing" : needs) + "):",
                         p.description.empty() ? "\n" : p.description + " \n");
}

// A move of the highlight: the old item, the new one, the new description.
std::string moved(const std::vector<Listed>& list, const std::string& ticks, size_t from,
                  size_t to) {
  return itemOf(list, from, ticks, to) + itemOf(list, to, ticks, to) + describe(list[to]);
}

std::string minimumTicks(const std::vector<Listed>& list) {
  std::string ticks;
  for (const Listed& p : list) ticks += p.name == "system" ? 'X' : '.';
  return ticks;
}

// Everything up to the first key: the items as they came in, redrawn with
// the minimum selection, then the first item's description.
std::string startScreen(const std::vector<Listed>& list) {
  std::string incoming;
  for (const Listed& p : list) incoming += p.ticked ? 'X' : '.';
  return kHeader + allItems(list, incoming, 0) + allItems(list, minimumTicks(list), 0) +
         describe(list[0]);
}

// Runs the menu in the child; afterwards it prints the answer and the ticks
// ("install X..X") and exits with 1 for install, 0 for cancel.
int menuBody(const std::vector<Listed>& list) {
  std::vector<std::unique_ptr<PackageFile>> records;
  std::vector<PackageFile*> items;
  for (const Listed& p : list) {
    auto record = std::make_unique<PackageFile>(p.name);
    record->version = kPackageVersion;
    record->description = p.description;
    record->selected = p.ticked;
    for (const std::string& d : p.deps) record->deps.push_back(PackageRef{d, kNeededVersion, 0, 0});
    items.push_back(record.get());
    records.push_back(std::move(record));
  }
  bool install = runPackageMenu(items);
  std::string ticks;
  for (const PackageFile* p : items) ticks += p->selected ? 'X' : '.';
  std::printf("%s %s\n", install ? "install" : "cancel", ticks.c_str());
  return install ? 1 : 0;
}

struct MenuRun {
  int status;
  std::string output;
};

// Types keys once the menu has started drawing (it is in raw mode by then).
MenuRun runMenu(const std::vector<Listed>& list, const std::string& keys) {
  PtySession session([&] { return menuBody(list); });
  EXPECT_TRUE(session.waitFor("\033[2J"));
  session.send(keys);
  int status = session.finish();
  return {status, session.output()};
}

// The menu reading input that ends: a pipe holding input as standard input.
MenuRun runMenuOnInput(const std::vector<Listed>& list, const std::string& input) {
  PtySession session([&] {
    int fds[2];
    if (::pipe(fds) != 0) return 100;
    if (::write(fds[1], input.data(), input.size()) != static_cast<ssize_t>(input.size()))
      return 101;
    ::close(fds[1]);
    ::dup2(fds[0], 0);
    ::close(fds[0]);
    return menuBody(list);
  });
  int status = session.finish();
  return {status, session.output()};
}

std::string ending(bool install, const std::string& ticks) {
  return kExit + (install ? "install " : "cancel ") + ticks + "\n";
}

TEST(PackageMenu, StartScreenByteForByte) {
  // Written out in full once, without the helpers above; the long
  // description wraps onto a second line.
  const std::vector<Listed> list = {
      {"system",
       {},
       "The base of every Quorvant router: the kernel, the start-up scripts, the shell and the "
       "configuration store that a reinstallation keeps.",
       false},
      {"demo-routing", {"system", "demo-dhcp"}, "Routing daemons", true},
      {"demo-dhcp", {}, "", false},
      {"demo-ppp", {"system"}, "Dial-up links", true},
  };
  const std::string screen =
      kHeader +
      // As they came in, rows = 2.
      "\033[7;0H \033[m\033[7m [ ] system \033[m"
      "\033[8;0H  [X] demo-routing "
      "\033[7;26H  [ ] demo-dhcp "
      "\033[8;26H  [X] demo-ppp "
      // The minimum selection.
      "\033[7;0H \033[m\033[7m [X] system \033[m"
      "\033[8;0H  [ ] demo-routing "
      "\033[7;26H  [ ] demo-dhcp "
      "\033[8;26H  [ ] demo-ppp "
      "\033[21;0H\033[2K\033[22;0H\033[2K\033[23;0H\033[2K\033[21;0H"
      "system (depends on nothing):\n"
      "The base of every Quorvant router: the kernel, the start-up scripts, the \n"
      "shell and the configuration store that a reinstallation keeps. \n"
      // n: down to demo-routing, whose dependency line names no versions.
      "\033[7;0H  [X] system "
      "\033[8;0H \033[m\033[7m [ ] demo-routing \033[m"
      "\033[21;0H\033[2K\033[22;0H\033[2K\033[23;0H\033[2K\033[21;0H"
      "demo-routing (depends on system, demo-dhcp):\n"
      "Routing daemons \n"
      "\033[25;0H\033[?25h"
      "install X...\n";
  MenuRun run = runMenu(list, "ni");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.output, screen);
}

TEST(PackageMenu, SevenPackagesInThreeColumnsOfThree) {
  const std::vector<Listed> list = {
      {"system", {}, "Base", false},      {"demo-routing", {}, "Routes", false},
      {"demo-dhcp", {}, "Leases", false}, {"demo-ppp", {}, "Links", false},
      {"demo-vpn", {}, "Tunnels", false}, {"demo-wifi", {}, "Radios", false},
      {"demo-ups", {}, "Power", false},
  };
  // Items 0-2 in column 0, 3-5 in column 26, item 6 in column 52 at row 7.
  struct Place {
    size_t row, column;
  };
  const Place places[] = {{7, 0}, {8, 0}, {9, 0}, {7, 26}, {8, 26}, {9, 26}, {7, 52}};
  auto shown = [&](size_t i, size_t current) {
    return item(places[i].row, places[i].column, list[i].name, i == 0, i == current);
  };
  auto move = [&](size_t from, size_t to) {
    return shown(from, to) + shown(to, to) + describe(list[to]);
  };
  std::string start = kHeader;
  for (size_t i = 0; i < 7; ++i)
    start += item(places[i].row, places[i].column, list[i].name, false, i == 0);
  for (size_t i = 0; i < 7; ++i) start += shown(i, 0);
  start += describe(list[0]);

  // Up and left from item 0: nothing; down twice to 2; right to 5; right
  // from 5: nothing (5 + 3 >= 7); down to 6; down from the last: nothing;
  // left from 6 to 3; then to 0 by left.
  const std::string keys = "p\033[A\033[Dnn\033[C\033[Cn\033[Bn\033[D\033[Dq";
  const std::string moves =
      move(0, 1) + move(1, 2) + move(2, 5) + move(5, 6) + move(6, 3) + move(3, 0);
  MenuRun run = runMenu(list, keys);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, start + moves + ending(false, "X......"));
}

TEST(PackageMenu, OnePackageNoMoveAndNoUnknownKeyDrawsAnything) {
  const std::vector<Listed> list = {{"system", {}, "Base", true}};
  // Moves of every kind, unknown keys, an unknown arrow and ENTER.
  MenuRun run = runMenu(list, "pnPN\033[A\033[B\033[C\033[Dz7\r\033[Z\033[pq");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, startScreen(list) + ending(false, "X"));
}

TEST(PackageMenu, TickingTicksWhatIsNeededUntickingUnticksDirectDependents) {
  const std::vector<Listed> list = {
      {"system", {}, "Base", false},
      {"demo-routing", {"demo-dhcp"}, "Routes", false},
      {"demo-dhcp", {"demo-ppp"}, "Leases", false},
      {"demo-ppp", {}, "Links", false},
      {"demo-vpn", {"demo-ppp"}, "Tunnels", false},
  };
  std::string expected = startScreen(list);
  // Space on demo-routing ticks it, demo-dhcp and, through that, demo-ppp.
  expected += moved(list, "X....", 0, 1) + allItems(list, "XXXX.", 1);
  // Space on demo-vpn: its dependency demo-ppp is ticked already and stays.
  expected += moved(list, "XXXX.", 1, 2) + moved(list, "XXXX.", 2, 3) + moved(list, "XXXX.", 3, 4) +
              allItems(list, "XXXXX", 4);
  // Space on demo-ppp unticks it and the two that need it directly;
  // demo-routing needs only demo-dhcp and stays ticked.
  expected += moved(list, "XXXXX", 4, 3) + allItems(list, "XX...", 3);
  MenuRun run = runMenu(list, "n nnn p i");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.output, expected + ending(true, "XX..."));
}

TEST(PackageMenu, DependencyNotOnTheListTicksOnlyThePackage) {
  const std::vector<Listed> list = {
      {"system", {}, "Base", false},
      {"demo-vpn", {"demo-crypto", "demo-ppp"}, "Tunnels", false},
      {"demo-dhcp", {}, "Leases", false},
  };
  std::string expected = startScreen(list) + moved(list, "X..", 0, 1) + allItems(list, "XX.", 1);
  MenuRun run = runMenu(list, "n i");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.output, expected + ending(true, "XX."));
}

TEST(PackageMenu, SystemStaysTicked) {
  const std::vector<Listed> list = {
      {"system", {"demo-kernel"}, "Base", false},
      {"demo-kernel", {}, "Kernel", false},
  };
  std::string expected = startScreen(list);
  // Space on the ticked system: nothing changes, every item is redrawn.
  expected += allItems(list, "X.", 0);
  // Ticking and unticking what system needs: system, which needs it, is
  // not unticked with it.
  expected += moved(list, "X.", 0, 1) + allItems(list, "XX", 1) + allItems(list, "X.", 1);
  MenuRun run = runMenu(list, " n  i");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.output, expected + ending(true, "X."));
}

TEST(PackageMenu, AllThenMinimum) {
  const std::vector<Listed> list = {
      {"demo-routing", {}, "Routes", false},
      {"system", {}, "Base", false},
      {"demo-dhcp", {}, "Leases", true},
  };
  struct Case {
    const char* keys;
    std::string tail;
    const char* ticks;
  };
  const Case cases[] = {
      {"ai", allItems(list, "XXX", 0), "XXX"},
      {"Ai", allItems(list, "XXX", 0), "XXX"},
      {"ami", allItems(list, "XXX", 0) + allItems(list, ".X.", 0), ".X."},
      {"AMi", allItems(list, "XXX", 0) + allItems(list, ".X.", 0), ".X."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    MenuRun run = runMenu(list, c.keys);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output, startScreen(list) + c.tail + ending(true, c.ticks));
  }
}

TEST(PackageMenu, EscapeFollowedByAnOrdinaryKeyActsAsThatKey) {
  const std::vector<Listed> list = {
      {"system", {}, "Base", false},
      {"demo-dhcp", {}, "Leases", false},
  };
  // ESC n moves down, ESC blank toggles, ESC ESC and ESC [ x are ignored,
  // ESC i installs.
  std::string expected = startScreen(list) + moved(list, "X.", 0, 1) + allItems(list, "XX", 1);
  MenuRun run = runMenu(list, "\033n\033 \033\033\033[x\033i");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.output, expected + ending(true, "XX"));
}

TEST(PackageMenu, EmptyDescriptionIsOneEmptyLine) {
  const std::vector<Listed> list = {{"system", {}, "", false}, {"demo-dhcp", {}, " \n ", false}};
  std::string expected = startScreen(list);
  ASSERT_NE(expected.find(descriptionArea("system (depends on nothing):", "\n")),
            std::string::npos);
  expected += itemOf(list, 0, "X.", 1) + itemOf(list, 1, "X.", 1) +
              descriptionArea("demo-dhcp (depends on nothing):", "\n");
  MenuRun run = runMenu(list, "nq");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, expected + ending(false, "X."));
}

TEST(PackageMenu, InstallAndCancelKeys) {
  const std::vector<Listed> list = {{"system", {}, "Base", false},
                                    {"demo-dhcp", {}, "Leases", false}};
  struct Case {
    const char* keys;
    bool install;
  };
  const Case cases[] = {{"i", true}, {"I", true}, {"q", false}, {"Q", false}, {"\033q", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    MenuRun run = runMenu(list, c.keys);
    EXPECT_EQ(run.status, c.install ? 1 : 0);
    EXPECT_EQ(run.output, startScreen(list) + ending(c.install, "X."));
  }
}

TEST(PackageMenu, EndOfInputCancels) {
  const std::vector<Listed> list = {{"system", {}, "Base", false},
                                    {"demo-dhcp", {}, "Leases", false}};
  struct Case {
    const char* input;
    std::string tail;
    const char* ticks;  // what was ticked stays as it is
  };
  const Case cases[] = {
      {"", "", "X."},
      {"n", moved(list, "X.", 0, 1), "X."},
      {"a", allItems(list, "XX", 0), "XX"},
      // In the middle of an arrow key.
      {"\033", "", "X."},
      {"\033[", "", "X."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.input)));
    MenuRun run = runMenuOnInput(list, c.input);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, startScreen(list) + c.tail + ending(false, c.ticks));
  }
}

bool sameTerminalMode(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_lflag == b.c_lflag &&
         a.c_cc[VMIN] == b.c_cc[VMIN] && a.c_cc[VTIME] == b.c_cc[VTIME];
}

TEST(PackageMenu, RawWhileOpenRestoredAndCursorShownAfter) {
  const std::vector<Listed> list = {{"system", {}, "Base", false},
                                    {"demo-dhcp", {}, "Leases", false}};
  PtySession session([&] {
    // Fully buffered: what the menu has drawn reaches the terminal only
    // because it flushes before it waits for a key.
    std::setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
    termios before{};
    tcgetattr(0, &before);
    int result = menuBody(list);
    termios after{};
    tcgetattr(0, &after);
    return sameTerminalMode(before, after) ? result : 10;
  });
  ASSERT_TRUE(session.waitFor(startScreen(list)));
  termios open = session.settings();
  EXPECT_FALSE(open.c_lflag & ICANON);
  EXPECT_FALSE(open.c_lflag & ECHO);
  EXPECT_EQ(open.c_cc[VMIN], 1);
  EXPECT_EQ(open.c_cc[VTIME], 0);
  EXPECT_TRUE(open.c_lflag & ISIG);
  session.send("a");
  EXPECT_TRUE(session.waitFor(allItems(list, "XX", 0)));
  session.send("q");
  EXPECT_EQ(session.finish(), 0);
  EXPECT_TRUE(session.settings().c_lflag & ICANON);
  EXPECT_EQ(session.output(), startScreen(list) + allItems(list, "XX", 0) + ending(false, "XX"));
}

TEST(PackageMenuWordWrap, Lines) {
  const std::string x77(77, 'x');
  const std::string x78(78, 'x');
  const std::string x100(100, 'x');
  const std::string x75(75, 'x');
  const std::string x76(76, 'x');
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"", {""}},
      {"  \n \n", {""}},
      {"one", {"one "}},
      // Runs of separators count as one; a newline does not break the line.
      {"  one   two\n\nthree\n", {"one two three "}},
      // Other characters are parts of words.
      {"a\tb\rc", {"a\tb\rc "}},
      // 2 + 75 = 77 still fits (a line of 78 with its blank); 2 + 76 does not.
      {"a " + x75, {"a " + x75 + " "}},
      {"a " + x76, {"a ", x76 + " "}},
      {x77 + " b", {x77 + " ", "b "}},
      // Longer than 77: an empty line first, then the word on its own line.
      {x78, {"", x78 + " "}},
      {"ab " + x100 + " cd", {"ab ", x100 + " ", "cd "}},
      {x100 + "\n" + x100, {"", x100 + " ", x100 + " "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(wrapWords(c.text), c.lines);
  }
}

}  // namespace
}  // namespace qv
