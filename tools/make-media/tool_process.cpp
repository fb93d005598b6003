#include "tool_process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "base/eintr.h"
#include "base/unique_fd.h"
#include "media_messages.h"

namespace qv::media {

int runTool(const std::vector<std::string>& argv, const std::string& directory, std::string* output,
            bool errorsToOutput) {
  if (argv.empty()) return -1;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int ends[2] = {-1, -1};
  if (output && ::pipe2(ends, O_CLOEXEC) != 0) return -1;
  UniqueFd readEnd(ends[0]), writeEnd(ends[1]);
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // A build holds the signals that end it while it has files to remove
    // (StagingTree, PendingFile); the program it runs takes them at once,
    // so Ctrl-C stops it and the build then cleans up.
    sigset_t ending;
    sigemptyset(&ending);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&ending, s);
    ::sigprocmask(SIG_UNBLOCK, &ending, nullptr);
    if (output) ::dup2(writeEnd.get(), 1);
    if (output && errorsToOutput) ::dup2(writeEnd.get(), 2);
    if (!directory.empty() && ::chdir(directory.c_str()) != 0) ::_exit(127);
    ::execvp(args[0], args.data());
    reportFileProblem(args[0]);
    ::_exit(127);
  }
  writeEnd.reset();
  if (output) {
    output->clear();
    char chunk[4096];
    ssize_t n;
    while ((n = retryOnEintr([&] { return ::read(readEnd.get(), chunk, sizeof chunk); })) > 0)
      output->append(chunk, static_cast<size_t>(n));
  }
  int status = 0;
  if (retryOnEintr([&] { return ::waitpid(pid, &status, 0); }) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace qv::media
