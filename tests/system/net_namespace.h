#pragma once
// Network namespaces made by a test, with veth pairs and bridges inside them,
// so that every packet a test sends stays in namespaces of its own. Each
// namespace is deleted when its owner goes. Built with ip from iproute2.
// Names are qvt<PID>n<K>: the K-th namespace made by process PID.
#include <sys/types.h>

#include <string>
#include <vector>

namespace qv::test {

class NetNamespace {
 public:
  // A fresh, uniquely named namespace with loopback up. The first one made in
  // a process sweeps away those left by processes that are gone.
  NetNamespace();
  ~NetNamespace();
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;
  bool valid() const { return valid_; }
  const std::string& name() const { return name_; }
  // Runs a shell command inside the namespace; its exit status.
  int run(const std::string& command, std::string* output = nullptr) const;
  // The namespace's descriptor for setns (opened on first use, closed by the owner).
  int fd() const;

 private:
  std::string name_;
  bool added_ = false;  // `ip netns add` made the name: only then is it deleted
  bool valid_ = false;
  mutable int fd_ = -1;
};

// Deletes the namespaces named qvt<PID>n<K> whose process PID is gone (a
// test killed before its destructors ran); every other name is left alone.
void sweepStaleNamespaces();

// A veth pair from interface a in namespace na to interface b in nb, with the
// given hardware addresses. Only the b end is brought up: the a end is left
// down, as a card is before the installer finds it, unless upA.
bool addVethPair(const NetNamespace& na, const std::string& a, const std::string& addressA, const NetNamespace& nb,
                 const std::string& b, const std::string& addressB, bool upA = false);
// A bridge br0 (up) in the namespace; attach moves a veth end onto it.
bool addBridge(const NetNamespace& ns);
bool attachToBridge(const NetNamespace& ns, const std::string& interface);

// Runs body in a child process that has joined the namespace (descriptor);
// returns its exit status, or -1.
int runInNamespace(int namespaceFd, int (*body)(void*), void* context);

// A program started inside a namespace with `ip netns exec`, its standard
// output and error in logPath. Killed by its id if still running when the
// owner goes.
class NamespaceProcess {
 public:
  NamespaceProcess(const NetNamespace& ns, const std::vector<std::string>& argv, const std::string& logPath);
  ~NamespaceProcess();
  NamespaceProcess(const NamespaceProcess&) = delete;
  NamespaceProcess& operator=(const NamespaceProcess&) = delete;
  bool started() const { return pid_ > 0; }
  // Waits up to seconds for the exit; its status, or -1 on time-out (the
  // process is then killed).
  int wait(int seconds);

 private:
  pid_t pid_ = -1;
};

}  // namespace qv::test
