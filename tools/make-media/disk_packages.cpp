#include "disk_packages.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "disk/disk_preparation.h"
#include "root_install.h"

namespace qv::media {

const char kDiskPackagesHelp[] =
    "  --package FILE...  install these package files into the new image, one after\n"
    "                     another, as an installation installs them\n"
    "  --post-install     then run the installed system's post-installation step\n"
    "                     confined to the image: it is their whole file system, with\n"
    "                     a /dev of their own (null, zero, urandom, tty and the\n"
    "                     image's loop devices), no network, no restart, no module\n"
    "                     loading, no mounts and no device nodes of their own making\n";

int takeDiskPackagesArgument(int argc, char** argv, int i, DiskPackages& packages) {
  if (std::strcmp(argv[i], "--post-install") == 0) {
    packages.postInstall = true;
    return 1;
  }
  if (std::strcmp(argv[i], "--package") != 0) return 0;
  int taken = 1;
  while (i + taken < argc && std::strncmp(argv[i + taken], "--", 2) != 0)
    packages.files.push_back(argv[i + taken++]);
  if (taken == 1) {
    std::fprintf(stderr, "make-media disk: --package needs at least one FILE\n");
    return -1;
  }
  return taken;
}

namespace {

// The tree the install jobs see as "/": flash/ with the image's
// installation mounted, ram/ for staged files.
class InstallTree {
 public:
  explicit InstallTree(const std::string& workDirectory)
      : root_(workDirectory + "/root"), flash_(root_ + "/flash"), ram_(root_ + "/ram") {}
  ~InstallTree() {
    if (mounted_) {
      ::umount((flash_ + "/boot").c_str());  // a small drive has nothing there
      if (::umount(flash_.c_str()) != 0) std::perror("make-media disk: umount");
    }
    ::rmdir(ram_.c_str());
    ::rmdir(flash_.c_str());
    ::rmdir(root_.c_str());
  }
  bool make(const DiskTarget& drive) {
    for (const std::string& dir : {root_, flash_, ram_}) {
      if (::mkdir(dir.c_str(), 0755) != 0) {
        std::perror(dir.c_str());
        return false;
      }
    }
    mounted_ = mountInstallationAt(drive, true, flash_);
    if (!mounted_) {
      std::fprintf(stderr, "make-media disk: the new file systems do not mount\n");
      return false;
    }
    std::string error;
    rootFd_ = openInstallRoot(root_, error);
    if (!rootFd_) std::fprintf(stderr, "make-media disk: %s\n", error.c_str());
    return rootFd_.valid();
  }
  int rootFd() const { return rootFd_.get(); }

 private:
  std::string root_, flash_, ram_;
  bool mounted_ = false;
  UniqueFd rootFd_;
};

}  // namespace

bool installDiskPackages(const DiskTarget& drive, const std::string& workDirectory,
                         const DiskPackages& packages, const std::vector<ImageDevice>& devices) {
  if (packages.files.empty() && !packages.postInstall) return true;
  InstallTree tree(workDirectory);
  if (!tree.make(drive)) return false;
  bool allInstalled = true;
  for (const std::string& file : packages.files) {
    if (installIntoRoot(tree.rootFd(), file, false) != 0) {
      std::fflush(stdout);
      std::fprintf(stderr, "make-media disk: %s was not installed\n", file.c_str());
      allInstalled = false;
    }
  }
  if (packages.postInstall && !runPostInstallInRoot(tree.rootFd(), devices)) return false;
  return allInstalled;
}

}  // namespace qv::media
