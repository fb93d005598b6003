/*
 * Turns "auto" or the path of a .deb into an unpacked kernel tree inside a cache directory.
 * prepareKernel takes the cache's lock, has fetchCurrentKernel find or download the package when
 * asked to, unpacks it unless a tree of that name exists, and picks a kernel image whose modules
 * are there too. The cache is the only state shared between runs, and everything that reads or
 * changes its contents runs under the lock. The helpers signal failure with an empty string.
 */
#include "kernel_package.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "base/eintr.h"
#include "base/unique_fd.h"
#include "tool_process.h"
#include "media_messages.h"

namespace qv::media {

namespace {

constexpr char kMetaPackage[] = "linux-image-amd64";

std::vector<std::string> listDirectory(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(path.c_str())) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    ::closedir(d);
  }
  return names;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The kernel package linux-image-amd64 currently stands for.
std::string currentKernelPackage() {
  std::string out;
  if (runTool({"apt-cache", "depends", kMetaPackage}, {}, &out) != 0) return {};
  // The output is read word by word: after "Depends:" comes a package name, and the first one that
  // starts with linux-image- is the answer, such as linux-image-6.1.0-59-amd64.
  std::istringstream lines(out);
  std::string word, name;
  while (lines >> word)
    if (word == "Depends:" && lines >> name && name.rfind("linux-image-", 0) == 0) return name;
  return {};
}

// A cached package file of that name, or of any kernel when name is empty.
std::string cachedPackage(const std::string& cache, const std::string& name) {
  std::string found;
  for (const std::string& file : listDirectory(cache)) {
    bool matches = name.empty() ? file.rfind("linux-image-", 0) == 0 : file.rfind(name + "_", 0) == 0;
    // Of several matches the greatest in plain string order wins, whatever order readdir gave them
    // in.
    if (matches && file.size() > 4 && file.substr(file.size() - 4) == ".deb" && file > found) found = file;
  }
  return found.empty() ? found : cache + "/" + found;
}

std::string fetchCurrentKernel(const std::string& cache) {
  std::string name = currentKernelPackage();
  if (name.empty()) {
    // Offline or without package lists: a kernel fetched before will do.
    std::string any = cachedPackage(cache, {});
    if (any.empty())
      reportProblem(std::string("cannot tell which package ") + kMetaPackage + " stands for (apt-get update?)");
    return any;
  }
  std::string deb = cachedPackage(cache, name);
  // A cached file of the current package's name saves the download, whatever its version.
  if (!deb.empty()) return deb;
  reportNote("fetching " + name);
  // apt-get download writes into its working directory, so it is run in the cache, where the
  // lookup after it expects the file.
  if (runTool({"apt-get", "download", quietOutput() ? "-qq" : "-q", name}, cache) != 0) {
    reportProblem("apt-get download " + name + " failed");
    return {};
  }
  deb = cachedPackage(cache, name);
  if (deb.empty()) reportProblem("apt-get left no " + name + " package in " + cache);
  return deb;
}

// Makes each parent in turn: "a/b" gives mkdir "a", then "a/b". Starting at 1 skips a leading
// slash, and a directory that already exists is no error.
bool makeDirectories(const std::string& path) {
  for (size_t i = 1; i <= path.size(); ++i)
    if ((i == path.size() || path[i] == '/') && ::mkdir(path.substr(0, i).c_str(), 0755) != 0 && errno != EEXIST)
      return false;
  return true;
}

}  // namespace

bool prepareKernel(const std::string& kernelDeb, const std::string& cacheDirectory, KernelTree& tree) {
  std::string cache = cacheDirectory;
  char resolved[PATH_MAX];
  if (!makeDirectories(cache) || !::realpath(cache.c_str(), resolved)) {
    reportFileProblem(cache);
    return false;
  }
  cache = resolved;
  // Builds running side by side fetch and unpack one at a time.
  UniqueFd lock(::open((cache + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!lock || retryOnEintr([&] { return ::flock(lock.get(), LOCK_EX); }) != 0) {
    reportFileProblem(cache + "/lock");
    return false;
  }
  std::string deb = kernelDeb == "auto" ? fetchCurrentKernel(cache) : kernelDeb;
  if (deb.empty()) return false;
  if (!exists(deb)) {
    reportProblem(deb + ": no such package file");
    return false;
  }
  std::string base = deb.substr(deb.rfind('/') + 1);
  // The tree is named after the package file with its last four characters, the ".deb", replaced
  // by ".tree". Names of four characters or fewer are kept whole so that the length cannot wrap.
  std::string unpacked = cache + "/" + base.substr(0, base.size() - (base.size() > 4 ? 4 : 0)) + ".tree";
  if (!exists(unpacked)) {
    // Unpacked under another name and renamed when complete, so an interrupted run never leaves
    // half a tree that the test above would accept. The rm clears what such a run left.
    std::string partial = unpacked + ".partial";
    runTool({"rm", "-rf", partial});
    if (runTool({"dpkg-deb", "-x", deb, partial}) != 0 || ::rename(partial.c_str(), unpacked.c_str()) != 0) {
      reportProblem("could not unpack " + deb);
      return false;
    }
  }
  for (const std::string& file : listDirectory(unpacked + "/boot")) {
    if (file.rfind("vmlinuz-", 0) != 0) continue;
    // Eight is the length of "vmlinuz-": vmlinuz-6.1.0-59-amd64 gives 6.1.0-59-amd64. The fields
    // are set before the module directory is tested, so tree counts only when true is returned.
    tree.release = file.substr(8);
    tree.image = unpacked + "/boot/" + file;
    tree.moduleDirectory = unpacked + "/lib/modules/" + tree.release;
    if (exists(tree.moduleDirectory)) return true;
  }
  reportProblem(deb + " holds no kernel image with its modules");
  return false;
}

}  // namespace qv::media
