/*
 * Runs an installation flow in a forked child with a pipe as standard input and turns the way it
 * ended into a number. Both entry points use runWithInput; closing the write end gives the flow an
 * end of input after its keys, leaving it open keeps the flow waiting.
 */
#include "flow_run.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "disk/install_context.h"
#include "network/network_installation.h"

namespace qv::test {

namespace {

int runWithInput(const std::function<bool()>& flow, const std::string& keys, bool closeInput, int seconds) {
  int input[2];
  if (::pipe(input) != 0) return 120;
  // Written before the fork, when nothing reads yet, so the keys must fit in the pipe's buffer.
  if (!keys.empty() && ::write(input[1], keys.data(), keys.size()) != static_cast<ssize_t>(keys.size()))
    return 121;
  if (closeInput) ::close(input[1]);
  // Otherwise the child would inherit buffered text and print it again.
  std::fflush(nullptr);
  pid_t child = ::fork();
  if (child == 0) {
    ::dup2(input[0], 0);
    if (!closeInput) ::close(input[1]);
    const bool ok = flow();
    std::fflush(nullptr);
    ::_exit(ok ? 0 : 1);
  }
  ::close(input[0]);
  int status = 0;
  // Each round sleeps a tenth of a second, so with seconds 2 the kill comes at tenths 21, after
  // about 2.1 seconds.
  for (int tenths = 0; ::waitpid(child, &status, WNOHANG) == 0; ++tenths) {
    if (tenths > seconds * 10) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      if (!closeInput) ::close(input[1]);
      return kFlowStillRunning;
    }
    ::usleep(100000);
  }
  if (!closeInput) ::close(input[1]);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 123;
}

}  // namespace

int runFlow(const std::function<bool()>& flow, const std::string& keys, int seconds) {
  return runWithInput(flow, keys, true, seconds);
}

int runNetworkFlow(bool keyPressed, int seconds) {
  // The pipe stays open: the flow waits for a key that never comes.
  return runWithInput(
      [] {
        InstallContext context;
        return runNetworkInstallation(context);
      },
      keyPressed ? "x" : "", false, seconds);
}

}  // namespace qv::test
