// The installer, its pre-init and its probing variant refuse to start
// anywhere but as the first process of an installation image. Each is run
// here as a plain child; as root the child first drops to an unprivileged
// user, so that even a program whose refusal were broken could mount,
// load or restart nothing on this machine.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

struct Outcome {
  int status = -1;
  std::string output;
};

Outcome runUnprivileged(const std::string& program, const char* argv0) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return {};
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
      ::_exit(120);
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(pipeFds[1], 1);
    ::dup2(pipeFds[1], 2);
    ::execl(program.c_str(), argv0, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  Outcome outcome;
  char buffer[512];
  ssize_t n;
  while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0)
    outcome.output.append(buffer, static_cast<size_t>(n));
  ::close(pipeFds[0]);
  int status = 0;
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status))
    outcome.status = WEXITSTATUS(status);
  return outcome;
}

TEST(FirstProcess, EveryImageProgramRefusesToRunByHand) {
  struct Program {
    const char* path;
    const char* argv0;
  } programs[] = {
      {QV_INSTALLER, "/sbin/init"},  // the name under which it would split off its worker
      {QV_INSTALLER, "installer"},
#ifdef QV_PREINIT
      {QV_PREINIT, "/init"},
#endif
#ifdef QV_PROBE_INSTALLER
      {QV_PROBE_INSTALLER, "/sbin/init"},
#endif
  };
  for (const Program& p : programs) {
    SCOPED_TRACE(std::string(p.path) + " as " + p.argv0);
    Outcome outcome = runUnprivileged(p.path, p.argv0);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.output,
              "installer: runs only as the first process of an installation image\n");
  }
}

}  // namespace
