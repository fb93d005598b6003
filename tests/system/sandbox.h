#pragma once
// Root-only tests run their code in a sandbox: a forked child in new mount,
// PID and network namespaces whose root is a private tmpfs with only the
// directories and device nodes the test asked for. The host's disks and
// network cards are never visible inside, a restart request made inside ends
// the PID namespace, never the machine, and no module can be loaded from
// inside (CAP_SYS_MODULE is gone from every capability set, bounding set
// included). The sandbox dies with the test process that started it.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "test_support.h"

namespace qv::test {

struct DeviceNode {
  std::string path;  // inside the sandbox, e.g. "/dev/sda1"
  dev_t device;      // block device number, e.g. of a loop device the test attached
};

struct SandboxOptions {
  // Size of a tmpfs mounted on /flash and /ram ("16m"); empty: a plain directory.
  std::string flashSize;
  std::string ramSize;
  std::vector<std::string> directories;  // further directories to create
  std::vector<DeviceNode> devices;       // block device nodes to create under /dev
  // Host directory bound to /shared, for results the test reads afterwards.
  std::string sharedDirectory;
  // Host files or directories bound read-only at the same path (test programs).
  std::vector<std::string> readOnlyBinds;
  // Every sandbox has a network namespace of its own with only loopback, up.
  // This joins the named one (made with `ip netns add`) instead; loopback is
  // left as it is there.
  std::string networkNamespace;
  bool mountProc = true;
};

// Why the sandbox cannot run here (not root, no namespaces); empty when it can.
std::string sandboxUnavailableReason();

// Runs body inside the sandbox; returns its result (an exit status 0-255),
// 128 + signal when the sandboxed process was killed, -1 when the sandbox
// could not be set up.
int runInSandbox(const SandboxOptions& options, const std::function<int()>& body);

// A loop device attached to an image file by the test itself, detached when
// the owner goes. Partition devices appear with partitionScan. The host's
// /dev/loopN is used where it exists; where it does not (no udev), the node is
// made in a directory of the owner's own under /tmp, never in /dev, and
// removed with it.
class LoopDevice {
 public:
  LoopDevice(const std::string& image, bool partitionScan);
  // A device over one byte range of the image: stands in for a partition
  // device where the kernel reads no partition tables (this machine's does not).
  LoopDevice(const std::string& image, uint64_t offset, uint64_t sizeLimit);
  ~LoopDevice();
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;
  bool valid() const { return number_ >= 0; }
  std::string path() const { return path_; }  // host path of the node used
  std::string name() const;                     // the kernel's name, loopN
  dev_t device() const;
  // The device number of partition n (1-based), 0 when it does not exist.
  dev_t partition(int n) const;
  // Asks the kernel to read the partition table again.
  bool rescan() const;

 private:
  void attach(const std::string& image, uint32_t flags, uint64_t offset, uint64_t sizeLimit);
  int openNode(int n);
  int number_ = -1;
  int fd_ = -1;
  std::string path_;
  std::string ownDirectory_;  // made only when a node had to be made
  bool ownNode_ = false;
};

}  // namespace qv::test

// In a test: skips with a message unless the sandbox can run; in a strict
// run (CI=true or QV_STRICT=1) the test fails with that message instead.
#define QV_REQUIRE_SANDBOX()                                                     \
  do {                                                                           \
    std::string why = ::qv::test::sandboxUnavailableReason();                    \
    if (!why.empty()) QV_SKIP_FOR_ENVIRONMENT("root-only sandbox test: " + why); \
  } while (0)
