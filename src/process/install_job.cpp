#include "process/install_job.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/eintr.h"

namespace qv {

pid_t installJobPid = -1;

namespace {

constexpr size_t kBlockSize = 4096;

int waitForChild(pid_t pid) {
  int status = 0;
  if (retryOnEintr([&] { return ::waitpid(pid, &status, 0); }) < 0) return -1;
  return status;
}

[[noreturn]] void runJobChild(const int (&ends)[2], const PreviousPackages& previousPackages, bool keepImage,
                              bool engineFlag, InstallJobEntry entry) {
  ::dup2(ends[0], 0);
  // 1 and 2 stay on the console. The pipe's own descriptors are closed by
  // name as well: one above 15 (a flow holding many sockets) would keep the
  // write end open here, and the job would wait for the end of its input
  // for ever.
  for (int fd = 3; fd <= 15; ++fd) ::close(fd);
  if (ends[0] > 15) ::close(ends[0]);
  if (ends[1] > 15) ::close(ends[1]);
  entry(previousPackages, keepImage, engineFlag);
  std::fflush(nullptr);
  // The outcome reaches the user only through the job's own messages.
  ::_exit(0);
}

}  // namespace

FILE* startInstallJob(const PreviousPackages& previousPackages, bool keepImage, bool engineFlag,
                      InstallJobEntry entry) {
  if (installJobPid != -1) return nullptr;
  int ends[2];
  if (::pipe(ends) != 0) return nullptr;
  // Output still buffered here must not be written a second time by the child.
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(ends[0]);
    ::close(ends[1]);
    return nullptr;
  }
  if (pid == 0) runJobChild(ends, previousPackages, keepImage, engineFlag, entry);
  ::close(ends[0]);
  FILE* stream = ::fdopen(ends[1], "w");
  if (!stream) {
    // The child sees the end of its input at once; do not leave it behind.
    ::close(ends[1]);
    waitForChild(pid);
    return nullptr;
  }
  installJobPid = pid;
  return stream;
}

int finishInstallJob(FILE* stream) {
  if (installJobPid == -1) return -1;
  pid_t pid = installJobPid;
  installJobPid = -1;
  if (std::fclose(stream) != 0) {
    // The descriptor is closed all the same, so the job ends; it is still
    // waited for, so that no second job can start while it lives.
    waitForChild(pid);
    return -1;
  }
  return waitForChild(pid);
}

bool feedInstallJob(const PreviousPackages& previousPackages, const BlockSource& source, bool keepImage,
                    bool verbose, const FeedMessages& messages, InstallJobEntry entry) {
  FILE* stream = startInstallJob(previousPackages, keepImage, !verbose, entry);
  if (!stream) {
    std::puts(messages.cannotStart);
    return false;
  }
  uint8_t block[kBlockSize];
  for (;;) {
    int n = source(block, sizeof block);
    if (n < 0) {
      if (!messages.afterJob) std::puts(messages.sourceFailed);
      finishInstallJob(stream);
      if (messages.afterJob) std::puts(messages.sourceFailed);
      return false;
    }
    if (n == 0) {
      finishInstallJob(stream);
      return true;
    }
    size_t count = static_cast<size_t>(n);
    if (std::fwrite(block, 1, count, stream) != count) {
      std::puts("");
      finishInstallJob(stream);
      return false;
    }
  }
}

bool installFromSession(InstallContext& context, const BlockSource& source, bool keepImage, bool verbose,
                        InstallJobEntry entry) {
  static constexpr FeedMessages kNetworkMessages = {"\nFATAL ERROR: couldn't start install",
                                                    "\nFATAL ERROR: bad network connection", false};
  return feedInstallJob(context.previousPackages, source, keepImage, verbose, kNetworkMessages, entry);
}

}  // namespace qv
