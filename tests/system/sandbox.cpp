#include "sandbox.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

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

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "sandbox: %s: %s\n", what, std::strerror(errno));
  std::fflush(stderr);
  ::_exit(125);
}

void bindInto(const std::string& root, const std::string& from, const std::string& to, bool readOnly) {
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
  if (readOnly &&
      ::mount(nullptr, target.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY | MS_REC, nullptr) != 0)
    die("read-only bind");
}

void mountTmpfs(const std::string& target, const std::string& size) {
  std::string data = "size=" + size + ",mode=0755";
  if (!makePath(target) || ::mount("tmpfs", target.c_str(), "tmpfs", 0, data.c_str()) != 0) die(target.c_str());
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

// The sandbox's first process (PID 1 of its namespace).
[[noreturn]] void sandboxInit(const SandboxOptions& o, const std::function<int()>& body) {
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) die("make / private");
  // Every sandbox mounts its own tmpfs over this one directory inside its own
  // mount namespace, so they never meet and nothing is left behind per run.
  const std::string root = "/tmp/qvsandbox-root";
  if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) die(root.c_str());
  if (::mount("tmpfs", root.c_str(), "tmpfs", 0, "size=512m,mode=0755") != 0) die("root tmpfs");

  for (const char* dir : {"/dev", "/proc", "/tmp", "/flash", "/ram", "/floppy", "/shared"}) makePath(root + dir);
  ::chmod((root + "/tmp").c_str(), 01777);
  if (!o.flashSize.empty()) mountTmpfs(root + "/flash", o.flashSize);
  if (!o.ramSize.empty()) mountTmpfs(root + "/ram", o.ramSize);
  for (const auto& d : o.directories) makePath(root + d);

  // /dev: a private tmpfs with the usual character devices and only the block
  // devices the test made.
  if (::mount("tmpfs", (root + "/dev").c_str(), "tmpfs", 0, "size=1m,mode=0755") != 0) die("/dev tmpfs");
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
  if (o.mountProc && ::mount("proc", (root + "/proc").c_str(), "proc", 0, nullptr) != 0) die("/proc");
  if (o.network && o.networkNamespace.empty()) bringUpLoopback();

  if (::chroot(root.c_str()) != 0 || ::chdir("/") != 0) die("chroot");
  std::fflush(nullptr);
  int result = body();
  std::fflush(nullptr);
  ::_exit(result & 0xff);
}

}  // namespace

std::string sandboxUnavailableReason() {
  if (::geteuid() != 0) return "not running as root";
  static int usable = -1;
  if (usable < 0) {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(::unshare(CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWNET) == 0 ? 0 : 1);
    int status = 0;
    usable = pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  return usable ? "" : "mount, PID and network namespaces are not available";
}

int runInSandbox(const SandboxOptions& options, const std::function<int()>& body) {
  std::fflush(nullptr);
  pid_t outer = ::fork();
  if (outer < 0) return -1;
  if (outer == 0) {
    bool joinNet = !options.networkNamespace.empty();
    if (joinNet) {
      std::string path = "/run/netns/" + options.networkNamespace;
      int ns = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) die(path.c_str());
      ::close(ns);
    }
    int flags = CLONE_NEWNS | CLONE_NEWPID | (options.network && !joinNet ? CLONE_NEWNET : 0);
    if (::unshare(flags) != 0) die("unshare");
    pid_t inner = ::fork();  // the first child in the new PID namespace
    if (inner < 0) die("fork");
    if (inner == 0) sandboxInit(options, body);
    int status = 0;
    while (::waitpid(inner, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
    ::_exit(128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0));
  }
  int status = 0;
  while (::waitpid(outer, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (!WIFEXITED(status)) return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  return WEXITSTATUS(status) == 125 ? -1 : WEXITSTATUS(status);
}

LoopDevice::LoopDevice(const std::string& image, bool partitionScan) {
  attach(image, partitionScan ? LO_FLAGS_PARTSCAN : 0, 0, 0);
}

LoopDevice::LoopDevice(const std::string& image, uint64_t offset, uint64_t sizeLimit) {
  attach(image, 0, offset, sizeLimit);
}

void LoopDevice::attach(const std::string& image, uint32_t flags, uint64_t offset, uint64_t sizeLimit) {
  int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  if (control < 0) return;
  int backing = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
  for (int attempt = 0; attempt < 8 && backing >= 0; ++attempt) {
    int n = ::ioctl(control, LOOP_CTL_GET_FREE);
    if (n < 0) break;
    std::string path = "/dev/loop" + std::to_string(n);
    int loop = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (loop < 0) {
      // The node may not exist yet on a host without udev.
      ::mknod(path.c_str(), S_IFBLK | 0660, makedev(7, static_cast<unsigned>(n)));
      loop = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
      if (loop < 0) continue;
    }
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
  }
  if (backing >= 0) ::close(backing);
  ::close(control);
}

LoopDevice::~LoopDevice() {
  if (fd_ >= 0) {
    ::ioctl(fd_, LOOP_CLR_FD, 0);
    ::close(fd_);
  }
}

std::string LoopDevice::path() const { return "/dev/loop" + std::to_string(number_); }

dev_t LoopDevice::device() const { return makedev(7, static_cast<unsigned>(number_)); }

dev_t LoopDevice::partition(int n) const {
  std::string name = "loop" + std::to_string(number_);
  std::ifstream in("/sys/block/" + name + "/" + name + "p" + std::to_string(n) + "/dev");
  unsigned major = 0, minor = 0;
  char colon = 0;
  if (!(in >> major >> colon >> minor) || colon != ':') return 0;
  return makedev(major, minor);
}

bool LoopDevice::rescan() const { return fd_ >= 0 && ::ioctl(fd_, BLKRRPART, 0) == 0; }

}  // namespace qv::test
