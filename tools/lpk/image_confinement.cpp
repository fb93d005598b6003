#include "image_confinement.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "base/capabilities.h"

namespace qv {

namespace {

// What work on files needs. Everything else is gone.
constexpr int kKeptCapabilities[] = {
    CAP_CHOWN,       CAP_DAC_OVERRIDE,    CAP_FOWNER,          CAP_FSETID,
    CAP_KILL,        CAP_SETGID,          CAP_SETUID,          CAP_SETFCAP,
    CAP_AUDIT_WRITE, CAP_LINUX_IMMUTABLE, CAP_NET_BIND_SERVICE};
// Changing into "/flash", which the step does before it executes a program,
// is left to this process alone: a program that could change its root
// directory could climb out of it.
constexpr int kKeptUntilExec[] = {CAP_SYS_CHROOT};

bool fail(const char* what) {
  std::perror(what);
  return false;
}

// A tmpfs of device nodes over dir: the usual character devices and the
// image's own block devices.
bool mountDevices(const char* dir, const std::vector<ImageDevice>& devices) {
  if (::mount("tmpfs", dir, "tmpfs", MS_NOSUID | MS_NOEXEC, "size=64k,mode=0755") != 0)
    return fail(dir);
  struct CharacterDevice {
    const char* name;
    unsigned major, minor;
  };
  const CharacterDevice characters[] = {
      {"null", 1, 3}, {"zero", 1, 5}, {"urandom", 1, 9}, {"tty", 5, 0}};
  const std::string base = std::string(dir) + "/";
  for (const CharacterDevice& c : characters)
    if (::mknod((base + c.name).c_str(), S_IFCHR | 0666, makedev(c.major, c.minor)) != 0)
      return fail((base + c.name).c_str());
  for (const ImageDevice& d : devices) {
    if (d.name.empty() || d.name.find('/') != std::string::npos || d.name[0] == '.') {
      std::fprintf(stderr, "bad device name: %s\n", d.name.c_str());
      return false;
    }
    if (::mknod((base + d.name).c_str(), S_IFBLK | 0660, d.device) != 0)
      return fail((base + d.name).c_str());
  }
  return true;
}

bool isDirectoryHere(const char* path) {
  struct stat st;
  return ::lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool confineToImage(const std::vector<ImageDevice>& devices) {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return fail("PR_SET_PDEATHSIG");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return fail("mount --make-rprivate /");
  // A private /tmp of this namespace holds the mount point of the new root;
  // the tree itself is reached only through the working directory.
  if (::mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0700") != 0)
    return fail("tmpfs /tmp");
  if (::mkdir("/tmp/root", 0755) != 0) return fail("/tmp/root");
  if (::mount(".", "/tmp/root", nullptr, MS_BIND | MS_REC, nullptr) != 0)
    return fail("bind the tree");
  if (::chdir("/tmp/root") != 0) return fail("/tmp/root");
  // The tree on top of the old root, which is then detached from this
  // namespace: no path leads to the machine's files any more. (Where the
  // caller itself runs in a changed root, the tree hangs below the machine's
  // tree: hence no program may change its root directory.)
  if (::syscall(SYS_pivot_root, ".", ".") != 0) return fail("pivot_root");
  if (::umount2(".", MNT_DETACH) != 0) return fail("detach the old root");
  if (::chdir("/") != 0) return fail("chdir /");
  // Device nodes that came with the tree open nothing; only the private
  // directories mounted below hold working nodes.
  mount_attr attributes{};
  attributes.attr_set = MOUNT_ATTR_NODEV | MOUNT_ATTR_NOSUID;
  if (::mount_setattr(AT_FDCWD, "/", AT_RECURSIVE, &attributes, sizeof attributes) != 0)
    return fail("nodev,nosuid on the tree");
  if (!mountDevices("/dev", devices)) return false;
  if (isDirectoryHere("/flash/dev") && !mountDevices("/flash/dev", devices)) return false;
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return fail("PR_SET_NO_NEW_PRIVS");
  if (!keepOnlyCapabilities(kKeptCapabilities, kKeptUntilExec)) return fail("capabilities");
  return true;
}

}  // namespace qv
