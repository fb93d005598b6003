#include "sandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <linux/magic.h>
#include <net/if.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include "net_namespace.h"
#include "test_support.h"

namespace qv::test {
namespace {

std::string textOf(const std::string& path) {
  auto bytes = readFile(path);
  return std::string(bytes.begin(), bytes.end());
}

// The parent's id in /proc/<pid>/stat and the state letter, or false when the
// process is gone.
bool processStat(pid_t pid, pid_t* parent, char* state) {
  std::string stat = textOf("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(stat.substr(close + 1));
  long ppid = 0;
  rest >> *state >> ppid;
  *parent = static_cast<pid_t>(ppid);
  return static_cast<bool>(rest);
}

bool gone(pid_t pid) {
  pid_t parent;
  char state;
  return !processStat(pid, &parent, &state) || state == 'Z' || state == 'X';
}

// The one child of parent, found in /proc (0 if none).
pid_t childOf(pid_t parent) {
  pid_t found = 0;
  DIR* proc = ::opendir("/proc");
  while (dirent* entry = proc ? ::readdir(proc) : nullptr) {
    const std::string name = entry->d_name;
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = static_cast<pid_t>(std::stol(name)), ppid;
    char state;
    if (processStat(pid, &ppid, &state) && ppid == parent) {
      found = pid;
      break;
    }
  }
  if (proc) ::closedir(proc);
  return found;
}

bool waitUntil(const std::function<bool()>& done, int seconds) {
  for (int i = 0; i < seconds * 50; ++i) {
    if (done()) return true;
    ::usleep(20000);
  }
  return done();
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// A sandbox run by a child process standing in for a test process, so that
// the test can look at the sandbox from outside while it runs, or kill the
// process that started it. The body writes /shared/ready and waits up to ten
// seconds for /shared/go.
class SandboxFromChild {
 public:
  explicit SandboxFromChild(int (*check)()) {
    static int (*bodyCheck)();
    bodyCheck = check;
    before_ = sandboxRoots();
    test_ = ::fork();
    if (test_ != 0) return;
    SandboxOptions o;
    o.sharedDirectory = shared_.path();
    ::_exit(runInSandbox(o,
                         [] {
                           int rc = bodyCheck();
                           std::ofstream("/shared/ready") << "ready";
                           for (int i = 0; i < 500 && ::access("/shared/go", F_OK) != 0; ++i)
                             ::usleep(20000);
                           return rc;
                         }) &
            0xff);
  }
  ~SandboxFromChild() {
    if (test_ > 0) {
      ::kill(test_, SIGKILL);
      ::waitpid(test_, nullptr, 0);
    }
  }
  // Waits for the body; fills in the host ids of the sandbox's processes and
  // its root directory as the host sees it.
  bool started() {
    if (test_ <= 0 || !waitUntil([&] { return exists(shared_.file("ready")); }, 10)) return false;
    outer = childOf(test_);
    body = outer ? childOf(outer) : 0;
    // The body's root is the root of its own mount namespace, so the host
    // path is the one sandbox directory in /tmp that was not there before.
    std::vector<std::string> fresh;
    for (const std::string& r : sandboxRoots())
      if (std::find(before_.begin(), before_.end(), r) == before_.end()) fresh.push_back(r);
    if (body == 0 || fresh.size() != 1) return false;
    root = fresh[0];
    return true;
  }
  // Lets the body end; the status runInSandbox returned in the child.
  int finish() {
    std::ofstream(shared_.file("go")) << "go";
    int status = 0;
    ::waitpid(test_, &status, 0);
    test_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void killTest() {
    if (test_ <= 0) return;
    ::kill(test_, SIGKILL);
    ::waitpid(test_, nullptr, 0);
    test_ = -1;
  }

  pid_t outer = 0, body = 0;
  std::string root;

 private:
  static std::vector<std::string> sandboxRoots() {
    std::vector<std::string> roots;
    if (DIR* d = ::opendir("/tmp")) {
      while (dirent* e = ::readdir(d))
        if (std::string(e->d_name).rfind("qvsandbox.", 0) == 0)
          roots.push_back(std::string("/tmp/") + e->d_name);
      ::closedir(d);
    }
    return roots;
  }
  std::vector<std::string> before_;
  TempDir shared_;
  pid_t test_ = -1;
};

TEST(Sandbox, PrivateRootWithOnlyItsOwnDevices) {
  QV_REQUIRE_SANDBOX();
  TempDir shared;
  SandboxOptions o;
  o.flashSize = "4m";
  o.sharedDirectory = shared.path();
  int rc = runInSandbox(o, [] {
    struct stat st;
    if (::stat("/dev/vda", &st) == 0) return 10;  // the host's disk must not show
    if (::getpid() != 1) return 11;               // own PID namespace
    struct statfs fs;
    if (::statfs("/flash", &fs) != 0 || fs.f_blocks * fs.f_bsize > 4u << 20) return 12;
    std::ofstream("/shared/result") << "inside";
    return 0;
  });
  EXPECT_EQ(rc, 0);
  std::ifstream in(shared.file("result"));
  std::string text;
  in >> text;
  EXPECT_EQ(text, "inside");
}

TEST(Sandbox, LoopDeviceNodesAndPartitions) {
  QV_REQUIRE_SANDBOX();
  TempDir dir;
  std::string image = dir.file("disk.img");
  // Two partitions written by sfdisk-independent bytes: one 1 MiB partition at 1 MiB.
  ASSERT_EQ(runCommand("truncate -s 4M '" + image +
                       "' && printf '\\x00\\x00\\x00\\x00\\x83\\x00\\x00\\x00"
                       "\\x00\\x08\\x00\\x00\\x00\\x08\\x00\\x00' | dd of='" +
                       image +
                       "' bs=1 seek=446 conv=notrunc status=none && printf '\\x55\\xaa' | dd of='" +
                       image + "' bs=1 seek=510 conv=notrunc status=none"),
            0);
  LoopDevice loop(image, true);
  ASSERT_TRUE(loop.valid());
  struct stat node;
  ASSERT_EQ(::stat(loop.path().c_str(), &node), 0) << loop.path();
  EXPECT_TRUE(S_ISBLK(node.st_mode) && node.st_rdev == loop.device()) << loop.path();
  dev_t part = 0;
  for (int i = 0; i < 10 && (part = loop.partition(1)) == 0; ++i) ::usleep(20000);
  // Kernels without MBR partition support show no partition devices: a
  // second loop device over the partition's bytes stands in.
  LoopDevice partitionLoop(image, 1 << 20, 1 << 20);
  if (part == 0) {
    ASSERT_TRUE(partitionLoop.valid());
    part = partitionLoop.device();
  }
  SandboxOptions o;
  o.devices = {{"/dev/sda", loop.device()}, {"/dev/sda1", part}};
  int rc = runInSandbox(o, [] {
    int fd = ::open("/dev/sda1", O_RDONLY);
    if (fd < 0) return 20;
    off_t size = ::lseek(fd, 0, SEEK_END);
    ::close(fd);
    return size == (1 << 20) ? 0 : 21;
  });
  EXPECT_EQ(rc, 0);
}

TEST(Sandbox, OwnNetworkNamespaceWithOnlyLoopbackUp) {
  QV_REQUIRE_SANDBOX();
  struct stat own;
  ASSERT_EQ(::stat("/proc/self/ns/net", &own), 0);
  TempDir shared;
  SandboxOptions o;
  o.sharedDirectory = shared.path();
  int rc = runInSandbox(o, [] {
    struct stat st;
    if (::stat("/proc/self/ns/net", &st) != 0) return 10;
    std::ofstream("/shared/ns") << st.st_ino;
    std::ofstream links("/shared/links");
    if (struct if_nameindex* all = ::if_nameindex()) {
      for (struct if_nameindex* i = all; i->if_name; ++i) links << i->if_name << "\n";
      ::if_freenameindex(all);
    }
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    return s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags & IFF_UP) ? 0 : 11;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_NE(textOf(shared.file("ns")), std::to_string(own.st_ino));
  EXPECT_EQ(textOf(shared.file("links")), "lo\n");
}

TEST(Sandbox, NoModuleLoadingAndNoCapSysModuleInAnySet) {
  QV_REQUIRE_SANDBOX();
  TempDir shared;
  SandboxOptions o;
  o.sharedDirectory = shared.path();
  int rc = runInSandbox(o, [] {
    // EPERM; ENOSYS where the kernel has no module support at all.
    const int refusal = ::access("/proc/modules", F_OK) == 0 ? EPERM : ENOSYS;
    static const char notAModule[] = "not a module";
    errno = 0;
    if (::syscall(SYS_init_module, notAModule, sizeof notAModule, "") != -1 || errno != refusal)
      return 10;
    std::ifstream status("/proc/self/status");
    std::ofstream out("/shared/caps");
    for (std::string line; std::getline(status, line);)
      if (line.compare(0, 3, "Cap") == 0) out << line << "\n";
    return 0;
  });
  EXPECT_EQ(rc, 0);
  std::istringstream caps(textOf(shared.file("caps")));
  int sets = 0;
  for (std::string name, hex; caps >> name >> hex; ++sets) {
    const unsigned long long bits = std::stoull(hex, nullptr, 16);
    EXPECT_EQ(bits & (1ull << CAP_SYS_MODULE), 0u) << name;
    // Only that one is gone: the body is still root with the rest.
    if (name != "CapInh:" && name != "CapAmb:")
      EXPECT_NE(bits & (1ull << CAP_SYS_ADMIN), 0u) << name;
  }
  EXPECT_EQ(sets, 5);  // CapInh, CapPrm, CapEff, CapBnd, CapAmb
}

TEST(SandboxLifetime, RootIsAFreshTmpfsRemovedAfterTheRun) {
  QV_REQUIRE_SANDBOX();
  SandboxFromChild run([] {
    struct statfs fs;
    return ::statfs("/", &fs) == 0 && fs.f_type == TMPFS_MAGIC ? 0 : 10;
  });
  ASSERT_TRUE(run.started());
  EXPECT_EQ(run.root.rfind("/tmp/qvsandbox.", 0), 0u) << run.root;
  struct stat st;
  ASSERT_EQ(::lstat(run.root.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & 077) == 0);
  EXPECT_EQ(run.finish(), 0);
  EXPECT_FALSE(exists(run.root)) << run.root;
}

TEST(SandboxLifetime, KilledTestProcessLeavesNoSandboxProcess) {
  QV_REQUIRE_SANDBOX();
  SandboxFromChild run([] { return 0; });
  ASSERT_TRUE(run.started());
  ASSERT_FALSE(gone(run.outer));
  ASSERT_FALSE(gone(run.body));
  run.killTest();
  EXPECT_TRUE(waitUntil([&] { return gone(run.outer) && gone(run.body); }, 5));
  // The test process that would have removed the root directory is gone too.
  EXPECT_EQ(::rmdir(run.root.c_str()), 0) << run.root;
}

TEST(NetNamespace, SweepDeletesOnlyNamespacesOfGoneProcesses) {
  QV_REQUIRE_SANDBOX();
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ASSERT_GT(dead, 0);
  ::waitpid(dead, nullptr, 0);
  const std::string stale = "qvt" + std::to_string(dead) + "n0";
  const std::string live = "qvt" + std::to_string(::getpid()) + "n999999";
  ASSERT_EQ(runCommand("ip netns add " + stale + " && ip netns add " + live), 0);
  sweepStaleNamespaces();
  EXPECT_FALSE(exists("/run/netns/" + stale));
  EXPECT_TRUE(exists("/run/netns/" + live));
  runCommand("ip netns del " + stale + " 2>/dev/null; ip netns del " + live);
}

}  // namespace
}  // namespace qv::test

namespace qv::test {
namespace {

// The sandbox's root is the root of its mount namespace, not a changed root:
// a body that climbs out of a changed root of its own ends up in the sandbox
// again, never on the machine.
TEST(Sandbox, ClimbingOutOfAChangedRootStaysInside) {
  QV_REQUIRE_SANDBOX();
  TempDir shared;
  SandboxOptions o;
  o.sharedDirectory = shared.path();
  const int status = runInSandbox(o, [] {
    if (::mkdir("/deeper", 0755) != 0 || ::chroot("/deeper") != 0) return 10;
    for (int i = 0; i < 64; ++i)
      if (::chdir("..") != 0) return 11;
    if (::chroot(".") != 0) return 12;
    struct stat st;
    if (::stat("/shared", &st) != 0 || ::stat("/deeper", &st) != 0)
      return 13;                                      // the sandbox's own root
    return ::stat(QV_SOURCE_DIR, &st) == 0 ? 14 : 0;  // the machine's files: not there
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace qv::test
