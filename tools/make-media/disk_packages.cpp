#include "disk_packages.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>

#include "base/eintr.h"
#include "base/unique_fd.h"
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
    unmount();
    ::rmdir(ram_.c_str());
    ::rmdir(flash_.c_str());
    ::rmdir(root_.c_str());
  }
  bool unmount() {
    if (!mounted_) return true;
    mounted_ = false;
    ::umount((flash_ + "/boot").c_str());  // a small drive has nothing there
    if (::umount(flash_.c_str()) == 0) return true;
    std::perror("make-media disk: umount");
    return false;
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

// The boot block of the boot partition, bytes 0 to 1023, read from or
// written to the image file itself (not through a loop device's cache).
bool bootBlock(const BootPartitionView& boot, std::array<uint8_t, 1024>& bytes, bool write) {
  UniqueFd fd(retryOnEintr(
      [&] { return ::open(boot.image.c_str(), (write ? O_WRONLY : O_RDONLY) | O_CLOEXEC); }));
  const auto offset = static_cast<off_t>(boot.offset);
  ssize_t done = -1;
  if (fd && write)
    done = retryOnEintr([&] { return ::pwrite(fd.get(), bytes.data(), bytes.size(), offset); });
  else if (fd)
    done = retryOnEintr([&] { return ::pread(fd.get(), bytes.data(), bytes.size(), offset); });
  if (done != static_cast<ssize_t>(bytes.size()) || (write && ::fdatasync(fd.get()) != 0)) {
    std::perror("make-media disk: the boot partition's boot block");
    return false;
  }
  return true;
}

}  // namespace

bool installDiskPackages(const DiskTarget& drive, const std::string& workDirectory,
                         const DiskPackages& packages, const std::vector<ImageDevice>& devices,
                         const BootPartitionView& boot) {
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
  if (!packages.postInstall) return allInstalled;
  if (!runPostInstallInRoot(tree.rootFd(), devices)) return false;
  std::array<uint8_t, 1024> written;
  if (!bootBlock(boot, written, false) || !tree.unmount() || !bootBlock(boot, written, true))
    return false;
  return allInstalled;
}

}  // namespace qv::media
