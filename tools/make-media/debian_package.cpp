/*
 * Provides the unpacked tree of a Debian package, doing only the steps whose result is not yet in
 * the cache directory. The lock is taken before the first look into the cache and held until
 * return, so the search, the download and the unpacking are one unit for other builds. A tree gets
 * its final name last, which makes that name the sign of a finished unpacking.
 */
#include "debian_package.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>

#include "base/eintr.h"
#include "base/unique_fd.h"
#include "tool_process.h"
#include "media_messages.h"

namespace qv::media {

namespace {

// The newest cached file of the package ("busybox-static_1%3a1.35.0-4_amd64.deb").
std::string cachedFile(const std::string& cache, const std::string& name) {
  std::string found;
  if (DIR* d = ::opendir(cache.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string file = e->d_name;
      // The underscore keeps "bash" from matching "bash-static_...". Keeping the greatest name
      // makes the choice independent of the order readdir returns.
      if (file.rfind(name + "_", 0) == 0 && file.size() > 4 &&
          file.substr(file.size() - 4) == ".deb" && file > found)
        found = file;
    }
    ::closedir(d);
  }
  return found.empty() ? found : cache + "/" + found;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

bool prepareDebianPackage(const std::string& name, const std::string& cacheDirectory,
                          std::string& tree) {
  // The name becomes a file name prefix and an argument of apt-get, where a leading "-" would be
  // read as an option.
  if (name.empty() || name.find_first_of("/ ") != std::string::npos || name[0] == '-') {
    reportProblem("'" + name + "' is no package name");
    return false;
  }
  char resolved[PATH_MAX];
  // realpath needs an existing directory, so mkdir comes first; one that is already there is fine.
  if ((::mkdir(cacheDirectory.c_str(), 0755) != 0 && errno != EEXIST) ||
      !::realpath(cacheDirectory.c_str(), resolved)) {
    reportFileProblem(cacheDirectory);
    return false;
  }
  const std::string cache = resolved;
  // Builds running side by side fetch and unpack one at a time (the same
  // lock as the kernel's).
  UniqueFd lock(::open((cache + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  // Waits until the lock is free, starting again when a signal interrupts the wait.
  if (!lock || retryOnEintr([&] { return ::flock(lock.get(), LOCK_EX); }) != 0) {
    reportFileProblem(cache + "/lock");
    return false;
  }
  std::string deb = cachedFile(cache, name);
  if (deb.empty()) {
    reportNote("fetching " + name);
    if (runTool({"apt-get", "download", quietOutput() ? "-qq" : "-q", name}, cache) != 0) {
      reportProblem("apt-get download " + name + " failed (apt-get update?)");
      return false;
    }
    // apt-get chooses the file name, version included, so the cache is searched again to learn it.
    deb = cachedFile(cache, name);
    if (deb.empty()) {
      reportProblem("apt-get left no " + name + " package in " + cache);
      return false;
    }
  }
  // "x_1_amd64.deb" gives "x_1_amd64.tree", so each version has its own tree.
  tree = deb.substr(0, deb.size() - 4) + ".tree";
  if (exists(tree)) return true;
  const std::string partial = tree + ".partial";
  // An interrupted run may have left a partial tree, whose files would otherwise mix with the new
  // ones.
  runTool({"rm", "-rf", partial});
  if (runTool({"dpkg-deb", "-x", deb, partial}) != 0 ||
      ::rename(partial.c_str(), tree.c_str()) != 0) {
    reportProblem("could not unpack " + deb);
    return false;
  }
  return true;
}

}  // namespace qv::media
