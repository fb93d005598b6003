#pragma once
// Root-only tests run their code in a sandbox: a forked child in new mount and
// PID namespaces (and a network namespace on request) whose root is a private
// tmpfs with only the directories and device nodes the test asked for. The
// host's disks are never visible inside, and a restart request made inside
// ends the PID namespace, never the machine.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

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
  bool network = false;  // own network namespace with loopback up
  // Joins this named network namespace (made with `ip netns add`) instead;
  // loopback is left as it is there.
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
// the owner goes. Partition devices appear with partitionScan.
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
  std::string path() const;  // host path, /dev/loopN
  dev_t device() const;
  // The device number of partition n (1-based), 0 when it does not exist.
  dev_t partition(int n) const;
  // Asks the kernel to read the partition table again.
  bool rescan() const;

 private:
  void attach(const std::string& image, uint32_t flags, uint64_t offset, uint64_t sizeLimit);
  int number_ = -1;
  int fd_ = -1;
};

}  // namespace qv::test

// In a test: skips with a message unless the sandbox can run.
#define QV_REQUIRE_SANDBOX()                                                  \
  do {                                                                        \
    std::string why = ::qv::test::sandboxUnavailableReason();                 \
    if (!why.empty()) GTEST_SKIP() << "root-only sandbox test skipped: " << why; \
  } while (0)
