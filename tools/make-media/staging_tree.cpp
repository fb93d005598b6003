/*
 * Builds a directory tree under a temporary root and tears it down again, and separately reads the
 * build time from the environment. make blocks the ending signals and creates the root, the add
 * methods write below it, and remove deletes it before restoring the signal mask. make has to
 * succeed before anything is added, since paths are joined to the root it records.
 */
#include "staging_tree.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/io.h"
#include "base/unique_fd.h"
#include "media_messages.h"

namespace qv::media {

namespace {

// Returns 0 even after a failure, because another value would stop the walk and leave the rest in
// place.
int removeEntry(const char* path, const struct stat*, int type, struct FTW*) {
  if (type == FTW_DP ? ::rmdir(path) != 0 : ::unlink(path) != 0)
    reportProblem(std::string("cannot remove '") + path + "': " + std::strerror(errno));
  return 0;
}

// Reads errno, so it must be called straight after the call that failed.
bool fail(const char* what, const std::string& path, std::string& error) {
  error = std::string(what) + " '" + path + "': " + std::strerror(errno);
  return false;
}

}  // namespace

// When mkdtemp fails the signals stay held until remove or the destructor runs.
bool StagingTree::make(const std::string& prefix, std::string& error) {
  sigset_t ending;
  sigemptyset(&ending);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&ending, s);
  ::sigprocmask(SIG_BLOCK, &ending, &saved_);
  holding_ = true;
  // An empty TMPDIR counts as unset.
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + ".XXXXXX";
  if (!::mkdtemp(pattern.data())) {
    error = "cannot make a staging directory in " + pattern.substr(0, pattern.rfind('/')) + ": " +
            std::strerror(errno);
    return false;
  }
  path_ = pattern;
  return true;
}

// Makes each prefix that ends before a slash: "usr/share/doc" gives "usr" and "usr/share", while
// "doc" is left to the caller.
bool StagingTree::makeParents(const std::string& path, std::string& error) {
  for (size_t slash = path.find('/'); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    std::string dir = path_ + "/" + path.substr(0, slash);
    struct stat st;
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (::mkdir(dir.c_str(), 0755) != 0) return fail("cannot make", dir, error);
    // mkdir's mode is cut by the umask; chmod sets it exactly.
    if (::chmod(dir.c_str(), 0755) != 0) return fail("cannot change the mode of", dir, error);
  }
  return true;
}

bool StagingTree::addBytes(const std::string& path, const std::string& bytes, mode_t mode,
                           std::string& error) {
  if (!makeParents(path, error)) return false;
  std::string target = path_ + "/" + path;
  // O_EXCL makes adding the same path twice an error instead of an overwrite.
  UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd || ::fchmod(fd.get(), mode) != 0 || !writeFully(fd.get(), bytes.data(), bytes.size()))
    return fail("cannot write", target, error);
  return true;
}

bool StagingTree::addFile(const std::string& path, const std::string& source, std::string& error,
                          mode_t mode) {
  std::string bytes;
  if (!readWholeFile(source, bytes)) return fail("cannot read", source, error);
  return addBytes(path, bytes, mode, error);
}

void StagingTree::remove() {
  if (!path_.empty()) {
    ::nftw(path_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
    path_.clear();
  }
  // Comes after the deletion, since a held signal may end the process as soon as the mask is
  // restored.
  if (holding_) {
    ::sigprocmask(SIG_SETMASK, &saved_, nullptr);
    holding_ = false;
  }
}

bool packageBuildTime(uint32_t& seconds) {
  const char* epoch = std::getenv("SOURCE_DATE_EPOCH");
  if (!epoch) {
    seconds = static_cast<uint32_t>(std::time(nullptr));
    return true;
  }
  char* end = nullptr;
  // strtoull reports overflow through errno but does not clear it on success.
  errno = 0;
  unsigned long long v = std::strtoull(epoch, &end, 10);
  // strtoull would take "-1" and wrap it round, hence the test for a minus; "", "12x" and
  // "4294967296" are refused too.
  if (!*epoch || *epoch == '-' || *end || errno != 0 || v > UINT32_MAX) return false;
  seconds = static_cast<uint32_t>(v);
  return true;
}

std::string buildTimeFault() {
  const char* epoch = std::getenv("SOURCE_DATE_EPOCH");
  return std::string("bad SOURCE_DATE_EPOCH '") + (epoch ? epoch : "") +
         "': seconds since 1970, 0 to 4294967295";
}

}  // namespace qv::media
