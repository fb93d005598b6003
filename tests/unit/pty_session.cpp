/*
 * Runs a function in a forked child whose standard streams are a pseudo-terminal, and lets the
 * parent type to it and read what it prints. All reading goes through pump, which appends to one
 * growing output buffer; waitFor searches that buffer and finish keeps draining it while it waits
 * for the child to exit. Once finish has reaped the child, the pid is cleared, so the destructor
 * does not wait for it again.
 */
#include "pty_session.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

namespace qv::test {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0, because poll takes a negative timeout as no limit.
int millisecondsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

PtySession::PtySession(const std::function<int()>& body) {
  int slave = -1;
  char name[128] = {};
  if (::openpty(&master_, &slave, name, nullptr, nullptr) != 0) return;
  slaveName_ = name;
  termios t{};
  ::tcgetattr(slave, &t);
  // Without echo, keys written by send do not come back through the master and match in waitFor.
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
  // With output processing off, "\n" reaches the parent as written, not as "\r\n".
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  ::tcsetattr(slave, TCSANOW, &t);
  // Text still buffered at the fork would exist in both processes and be printed twice.
  std::fflush(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(master_);
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    for (int fd = 0; fd <= 2; ++fd) ::dup2(slave, fd);
    if (slave > 2) ::close(slave);
    // As in a process started on a terminal: the parent may have chosen
    // full buffering for a pipe before the fork.
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    int result = body();
    std::fflush(nullptr);
    ::_exit(result & 0xff);
  }
  ::close(slave);
  ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
}

PtySession::~PtySession() {
  if (pid_ > 0) finish(2000);
  if (master_ >= 0) ::close(master_);
}

// Waits up to waitMs for the first bytes, then reads until the non-blocking master has no more.
// Closed can come back after bytes were appended in the same call.
PtySession::Pumped PtySession::pump(int waitMs) {
  if (master_ < 0) return Pumped::Closed;
  pollfd p{master_, POLLIN, 0};
  if (::poll(&p, 1, waitMs) <= 0) return Pumped::Idle;
  char buffer[4096];
  Pumped result = Pumped::Idle;
  for (;;) {
    ssize_t n = ::read(master_, buffer, sizeof buffer);
    if (n > 0) {
      output_.append(buffer, static_cast<size_t>(n));
      result = Pumped::Data;
      continue;
    }
    if (n < 0 && errno == EAGAIN) return result;
    if (n < 0 && errno == EINTR) continue;
    return Pumped::Closed;  // EIO: every slave descriptor is closed
  }
}

bool PtySession::waitFor(const std::string& text, int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // Searching from matched_ lets each wait consume its match: with "ok ok" in the buffer, two
    // waits for "ok" leave matched_ at 2, then 5.
    size_t at = output_.find(text, matched_);
    if (at != std::string::npos) {
      matched_ = at + text.size();
      return true;
    }
    int left = millisecondsLeft(deadline);
    if (left == 0 || pump(left < 50 ? left : 50) == Pumped::Closed) {
      // One last look at what arrived together with the end.
      at = output_.find(text, matched_);
      if (at == std::string::npos) return false;
      matched_ = at + text.size();
      return true;
    }
  }
}

void PtySession::send(const std::string& keys) {
  size_t done = 0;
  while (done < keys.size()) {
    ssize_t n = ::write(master_, keys.data() + done, keys.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      return;
    } else {
      ::usleep(1000);
    }
  }
}

termios PtySession::settings() const {
  termios t{};
  ::tcgetattr(master_, &t);
  return t;
}

// Gives the child timeoutMs, then a hangup and 2 seconds more, then SIGKILL. A child that needed
// the hangup yields -1 even if it then exits normally.
int PtySession::finish(int timeoutMs) {
  if (pid_ <= 0) return -1;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  int status = 0;
  bool hungUp = false;
  for (;;) {
    pump(20);
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // Output written just before the exit may still be queued in the terminal.
      while (pump(20) == Pumped::Data) {
      }
      break;
    }
    if (millisecondsLeft(deadline) == 0) {
      if (!hungUp) {
        // Hang up: reads on the slave side then see the end of input.
        ::close(master_);
        master_ = -1;
        hungUp = true;
        deadline = Clock::now() + std::chrono::milliseconds(2000);
        continue;
      }
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
      return -1;
    }
  }
  pid_ = -1;
  if (hungUp) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // The shell's convention: death by SIGKILL, signal 9, gives 137.
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}  // namespace qv::test
