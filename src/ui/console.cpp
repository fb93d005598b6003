/*
 * Handles the terminal through termios, stdio and escape sequences, and shows progress from a
 * signal handler. beginProgress starts a chain in which each SIGALRM writes a dot and arms the
 * next alarm, and endProgress breaks it by ignoring the signal. Raw mode turns echo off, so
 * askYesNo prints the answer itself. The saved terminal settings live in the Console passed in, so
 * entering and leaving must use the same object.
 */
#include "ui/console.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "base/process_state.h"

#ifndef QV_VERSION
#define QV_VERSION "dev"
#endif

namespace qv {

const char* const kBuildVersion = QV_VERSION;

namespace {

// Touched by the tick handler: lock-free and read afresh on every access.
std::atomic<unsigned long> ticks{0};
static_assert(std::atomic<unsigned long>::is_always_lock_free);

void tickHandler(int);

// The handler is installed before the alarm is armed because an unhandled SIGALRM ends the
// process. alarm fires once, so each tick calls this again.
bool startTicking() {
  struct sigaction action {};
  action.sa_handler = tickHandler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (sigaction(SIGALRM, &action, nullptr) != 0) return false;
  alarm(1);
  return true;
}

// Calls only async-signal-safe functions, hence write and not stdio, and restores errno for the
// code it interrupted.
void tickHandler(int) {
  int savedErrno = errno;
  ticks.fetch_add(1, std::memory_order_relaxed);
  const char dot = '.';
  ssize_t ignored = write(1, &dot, 1);
  static_cast<void>(ignored);
  startTicking();
  errno = savedErrno;
}

}  // namespace

// One character of standard input. A read interrupted by a signal (the
// SIGINT handler returns without SA_RESTART once the flow is done) is not the
// end of input: the read is repeated.
int readKey() {
  for (;;) {
    // Cleared so that an EINTR left by an earlier call is not taken for this read's error.
    errno = 0;
    int c = std::getchar();
    if (c != EOF || !std::ferror(stdin) || errno != EINTR) return c;
    std::clearerr(stdin);
  }
}

Console& processConsole() {
  static Console console;
  return console;
}

void enterRawMode(Console& console) {
  // A second call must not save the raw settings over the original ones.
  if (console.rawMode) return;
  tcgetattr(0, &console.savedSettings);
  termios raw = console.savedSettings;
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  tcsetattr(0, TCSAFLUSH, &raw);
  console.rawMode = true;
}

void leaveRawMode(Console& console) {
  if (console.rawMode) {
    tcsetattr(0, TCSAFLUSH, &console.savedSettings);
    console.rawMode = false;
  }
  std::fputs("\033[?25h", stdout);
}

void setTextAttributes(unsigned flags) {
  std::fputs("\033[m", stdout);
  if (flags & kAttrUnderline) std::fputs("\033[4m", stdout);
  if (flags & kAttrReverse) std::fputs("\033[7m", stdout);
  if (flags & kAttrBlink) std::fputs("\033[5m", stdout);
  if (flags & kAttrBold) std::fputs("\033[1m", stdout);
}

void printTextLine(const char* text, size_t length, bool centred) {
  // Centres in 80 columns: a length of 50 gives 15 blanks. The length test keeps the unsigned
  // subtraction from wrapping.
  if (centred && length < 80)
    for (size_t i = 0; i < (80 - length) / 2; ++i) std::fputc(' ', stdout);
  std::fwrite(text, 1, length, stdout);
  std::fputc('\n', stdout);
}

bool askYesNo(const char* question) {
  std::printf("%s [y/n]:", question);
  for (;;) {
    std::fflush(stdout);
    int c = readKey();
    if (c == EOF) {
      // No console to answer: never take silence for consent.
      std::puts("n");
      return false;
    }
    if (std::isalpha(c)) c = std::tolower(c);
    if (c == 'y') {
      std::puts("y");
      return true;
    }
    if (c == 'n') {
      std::puts("n");
      return false;
    }
    std::fputc('\a', stdout);
  }
}

void waitForEnter() {
  for (;;) {
    int c = readKey();
    if (c == '\n' || c == EOF) return;
    std::fputc('\a', stdout);
    std::fflush(stdout);
  }
}

void beginProgress(const char* text) {
  std::fputs(text, stdout);
  // Flushed before the first tick because the dots bypass stdio's buffer.
  std::fflush(stdout);
  startTicking();
}

void endProgress() {
  std::fputc('\n', stdout);
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  // An alarm that is still armed goes off later and is ignored.
  sigaction(SIGALRM, &action, nullptr);
}

// The count is not reset between progress lines, so one line's dots are the difference of two
// readings.
unsigned long progressTicks() { return ticks.load(std::memory_order_relaxed); }

void showWelcome(const char* modeWords) {
  enterRawMode(processConsole());
  std::fputs("\033[?25l", stdout);
  std::fputs("\033[2J\033[H", stdout);
  std::printf("Welcome to Quorvant Router Software %s %s\n", modeWords, kBuildVersion);
  std::puts("Press Ctrl-Alt-Delete to abort");
  if (lcdFd != -1) {
    ssize_t ignored = write(lcdFd, "vexmount", 8);
    static_cast<void>(ignored);
  }
}

}  // namespace qv
