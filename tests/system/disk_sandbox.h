#pragma once
// Disk tests in the sandbox: an image file with loop devices that stand for
// a drive and its two partitions (byte ranges at the partitions' places,
// since the kernel here reads no partition tables), and a sandbox run whose
// standard output and error are kept.
//
// The partition devices must exist before the code under test writes the
// table, so they are placed where the layout puts the partitions; a test
// then compares the table on the image (read by sfdisk) with the ranges the
// devices covered, so that a wrong table cannot pass through devices that
// were placed right.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "disk_image.h"
#include "sandbox.h"

namespace qv::test {

// First sector and sector count of the partitions the installer makes on a
// drive of that many bytes; count 0 where there is none.
struct PartitionRange {
  uint64_t offset = 0;
  uint64_t bytes = 0;
};
PartitionRange bootPartitionRange(uint64_t driveBytes);
PartitionRange dataPartitionRange(uint64_t driveBytes);

class TestDrive {
 public:
  // A sparse image of that many bytes with a loop device over all of it
  // (partition scanning on, so that re-reading the table is allowed) and one
  // over each partition the layout gives the drive.
  explicit TestDrive(uint64_t bytes);
  bool valid() const;
  const std::string& image() const { return image_; }
  const LoopDevice& whole() const { return *whole_; }
  const LoopDevice* partition(int n) const { return n == 1 ? first_.get() : second_.get(); }
  // Nodes for the sandbox: name ("/dev/sda"), name + "1", name + "2".
  std::vector<DeviceNode> nodes(const std::string& name) const;
  // The partitions of the table on the image as sfdisk reads it, and the
  // byte ranges of the partition devices as the kernel has them, in one
  // form ("offset O size S", one line each) to compare.
  std::string tableOnImage() const;
  std::string partitionDeviceRanges() const;

 private:
  ImageDirectory dir_;
  std::string image_;
  std::unique_ptr<LoopDevice> whole_, first_, second_;
};

struct SandboxRun {
  int status = -1;  // as runInSandbox gives it: every test checks it
  std::string out, err;
  // What the body wrote to /shared/report; "(no report, status N)" when it
  // wrote none (it crashed, or the sandbox was not set up), so that a check
  // for an empty report cannot pass then.
  std::string report;
};

// Runs body in the sandbox with standard output and error going to files
// that are read back afterwards; the devices are flushed after the body.
// The shared directory is the options' own, or a temporary one.
SandboxRun runWithOutput(SandboxOptions options, const std::function<int()>& body);

}  // namespace qv::test
