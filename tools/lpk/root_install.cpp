#include "root_install.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "base/eintr.h"
#include "base/io.h"
#include "base/unique_fd.h"
#include "base/process_state.h"
#include "process/install_job.h"
#include "process/post_install.h"

namespace qv {

namespace {

constexpr size_t kBlockSize = 4096;
constexpr int kSetupFailed = 125;

// DIR's entry name, a directory (following links as a chroot into DIR would).
bool isDirectoryIn(int rootFd, const char* name, struct stat& st) {
  return ::fstatat(rootFd, name, &st, 0) == 0 && S_ISDIR(st.st_mode);
}

// The engine in the job, with its result as the job's exit status, which
// the installer itself never looks at.
int engineWithStatus(const PreviousPackages& previousPackages, bool keepImage, bool quiet) {
  int result = installFromStandardInput(previousPackages, keepImage, quiet);
  std::fflush(nullptr);
  ::_exit(result & 0xff);
}

// A private copy of the mount table, then the tree as "/". In the child only.
bool enterRoot(int rootFd, int namespaces) {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
    std::perror("PR_SET_PDEATHSIG");
    return false;
  }
  // Into the tree first: the new namespace carries the working directory
  // over to its own copy of the mount table.
  if (::fchdir(rootFd) != 0) {
    std::perror("the install tree");
    return false;
  }
  if (::unshare(namespaces) != 0) {
    std::perror("unshare");
    return false;
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::perror("mount --make-rprivate /");
    return false;
  }
  if (::chroot(".") != 0 || ::chdir("/") != 0) {
    std::perror("the install tree");
    return false;
  }
  return true;
}

[[noreturn]] void installChild(int rootFd, int packageFd, const std::string& packageFile, bool direct,
                               const PreviousPackages& previousPackages) {
  // A job that ends early makes the next write fail instead of ending us.
  std::signal(SIGPIPE, SIG_IGN);
  if (!enterRoot(rootFd, CLONE_NEWNS)) ::_exit(kSetupFailed);
  // A fresh tree gets the database directory an installation's disk
  // preparation makes, so the engine finds an empty database, not none.
  // Made inside the tree's root, where no link can lead out of it.
  for (const char* dir : {"/flash/var", "/flash/var/pdb"})
    if (::mkdir(dir, 0755) != 0 && errno != EEXIST) reportSystemError(dir);
  FILE* job = startInstallJob(previousPackages, !direct, false, engineWithStatus);
  if (!job) {
    std::fputs("could not start the install job\n", stderr);
    ::_exit(kSetupFailed);
  }
  uint8_t block[kBlockSize];
  for (;;) {
    ssize_t n = retryOnEintr([&] { return ::read(packageFd, block, sizeof block); });
    if (n < 0) reportSystemError((packageFile + ": read").c_str());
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

UniqueFd openInstallRoot(const std::string& root, std::string& error) {
  UniqueFd fd(
      retryOnEintr([&] { return ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  const std::string below = root.find_first_not_of('/') == std::string::npos ? "" : root;
  struct stat flash, ram, own;
  if (!fd || !isDirectoryIn(fd.get(), "flash", flash) || !isDirectoryIn(fd.get(), "ram", ram)) {
    error = root + " must hold the directories flash/ and ram/";
    return UniqueFd();
  }
  if (::stat("/flash", &own) == 0 && own.st_dev == flash.st_dev && own.st_ino == flash.st_ino) {
    error = below + "/flash is this machine's own /flash";
    return UniqueFd();
  }
  return fd;
}

bool checkInstallRoot(const std::string& root, std::string& error) {
  return openInstallRoot(root, error).valid();
}

int installIntoRoot(int rootFd, const std::string& packageFile, bool direct,
                    const PreviousPackages& previousPackages) {
  UniqueFd package(retryOnEintr([&] { return ::open(packageFile.c_str(), O_RDONLY | O_CLOEXEC); }));
  struct stat st;
  if (package && ::fstat(package.get(), &st) == 0 && S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    package.reset();
  }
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
  if (pid == 0) installChild(rootFd, package.get(), packageFile, direct, previousPackages);
  int code = waitForExit(pid);
  return code == kSetupFailed ? -1 : code;
}

int installIntoRoot(const std::string& root, const std::string& packageFile, bool direct,
                    const PreviousPackages& previousPackages) {
  std::string error;
  UniqueFd fd = openInstallRoot(root, error);
  if (!fd) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return -1;
  }
  return installIntoRoot(fd.get(), packageFile, direct, previousPackages);
}

bool runPostInstallInRoot(int rootFd, const std::vector<ImageDevice>& devices) {
  // The mount point of the step's private /dev, made here when the tree has none.
  const bool madeDev = ::mkdirat(rootFd, "dev", 0755) == 0;
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("fork");
    if (madeDev) ::unlinkat(rootFd, "dev", AT_REMOVEDIR);
    return false;
  }
  if (pid == 0) {
    // The working directory is how the confinement finds the tree in the
    // new mount namespace.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::fchdir(rootFd) != 0 ||
        ::unshare(CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWNET | CLONE_NEWUTS | CLONE_NEWIPC) != 0) {
      std::perror("post-installation namespaces");
      ::_exit(kSetupFailed);
    }
    // The first child is the new PID namespace's first process; when it
    // ends, every program the step started ends with it.
    pid_t first = ::fork();
    if (first < 0) ::_exit(kSetupFailed);
    if (first > 0) ::_exit(waitForExit(first) == 0 ? 0 : kSetupFailed);
    if (!confineToImage(devices)) ::_exit(kSetupFailed);
    childOutputDevice = "/dev/null";
    runPostInstall();
    ::_exit(0);
  }
  int code = waitForExit(pid);
  if (madeDev) ::unlinkat(rootFd, "dev", AT_REMOVEDIR);
  if (code != 0) {
    std::fprintf(stderr, "the post-installation step could not be run\n");
    return false;
  }
  return true;
}

bool runPostInstallInRoot(const std::string& root) {
  std::string error;
  UniqueFd fd = openInstallRoot(root, error);
  if (!fd) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return false;
  }
  return runPostInstallInRoot(fd.get());
}

}  // namespace qv
