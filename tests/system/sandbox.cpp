#include "sandbox.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <linux/magic.h>
#include <linux/major.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "base/capabilities.h"

namespace qv::test {

namespace {

bool makePath(const std::string& path, mode_t mode = 0755) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      std::string part = path.substr(0, i);
      if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return false;
    }
  }
  return true;
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "sandbox: %s\n", what.c_str());
  std::fflush(stderr);
  ::_exit(125);
}

[[noreturn]] void die(const char* what) {
  fail(std::string(what) + ": " + std::strerror(errno));
}

void bindInto(const std::string& root, const std::string& from, const std::string& to,
              bool readOnly) {
  struct stat st;
  if (::stat(from.c_str(), &st) != 0) die(from.c_str());
  std::string target = root + to;
  if (S_ISDIR(st.st_mode)) {
    if (!makePath(target)) die(target.c_str());
  } else {
    makePath(target.substr(0, target.rfind('/')));
    int fd = ::open(target.c_str(), O_CREAT | O_WRONLY, 0644);
    if (fd < 0) die(target.c_str());
    ::close(fd);
  }
  if (::mount(from.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) die("bind");
  if (readOnly && ::mount(nullptr, target.c_str(), nullptr,
                          MS_BIND | MS_REMOUNT | MS_RDONLY | MS_REC, nullptr) != 0)
    die("read-only bind");
}

void mountTmpfs(const std::string& target, const std::string& size) {
  std::string data = "size=" + size + ",mode=0755";
  if (!makePath(target) || ::mount("tmpfs", target.c_str(), "tmpfs", 0, data.c_str()) != 0)
    die(target.c_str());
}

void bringUpLoopback() {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) die("socket");
  struct ifreq ifr {};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) die("SIOCGIFFLAGS lo");
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) die("SIOCSIFFLAGS lo");
  ::close(s);
}

// The sandbox's first process takes CAP_SYS_MODULE out of every set before
// the body runs: the bounding set (so no program it runs gets it back), the
// ambient set, and the effective, permitted and inheritable sets.
void dropModuleCapability() {
  const int moduleLoading[] = {CAP_SYS_MODULE};
  if (!dropCapabilities(moduleLoading)) die("dropping CAP_SYS_MODULE");
  if (inBoundingSet(CAP_SYS_MODULE)) fail("CAP_SYS_MODULE still in the bounding set");
}

// Kills the calling process with SIGKILL when its parent goes. expectedParent
// is the parent as the caller sees it; it returns false when that parent went
// before the request took hold.
bool dieWithParent(pid_t expectedParent) {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) die("PR_SET_PDEATHSIG");
  return ::getppid() == expectedParent;
}

