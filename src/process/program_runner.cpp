#include "process/program_runner.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "base/eintr.h"
#include "base/process_state.h"

extern char** environ;

namespace qv {

namespace {

[[noreturn]] void runChild(char* const* argv) {
  for (int fd = 0; fd <= 15; ++fd) ::close(fd);
  ::open("/dev/null", O_RDONLY);                  // becomes descriptor 0
  ::open(childOutputDevice.c_str(), O_WRONLY);    // 1
  ::dup(1);                                       // 2
  // The installer's other descriptors (sockets of the protocol, the package
  // pipe, the disk) are none of the installed system's business.
  ::close_range(3, ~0U, 0);
  // Without the change of directory the working directory would stay
  // outside the new root.
  if (::chroot("/flash") == 0 && ::chdir("/") == 0) ::execve(argv[0], argv, environ);
  ::_exit(127);
}

}  // namespace

int runProgramVector(const char* path, const char* const* arguments, size_t count) {
  const char* argv[kMaxProgramArguments + 2] = {path};
  size_t n = count < kMaxProgramArguments ? count : kMaxProgramArguments;
  for (size_t i = 0; i < n && arguments[i]; ++i) argv[i + 1] = arguments[i];
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) runChild(const_cast<char* const*>(argv));
  int status = 0;
  if (retryOnEintr([&] { return ::waitpid(pid, &status, 0); }) < 0) return -1;
  return status;
}

}  // namespace qv
