#pragma once
// The console: terminal mode of standard input, the few escape sequences the
// system sends, the yes/no question, the wait for ENTER, the progress line
// that grows by one dot a second, and the welcome screen.
#include <termios.h>

#include <csignal>
#include <cstddef>

namespace qv {

struct Console {
  termios savedSettings{};
  bool rawMode = false;
};

// The process-wide console of the installer.
Console& processConsole();

constexpr unsigned kAttrUnderline = 1;
constexpr unsigned kAttrReverse = 2;
constexpr unsigned kAttrBlink = 4;
constexpr unsigned kAttrBold = 8;

void enterRawMode(Console& console);
void leaveRawMode(Console& console);
void setTextAttributes(unsigned flags);
void printTextLine(const char* text, size_t length, bool centred);
// True for y or Y, false for n or N; other keys ring the bell. At the end of
// input the answer is no (echoed as "n"): a closed console never confirms.
bool askYesNo(const char* question);
void waitForEnter();
// One character of standard input, EOF at its end; a read a signal
// interrupts is repeated. The questions and the package menu share it, so
// they share one input buffer.
int readKey();
void beginProgress(const char* text);
void endProgress();
// Progress dots written since the process started; only the tick handler
// increments it.
unsigned long progressTicks();
void showWelcome(const char* modeWords);

// The build's version string.
extern const char* const kBuildVersion;

}  // namespace qv
