#include "root_install.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "base/eintr.h"
#include "base/io.h"
#include "base/unique_fd.h"
#include "init/install_job.h"
#include "init/post_install.h"
#include "init/process_state.h"

namespace qv {

namespace {

constexpr size_t kBlockSize = 4096;
constexpr int kSetupFailed = 125;

bool isDirectory(const std::string& path, struct stat& st) {
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The engine in the job, with its result as the job's exit status, which
// the installer itself never looks at.
int engineWithStatus(const PreviousPackages& previousPackages, bool keepImage, bool quiet) {
  int result = installFromStandardInput(previousPackages, keepImage, quiet);
  std::fflush(nullptr);
  ::_exit(result & 0xff);
}

// A private copy of the mount table, then root as "/". In the child only.
bool enterRoot(const std::string& root, int namespaces) {
  if (::unshare(namespaces) != 0) {
    std::perror("unshare");
    return false;
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::perror("mount --make-rprivate /");
    return false;
  }
  if (::chroot(root.c_str()) != 0 || ::chdir("/") != 0) {
    std::perror(root.c_str());
    return false;
  }
  return true;
}

[[noreturn]] void installChild(const std::string& root, int packageFd, bool direct,
                               const PreviousPackages& previousPackages) {
  // A job that ends early makes the next write fail instead of ending us.
  std::signal(SIGPIPE, SIG_IGN);
  if (!enterRoot(root, CLONE_NEWNS)) ::_exit(kSetupFailed);
  FILE* job = startInstallJob(previousPackages, !direct, false, engineWithStatus);
  if (!job) {
    std::fputs("could not start the install job\n", stderr);
    ::_exit(kSetupFailed);
  }
  uint8_t block[kBlockSize];
  for (;;) {
    ssize_t n = retryOnEintr([&] { return ::read(packageFd, block, sizeof block); });
    if (n < 0) reportSystemError("read");
    if (n <= 0) break;
    if (std::fwrite(block, 1, static_cast<size_t>(n), job) != static_cast<size_t>(n)) break;
  }
  int status = finishInstallJob(job);
  ::_exit(status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : kSetupFailed);
}

int waitForExit(pid_t pid) {
  int status = 0;
  if (retryOnEintr([&] { return ::waitpid(pid, &status, 0); }) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

bool checkInstallRoot(const std::string& root, std::string& error) {
  const std::string below = root.find_first_not_of('/') == std::string::npos ? "" : root;
  struct stat flash, ram, own;
  if (!isDirectory(below + "/flash", flash) || !isDirectory(below + "/ram", ram)) {
    error = root + " must hold the directories flash/ and ram/";
    return false;
  }
  if (::stat("/flash", &own) == 0 && own.st_dev == flash.st_dev && own.st_ino == flash.st_ino) {
    error = below + "/flash is this machine's own /flash";
    return false;
  }
  return true;
}

int installIntoRoot(const std::string& root, const std::string& packageFile, bool direct,
                    const PreviousPackages& previousPackages) {
  UniqueFd package(retryOnEintr([&] { return ::open(packageFile.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!package) {
    std::perror(packageFile.c_str());
    return -1;
  }
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("fork");
    return -1;
  }
  if (pid == 0) installChild(root, package.get(), direct, previousPackages);
  int code = waitForExit(pid);
  return code == kSetupFailed ? -1 : code;
}

bool runPostInstallInRoot(const std::string& root) {
  const std::string dev = root + "/dev";
  struct stat st;
  const bool hadDev = ::lstat(dev.c_str(), &st) == 0;
  const bool hadNull = ::lstat((dev + "/null").c_str(), &st) == 0;
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("fork");
    return false;
  }
  if (pid == 0) {
    const std::string null = dev + "/null";
    if (::unshare(CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWNET | CLONE_NEWUTS | CLONE_NEWIPC) != 0) {
      std::perror("unshare");
      ::_exit(kSetupFailed);
    }
    // The first child is the new PID namespace's first process.
    pid_t first = ::fork();
    if (first < 0) ::_exit(kSetupFailed);
    if (first > 0) ::_exit(waitForExit(first) == 0 ? 0 : kSetupFailed);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      std::perror("mount --make-rprivate /");
      ::_exit(kSetupFailed);
    }
    // The programs' standard input and output, bound from the machine's own.
    ::mkdir(dev.c_str(), 0755);
    UniqueFd(::open(null.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
    if (::mount("/dev/null", null.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      std::perror(null.c_str());
      ::_exit(kSetupFailed);
    }
    if (::chroot(root.c_str()) != 0 || ::chdir("/") != 0) {
      std::perror(root.c_str());
      ::_exit(kSetupFailed);
    }
    childOutputDevice = "/dev/null";
    runPostInstall();
    ::_exit(0);
  }
  int code = waitForExit(pid);
  // The file the device was bound over, when it was made here.
  if (!hadNull) ::unlink((dev + "/null").c_str());
  if (!hadDev) ::rmdir(dev.c_str());
  if (code != 0) {
    std::fprintf(stderr, "the post-installation step could not be run in %s\n", root.c_str());
    return false;
  }
  return true;
}

}  // namespace qv
