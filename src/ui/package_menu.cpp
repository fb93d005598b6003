/*
 * Shows the packages as a grid of tick boxes and turns keys into changes of their selected flags.
 * run draws the whole screen once, then readKeys takes one action at a time from readAction and
 * hands it to act until the user installs or cancels. After that only the parts an action touches
 * are redrawn, by moving the cursor to them. The flags are written straight into the caller's
 * records, so they stay changed after a cancel too.
 */
#include "ui/package_menu.h"

#include <cstdio>
#include <string>
#include <string_view>

#include "ui/console.h"
#include "ui/word_wrap.h"

namespace qv {

namespace {

constexpr std::string_view kTitle = "Welcome to Quorvant Router Software installation\n";
constexpr std::string_view kHelp =
    "Move around menu using 'p' and 'n' or arrow keys, select with 'spacebar'. Select all with "
    "'a', minimum with 'm'. Press 'i' to install locally or 'q' to cancel and reboot.";
// The package every installation needs: the minimum selection, never unticked.
constexpr std::string_view kSystemPackage = "system";

// Screen layout, with rows counted from 1. Three columns of 26 take 78 of 80 places, and rows 7 to
// 20 leave room for 14 rows, so 42 packages fit above the description.
constexpr int kFirstItemRow = 7;
constexpr int kColumnWidth = 26;
constexpr int kDescriptionRows[] = {21, 22, 23};
constexpr int kExitRow = 25;
constexpr char kEscape = 0x1b;

enum class MenuAction { None, Up, Down, Right, Left, All, Minimum, Toggle, Install, Cancel };

struct KeyBinding {
  char key;
  MenuAction action;
};

// Letters count in either case.
constexpr KeyBinding kKeys[] = {
    {'p', MenuAction::Up},      {'n', MenuAction::Down},   {'a', MenuAction::All},
    {'m', MenuAction::Minimum}, {' ', MenuAction::Toggle}, {'i', MenuAction::Install},
    {'q', MenuAction::Cancel},
};

// The arrow keys: ESC, "[" and one of these.
constexpr KeyBinding kArrows[] = {
    {'A', MenuAction::Up},
    {'B', MenuAction::Down},
    {'C', MenuAction::Right},
    {'D', MenuAction::Left},
};

template <size_t N>
MenuAction lookUp(const KeyBinding (&table)[N], int c) {
  for (const KeyBinding& binding : table)
    if (binding.key == c) return binding.action;
  return MenuAction::None;
}

int foldCase(int c) {
  return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
}

// The output is on the terminal before the program waits for a key.
int nextKey() {
  std::fflush(stdout);
  return readKey();
}

// Terminals take a position of 0 as 1, so column 0 means the left edge.
void moveCursor(int row, int column) {
  std::printf("\033[%d;%dH", row, column);
}

void printWrapped(std::string_view text) {
  for (const std::string& line : wrapWords(text)) printTextLine(line.data(), line.size(), false);
}

class PackageMenu {
 public:
  // rows_ is a third of the count, rounded up: 7 items give (7 + 2) / 3 = 3 rows, in columns of 3,
  // 3 and 1. items_ refers to the caller's vector, which must outlive the menu.
  explicit PackageMenu(const std::vector<PackageFile*>& items)
      : items_(items), packages_(items.begin(), items.end()), rows_((items.size() + 2) / 3) {}

  bool run() {
    // A Console of its own saves the settings in force now, raw or not, and leaveRawMode puts
    // exactly those back.
    Console console;
    enterRawMode(console);
    drawScreen();
    bool install = readKeys();
    moveCursor(kExitRow, 0);
    leaveRawMode(console);
    std::fflush(stdout);
    return install;
  }

