/*
 * Forks a child to run the flow on a pipe as standard input, then polls until it exits or
 * overruns.
 */
#include "network_flow_run.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "disk/install_context.h"
#include "network/network_installation.h"

namespace qv::test {

int runNetworkFlow(bool keyPressed, int seconds) {
  // The write end stays open, so reading the drained pipe blocks instead of reporting end of file.
  int keys[2];
  if (::pipe(keys) != 0) return 120;
  if (keyPressed && ::write(keys[1], "x", 1) != 1) return 121;
  // Text still buffered at the fork would be printed by both processes.
  std::fflush(nullptr);
  pid_t flow = ::fork();
  if (flow == 0) {
    ::dup2(keys[0], 0);
    InstallContext context;
    const bool ok = runNetworkInstallation(context);
    std::fflush(nullptr);
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  for (int tenths = 0; ::waitpid(flow, &status, WNOHANG) == 0; ++tenths) {
    // With seconds 4, the kill comes at tenths 41, after about 4.1 seconds.
    if (tenths > seconds * 10) {
      ::kill(flow, SIGKILL);
      ::waitpid(flow, &status, 0);
      return kFlowStillRunning;
    }
    ::usleep(100000);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 123;
}

}  // namespace qv::test
