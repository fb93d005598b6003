/*
 * Blocks the ending signals, makes a temporary file beside the output and swaps it into place with
 * one rename. Between create and commit the caller has the file filled through its temporary path.
 * Once the mask is changed, failure and success alike end in discard, which unlinks a temporary
 * name still recorded and restores the mask create saved.
 */
#include "pending_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/eintr.h"
#include "base/unique_fd.h"

namespace qv::media {

namespace {

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

sigset_t endingSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kEndingSignals) sigaddset(&set, s);
  return set;
}

}  // namespace

std::string outputPathFault(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return path + " exists and is not a regular file";
  return {};
}

bool PendingFile::create(const std::string& path, std::string& error) {
  error = outputPathFault(path);
  if (!error.empty()) return false;
  // Blocked before mkstemp, so none of these signals can end the process between the file's
  // creation and its name being recorded.
  const sigset_t ending = endingSignals();
  ::sigprocmask(SIG_BLOCK, &ending, &saved_);
  holding_ = true;
  std::string pattern = path + ".tmpXXXXXX";
  UniqueFd fd(::mkstemp(pattern.data()));
  if (!fd) {
    error = "cannot create '" + path + "': " + std::strerror(errno);
    discard();
    return false;
  }
  path_ = path;
  temporary_ = pattern;
  if (::fchmod(fd.get(), 0644) != 0) {
    error = "cannot write '" + path + "': " + std::strerror(errno);
    discard();
    return false;
  }
  return true;
}

bool PendingFile::commit(std::string& error) {
  sigset_t pending;
  ::sigpending(&pending);
  for (int s : kEndingSignals) {
    if (sigismember(&pending, s)) {
      error = "interrupted; " + path_ + " not written";
      discard();
      return false;
    }
  }
  // create closed its descriptor, so the file is opened again for fsync, which has to precede the
  // rename.
  UniqueFd fd(retryOnEintr([&] { return ::open(temporary_.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!fd || ::fsync(fd.get()) != 0 || ::rename(temporary_.c_str(), path_.c_str()) != 0) {
    error = "cannot write '" + path_ + "': " + std::strerror(errno);
    discard();
    return false;
  }
  // After the rename this name is gone; with it cleared, discard skips the unlink and just
  // restores the mask.
  temporary_.clear();
  discard();
  return true;
}

void PendingFile::discard() {
  if (!temporary_.empty()) {
    ::unlink(temporary_.c_str());
    temporary_.clear();
  }
  if (holding_) {
    holding_ = false;
    ::sigprocmask(SIG_SETMASK, &saved_, nullptr);
  }
}

}  // namespace qv::media