// The sandbox's first process (PID 1 of its namespace). root is the empty
// directory the test process made for this run, removed by it afterwards.
[[noreturn]] void sandboxInit(const SandboxOptions& o, const std::string& root,
                              const std::function<int()>& body) {
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) die("make / private");
  // Still the directory mkdtemp made: a directory of root's own, not a
  // symbolic link, that nobody else can write to (nor, in sticky /tmp,
  // rename or remove).
  struct stat before {};
  if (::lstat(root.c_str(), &before) != 0) die(root.c_str());
  if (!S_ISDIR(before.st_mode) || before.st_uid != 0 || (before.st_mode & 022) != 0)
    fail(root + ": not a directory of root's own");
  if (::mount("tmpfs", root.c_str(), "tmpfs", 0, "size=512m,mode=0755") != 0) die("root tmpfs");
  struct stat after {};
  struct statfs fs {};
  if (::stat(root.c_str(), &after) != 0 || ::statfs(root.c_str(), &fs) != 0) die(root.c_str());
  if (after.st_dev == before.st_dev || fs.f_type != TMPFS_MAGIC)
    fail(root + ": no tmpfs after mounting one");

  for (const char* dir : {"/dev", "/proc", "/tmp", "/flash", "/ram", "/floppy", "/shared"})
    makePath(root + dir);
  ::chmod((root + "/tmp").c_str(), 01777);
  if (!o.flashSize.empty()) mountTmpfs(root + "/flash", o.flashSize);
  if (!o.ramSize.empty()) mountTmpfs(root + "/ram", o.ramSize);
  for (const auto& d : o.directories) makePath(root + d);

  // /dev: a private tmpfs with the usual character devices and only the block
  // devices the test made.
  if (::mount("tmpfs", (root + "/dev").c_str(), "tmpfs", 0, "size=1m,mode=0755") != 0)
    die("/dev tmpfs");
  struct {
    const char* name;
    unsigned major, minor;
  } chars[] = {{"null", 1, 3}, {"zero", 1, 5}, {"urandom", 1, 9}, {"tty", 5, 0}};
  for (const auto& c : chars) {
    std::string path = root + "/dev/" + c.name;
    if (::mknod(path.c_str(), S_IFCHR | 0666, makedev(c.major, c.minor)) != 0) die(path.c_str());
  }
  for (const auto& d : o.devices) {
    std::string path = root + d.path;
    makePath(path.substr(0, path.rfind('/')));
    if (::mknod(path.c_str(), S_IFBLK | 0660, d.device) != 0) die(path.c_str());
  }

  if (!o.sharedDirectory.empty()) bindInto(root, o.sharedDirectory, "/shared", false);
  for (const auto& b : o.readOnlyBinds) bindInto(root, b, b, true);
  if (o.mountProc && ::mount("proc", (root + "/proc").c_str(), "proc", 0, nullptr) != 0)
    die("/proc");
  if (o.networkNamespace.empty()) bringUpLoopback();

  // The tmpfs becomes the root of this mount namespace and the old root is
  // detached: unlike a changed root, nothing of the machine is left above it
  // for a process that climbs out of a changed root of its own.
  if (::chdir(root.c_str()) != 0 || ::syscall(SYS_pivot_root, ".", ".") != 0) die("pivot_root");
  if (::umount2(".", MNT_DETACH) != 0 || ::chdir("/") != 0) die("detach the old root");
  dropModuleCapability();
  std::fflush(nullptr);
  int result = body();
  std::fflush(nullptr);
  ::_exit(result & 0xff);
}

// The test process's child: enters the namespaces and waits for the
// sandbox's first process, whose exit status it passes on.
[[noreturn]] void sandboxOuter(const SandboxOptions& options, const std::string& root, pid_t test,
                               const std::function<int()>& body) {
  if (!dieWithParent(test)) ::_exit(125);
  if (!options.networkNamespace.empty()) {
    std::string path = "/run/netns/" + options.networkNamespace;
    int ns = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) die(path.c_str());
    ::close(ns);
  }
  int flags = CLONE_NEWNS | CLONE_NEWPID | (options.networkNamespace.empty() ? CLONE_NEWNET : 0);
  if (::unshare(flags) != 0) die("unshare");
  // The first process cannot see its parent (outside its PID namespace):
  // it learns that the parent went from the end of this pipe.
  int alive[2];
  if (::pipe2(alive, O_CLOEXEC) != 0) die("pipe");
  pid_t inner = ::fork();  // the first child in the new PID namespace
  if (inner < 0) die("fork");
  if (inner == 0) {
    ::close(alive[1]);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) die("PR_SET_PDEATHSIG");
    pollfd parent{alive[0], POLLIN, 0};
    if (::poll(&parent, 1, 0) != 0) ::_exit(125);  // hung up: the parent went before the request
    ::close(alive[0]);
    sandboxInit(options, root, body);
  }
  ::close(alive[0]);
  int status = 0;
  while (::waitpid(inner, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
  ::_exit(128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0));
}

}  // namespace

std::string sandboxUnavailableReason() {
  if (::geteuid() != 0) return "not running as root";
  static int usable = -1;
  if (usable < 0) {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(::unshare(CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWNET) == 0 ? 0 : 1);
    int status = 0;
    usable = pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
             WEXITSTATUS(status) == 0;
  }
  return usable ? "" : "mount, PID and network namespaces are not available";
}