 private:
  void drawScreen() {
    std::fputs("\033[2J\033[H", stdout);
    std::fputs("\033[?25l", stdout);
    setTextAttributes(kAttrBold);
    // Every piece, the one after the last newline too.
    std::string_view rest = kTitle;
    for (;;) {
      size_t end = rest.find('\n');
      printTextLine(rest.data(), end == std::string_view::npos ? rest.size() : end, true);
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
    setTextAttributes(0);
    printWrapped(kHelp);
    drawItems();
    // Replaces whatever ticks the records came with.
    selectMinimum();
    drawDescription();
  }

  // The action of the next key; the end of input cancels.
  MenuAction readAction() {
    int c = nextKey();
    if (c == kEscape) {
      // There is no timeout, so a lone ESC takes effect only with the next key.
      c = nextKey();
      if (c == '[') {
        c = nextKey();
        // Not case-folded: here 'A' is the up arrow, while an ordinary 'A' selects all.
        return c == EOF ? MenuAction::Cancel : lookUp(kArrows, c);
      }
      // Not an arrow: the character after ESC is an ordinary key.
    }
    return c == EOF ? MenuAction::Cancel : lookUp(kKeys, foldCase(c));
  }

  // True for install, false for cancel.
  bool readKeys() {
    for (;;) {
      MenuAction action = readAction();
      if (action == MenuAction::Install) return true;
      if (action == MenuAction::Cancel) return false;
      act(action);
    }
  }

  void act(MenuAction action) {
    switch (action) {
      case MenuAction::Up:
        if (current_ > 0) moveTo(current_ - 1);
        break;
      case MenuAction::Down:
        if (current_ + 1 < items_.size()) moveTo(current_ + 1);
        break;
      case MenuAction::Right:
        // A move that would leave the list is ignored. With 7 items in 3 rows, right goes from 2
        // to 5, but from 5 it would reach 8 and does nothing.
        if (current_ + rows_ < items_.size()) moveTo(current_ + rows_);
        break;
      case MenuAction::Left:
        if (current_ >= rows_) moveTo(current_ - rows_);
        break;
      case MenuAction::All:
        for (PackageFile* item : items_) item->selected = true;
        drawItems();
        break;
      case MenuAction::Minimum:
        selectMinimum();
        break;
      case MenuAction::Toggle:
        toggle(current_);
        // Toggling can change other packages as well, so the whole grid is redrawn.
        drawItems();
        break;
      case MenuAction::Install:
      case MenuAction::Cancel:
      case MenuAction::None:
        break;
    }
  }

  void moveTo(size_t next) {
    size_t previous = current_;
    // Must change before the redraw: drawItem highlights whichever index equals current_, so the
    // previous item is now drawn plain.
    current_ = next;
    drawItem(previous);
    drawItem(current_);
    drawDescription();
  }

  void selectMinimum() {
    for (PackageFile* item : items_) item->selected = item->name == kSystemPackage;
    drawItems();
  }

  // Ticking also ticks what the package needs (and, in turn, what that
  // needs); unticking unticks the packages that need this one directly.
  // "system" stays ticked either way: an installation without it has no
  // system to start.
  void toggle(size_t index) {
    PackageFile& item = *items_[index];
    if (item.selected) {
      if (item.name == kSystemPackage) return;
      item.selected = false;
      for (PackageFile* other : items_)
        if (other->name != kSystemPackage && dependsOn(*other, item)) other->selected = false;
      return;
    }
    // Set before the dependencies are followed, which ends cycles: if A and B need each other,
    // ticking A ticks B, and B then finds A ticked and stops.
    item.selected = true;
    for (const PackageRef& dep : item.deps) {
      // packages_ has the order of items_, so the index found is good for both. A dependency that
      // is not in the menu gives a negative index and is skipped.
      int found = findByName(packages_, dep.name);
      if (found >= 0 && !items_[static_cast<size_t>(found)]->selected)
        toggle(static_cast<size_t>(found));
    }
  }

  void drawItem(size_t index) {
    // The grid fills column by column: with 3 rows, index 4 lands on row 7 + 1 = 8 at column 26 *
    // 1 = 26.
    moveCursor(kFirstItemRow + static_cast<int>(index % rows_),
               kColumnWidth * static_cast<int>(index / rows_));
    std::fputc(' ', stdout);
    bool highlighted = index == current_;
    if (highlighted) setTextAttributes(kAttrReverse);
    const PackageFile& item = *items_[index];
    std::printf(" [%c] %s ", item.selected ? 'X' : ' ', item.name.c_str());
    if (highlighted) setTextAttributes(0);
  }

  void drawItems() {
    for (size_t i = 0; i < items_.size(); ++i) drawItem(i);
  }

  void drawDescription() {
    for (int row : kDescriptionRows) {
      // Without clearing, a shorter description would leave the tail of the previous one on
      // screen.
      moveCursor(row, 0);
      std::fputs("\033[2K", stdout);
    }
    moveCursor(kDescriptionRows[0], 0);
    const PackageFile& item = *items_[current_];
    std::string line = item.name + " (depends on ";
    if (item.deps.empty()) line += "nothing";
    for (size_t i = 0; i < item.deps.size(); ++i) {
      if (i > 0) line += ", ";
      line += item.deps[i].name;
    }
    line += "):";
    printTextLine(line.data(), line.size(), false);
    printWrapped(item.description);
  }

  const std::vector<PackageFile*>& items_;
  // The same records as the list findByName searches.
  const std::vector<Package*> packages_;
  const size_t rows_;
  size_t current_ = 0;
};

}  // namespace

bool runPackageMenu(const std::vector<PackageFile*>& items) {
  // With no items, rows_ would be 0 and drawItem would divide by it, and current_ would index
  // nothing.
  if (items.empty()) return false;
  return PackageMenu(items).run();
}

}  // namespace qv
