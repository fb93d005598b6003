#pragma once
// A child process whose standard input, output and error are the slave side
// of a pseudo-terminal (its controlling terminal), driven from the master
// side like a person at a console: wait for a text, type keys.
#include <sys/types.h>
#include <termios.h>

#include <functional>
#include <string>

namespace qv::test {

class PtySession {
 public:
  // Starts body in a forked child; its result becomes the exit status. The
  // terminal starts with echo and output processing off, so the output is
  // exactly the bytes written; canonical input and signals stay on.
  explicit PtySession(const std::function<int()>& body);
  ~PtySession();
  PtySession(const PtySession&) = delete;
  PtySession& operator=(const PtySession&) = delete;

  bool started() const { return pid_ > 0; }
  // The slave side's device path, e.g. "/dev/pts/3".
  const std::string& slaveName() const { return slaveName_; }
  // Reads output until it holds text (after everything seen so far was
  // matched up to from); false after timeoutMs.
  bool waitFor(const std::string& text, int timeoutMs = 5000);
  void send(const std::string& keys);
  // The terminal settings the child left (read through the master side).
  termios settings() const;
  // Waits for the child to end, gathering the rest of its output; returns
  // its exit status, 128 + signal, or -1 on time-out (the terminal is then
  // hung up and the child killed).
  int finish(int timeoutMs = 10000);
  const std::string& output() const { return output_; }

 private:
  enum class Pumped { Data, Idle, Closed };
  // Appends what is readable within waitMs; Closed when the slave side has
  // gone.
  Pumped pump(int waitMs);
  int master_ = -1;
  pid_t pid_ = -1;
  std::string slaveName_;
  std::string output_;
  size_t matched_ = 0;
};

}  // namespace qv::test