int runInSandbox(const SandboxOptions& options, const std::function<int()>& body) {
  // A fresh directory for each run: a fixed name in /tmp could be made (or
  // swapped for a link) by anyone first.
  char pattern[] = "/tmp/qvsandbox.XXXXXX";
  if (!::mkdtemp(pattern)) return -1;
  const std::string root = pattern;
  const pid_t test = ::getpid();
  std::fflush(nullptr);
  pid_t outer = ::fork();
  if (outer == 0) sandboxOuter(options, root, test, body);
  int status = 0;
  pid_t done = outer;
  while (outer > 0 && (done = ::waitpid(outer, &status, 0)) < 0 && errno == EINTR) {
  }
  // Every process of the sandbox is gone with its first one: its mounts on
  // root went with its mount namespace, and the directory is empty again.
  if (::rmdir(root.c_str()) != 0) {
    std::fprintf(stderr, "sandbox: cannot remove %s: %s\n", root.c_str(), std::strerror(errno));
    return -1;
  }
  if (outer < 0 || done != outer) return -1;
  if (!WIFEXITED(status)) return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  return WEXITSTATUS(status) == 125 ? -1 : WEXITSTATUS(status);
}

LoopDevice::LoopDevice(const std::string& image, bool partitionScan) {
  attach(image, partitionScan ? LO_FLAGS_PARTSCAN : 0, 0, 0);
}

LoopDevice::LoopDevice(const std::string& image, uint64_t offset, uint64_t sizeLimit) {
  attach(image, 0, offset, sizeLimit);
}

// Opens loop device n read-write: the host's /dev/loopN where it is that
// device, else a node made in a directory of the owner's own. Sets path_.
int LoopDevice::openNode(int n) {
  const dev_t device = makedev(LOOP_MAJOR, static_cast<unsigned>(n));
  std::string path = "/dev/loop" + std::to_string(n);
  int loop = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  struct stat st {};
  if (loop >= 0 && ::fstat(loop, &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == device) {
    path_ = path;
    return loop;
  }
  if (loop >= 0) ::close(loop);
  // No such node on a host without udev: one of our own, never in /dev.
  if (ownDirectory_.empty()) {
    char pattern[] = "/tmp/qvloop.XXXXXX";
    if (!::mkdtemp(pattern)) return -1;
    ownDirectory_ = pattern;
  }
  path = ownDirectory_ + "/loop" + std::to_string(n);
  if (::mknod(path.c_str(), S_IFBLK | 0600, device) != 0) return -1;
  loop = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (loop < 0) {
    ::unlink(path.c_str());
    return -1;
  }
  path_ = path;
  ownNode_ = true;
  return loop;
}

void LoopDevice::attach(const std::string& image, uint32_t flags, uint64_t offset,
                        uint64_t sizeLimit) {
  int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  if (control < 0) return;
  int backing = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
  for (int attempt = 0; attempt < 8 && backing >= 0; ++attempt) {
    int n = ::ioctl(control, LOOP_CTL_GET_FREE);
    if (n < 0) break;
    int loop = openNode(n);
    if (loop < 0) continue;
    struct loop_config config {};
    config.fd = static_cast<uint32_t>(backing);
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR | flags;
    config.info.lo_offset = offset;
    config.info.lo_sizelimit = sizeLimit;
    if (::ioctl(loop, LOOP_CONFIGURE, &config) == 0) {
      // Autoclear detaches the device when its last holder closes, even if
      // a test dies before its destructor runs.
      number_ = n;
      fd_ = loop;
      break;
    }
    ::close(loop);  // taken by someone else meanwhile: try the next free one
    if (ownNode_) ::unlink(path_.c_str());
    ownNode_ = false;
    path_.clear();
  }
  if (backing >= 0) ::close(backing);
  ::close(control);
}

LoopDevice::~LoopDevice() {
  if (fd_ >= 0) {
    ::ioctl(fd_, LOOP_CLR_FD, 0);
    ::close(fd_);
  }
  if (ownNode_) ::unlink(path_.c_str());
  if (!ownDirectory_.empty()) ::rmdir(ownDirectory_.c_str());
}

std::string LoopDevice::name() const {
  return "loop" + std::to_string(number_);
}

dev_t LoopDevice::device() const {
  return makedev(LOOP_MAJOR, static_cast<unsigned>(number_));
}

dev_t LoopDevice::partition(int n) const {
  const std::string name = this->name();
  std::ifstream in("/sys/block/" + name + "/" + name + "p" + std::to_string(n) + "/dev");
  unsigned major = 0, minor = 0;
  char colon = 0;
  if (!(in >> major >> colon >> minor) || colon != ':') return 0;
  return makedev(major, minor);
}

bool LoopDevice::rescan() const {
  return fd_ >= 0 && ::ioctl(fd_, BLKRRPART, 0) == 0;
}

}  // namespace qv::test
