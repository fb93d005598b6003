/*
 * Makes throwaway network namespaces with the ip command, wires them together with veth pairs and
 * bridges, and runs shell commands, functions or long-lived programs inside them. A namespace is
 * known by its name to the ip commands and by a descriptor to setns. The name also carries the
 * creating process's id, so a later run can recognise and delete namespaces whose creator has
 * died.
 */
#include "net_namespace.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>

#include "test_support.h"

namespace qv::test {

namespace {

std::atomic<int> namespaceCounter{0};

// The process id in a name qvt<PID>n<K>, or 0 for any other name.
pid_t creatorOf(const std::string& name) {
  // For "qvt123n4" the separator is at index 6, so the three digits before it give 123. "qvtn4"
  // and "qvt12n" yield 0. At most nine digits are accepted, which keeps the number within a 32-bit
  // pid_t.
  if (name.compare(0, 3, "qvt") != 0) return 0;
  size_t n = name.find('n', 3);
  if (n == std::string::npos || n == 3 || n + 1 == name.size() || n - 3 > 9) return 0;
  for (size_t i = 3; i < name.size(); ++i)
    if (i != n && (name[i] < '0' || name[i] > '9')) return 0;
  return static_cast<pid_t>(std::stol(name.substr(3, n - 3)));
}

}  // namespace

void sweepStaleNamespaces() {
  DIR* dir = ::opendir("/run/netns");
  if (!dir) return;
  // Names are collected first and deleted after closedir, so the directory does not change while
  // it is being read.
  std::vector<std::string> stale;
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    const pid_t creator = creatorOf(name);
    // Signal 0 only probes. ESRCH alone proves the creator is gone; EPERM means it lives under
    // another user, and its namespace stays.
    if (creator > 0 && ::kill(creator, 0) != 0 && errno == ESRCH) stale.push_back(name);
  }
  ::closedir(dir);
  for (const auto& name : stale) runCommand("ip netns del " + name + " 2>/dev/null");
}

NetNamespace::NetNamespace() {
  static std::once_flag swept;
  std::call_once(swept, sweepStaleNamespaces);
  // The form must stay one that creatorOf can parse, or the sweep would pass these names over.
  name_ = "qvt" + std::to_string(::getpid()) + "n" + std::to_string(namespaceCounter++);
  added_ = runCommand("ip netns add " + name_) == 0;
  valid_ = added_ && runCommand("ip netns exec " + name_ + " ip link set lo up") == 0;
  // No IPv6 chatter (router solicitations, group reports): only what a test sends leaves a card.
  if (valid_) run("sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1 2>/dev/null");
}

NetNamespace::~NetNamespace() {
  if (fd_ >= 0) ::close(fd_);
  // A name this one did not make may be someone else's namespace.
  if (added_) runCommand("ip netns del " + name_ + " 2>/dev/null");
}

int NetNamespace::run(const std::string& command, std::string* output) const {
  // The inner sh keeps && lists and pipes wholly inside the namespace. The command stands in
  // single quotes, so it must not contain one itself.
  return runCommand("ip netns exec " + name_ + " sh -c '" + command + "'", output);
}

int NetNamespace::fd() const {
  // Opened on first use and kept until the destructor closes it; callers only borrow it.
  if (fd_ < 0) fd_ = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
  return fd_;
}

bool addVethPair(const NetNamespace& na, const std::string& a, const std::string& addressA, const NetNamespace& nb,
                 const std::string& b, const std::string& addressB, bool upA) {
  // Made inside na and its peer moved straight into nb: neither end is ever in the host's namespace.
  std::string make = "ip link add " + a + " address " + addressA + " type veth peer name " + b + " address " +
                     addressB + " netns " + nb.name();
  if (na.run(make) != 0 || nb.run("ip link set " + b + " up") != 0) return false;
  return !upA || na.run("ip link set " + a + " up") == 0;
}

bool addBridge(const NetNamespace& ns) {
  return ns.run("ip link add br0 type bridge && ip link set br0 up") == 0;
}

bool attachToBridge(const NetNamespace& ns, const std::string& interface) {
  return ns.run("ip link set " + interface + " master br0 && ip link set " + interface + " up") == 0;
}

// setns happens in a forked child, so the caller stays in its own namespace. The body's result
// comes back as an exit status, 0 to 255; -1 means a failed fork or wait, or death by a signal.
int runInNamespace(int namespaceFd, int (*body)(void*), void* context) {
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (::setns(namespaceFd, CLONE_NEWNET) != 0) ::_exit(125);
    ::_exit(body(context) & 0xff);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

NamespaceProcess::NamespaceProcess(const NetNamespace& ns, const std::vector<std::string>& argv,
                                   const std::string& logPath) {
  std::vector<std::string> full = {"ip", "netns", "exec", ns.name()};
  full.insert(full.end(), argv.begin(), argv.end());
  pid_ = ::fork();
  if (pid_ != 0) return;
  int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (log < 0 || null < 0) ::_exit(126);
  ::dup2(null, 0);
  ::dup2(log, 1);
  ::dup2(log, 2);
  std::vector<char*> args;
  for (auto& s : full) args.push_back(s.data());
  args.push_back(nullptr);
  ::execvp("ip", args.data());  // ip execs the program itself, so pid_ becomes it
  ::_exit(127);
}

NamespaceProcess::~NamespaceProcess() {
  if (pid_ > 0) wait(0);
}

// Polls every tenth of a second: wait(2) sleeps up to 20 times before killing, wait(0) looks once
// and kills at once. Clearing pid_ keeps the destructor from signalling a reaped id that may have
// been reused.
int NamespaceProcess::wait(int seconds) {
  if (pid_ <= 0) return -1;
  int status = 0;
  for (int tenths = 0;; ++tenths) {
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    if (done < 0 && errno != EINTR) return -1;
    if (tenths >= seconds * 10) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
      return -1;
    }
    timespec tenth{0, 100000000};
    ::nanosleep(&tenth, nullptr);
  }
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace qv::test
