/*
 * Builds a file-backed drive and runs test code against it in a sandbox. The two range functions
 * hold the expected layout and TestDrive places its loop devices by them, while tableOnImage and
 * partitionDeviceRanges turn the table and the kernel's view into the same text through rangeLine.
 * runWithOutput gets results out as files in the shared directory, read back once the run is over.
 */
#include "disk_sandbox.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "test_support.h"

namespace qv::test {

namespace {

constexpr uint64_t kSector = 512;
constexpr uint64_t kLargeDrive = 128 << 20;
constexpr uint64_t kBootSectors = 65536;

std::string textOf(const std::string& path) {
  std::vector<uint8_t> bytes = readFile(path);
  return std::string(bytes.begin(), bytes.end());
}

std::string rangeLine(uint64_t offset, uint64_t bytes) {
  return "offset " + std::to_string(offset) + " size " + std::to_string(bytes) + "\n";
}

// A number of the kernel's for a loop device, from /sys/block/loopN/loop/.
uint64_t loopAttribute(const LoopDevice& loop, const char* name) {
  // sysfs ends the number with a newline, where strtoull stops.
  std::string text = textOf("/sys/block/" + loop.name() + "/loop/" + name);
  return std::strtoull(text.c_str(), nullptr, 10);
}

}  // namespace

PartitionRange bootPartitionRange(uint64_t driveBytes) {
  const uint64_t sectors = driveBytes / kSector;
  // From 128 MiB up the boot partition has a fixed 65536 sectors (32 MiB); below that it takes all
  // but sector 0, so 131071 sectors on a 64 MiB drive.
  if (driveBytes >= kLargeDrive) return {kSector, kBootSectors * kSector};
  return {kSector, (sectors - 1) * kSector};
}

PartitionRange dataPartitionRange(uint64_t driveBytes) {
  const uint64_t sectors = driveBytes / kSector;
  if (driveBytes < kLargeDrive) return {};
  // Data starts right behind boot: a 128 MiB drive has 262144 sectors, so this gives sector 65537
  // and 196607 sectors, up to the drive's end.
  return {(1 + kBootSectors) * kSector, (sectors - 1 - kBootSectors) * kSector};
}

// dir_ is declared before image_ and the loop devices, so it exists when the path is made and is
// destroyed after them.
TestDrive::TestDrive(uint64_t bytes) : image_(dir_.file("drive.img")) {
  createSparseFile(image_, bytes);
  whole_ = std::make_unique<LoopDevice>(image_, true);
  PartitionRange boot = bootPartitionRange(bytes), data = dataPartitionRange(bytes);
  first_ = std::make_unique<LoopDevice>(image_, boot.offset, boot.bytes);
  if (data.bytes) second_ = std::make_unique<LoopDevice>(image_, data.offset, data.bytes);
}

bool TestDrive::valid() const { return whole_->valid() && first_->valid() && (!second_ || second_->valid()); }

std::vector<DeviceNode> TestDrive::nodes(const std::string& name) const {
  std::vector<DeviceNode> nodes = {{name, whole_->device()}, {name + "1", first_->device()}};
  if (second_) nodes.push_back({name + "2", second_->device()});
  return nodes;
}

std::string TestDrive::tableOnImage() const {
  std::string dump;
  if (runCommand("sfdisk --dump '" + image_ + "' 2>&1", &dump) != 0)
    return "no partition table: " + dump;
  // Partition lines: "IMAGE1 : start=           1, size=       65536, type=83, bootable".
  std::string ranges;
  std::istringstream lines(dump);
  for (std::string line; std::getline(lines, line);) {
    // Header lines lack these fields and are skipped. The 6 and 5 added below are the lengths of
    // "start=" and "size=", and strtoull passes over the padding: start 1 and size 65536 give
    // offset 512 size 33554432.
    const size_t start = line.find("start="), size = line.find("size=");
    if (start == std::string::npos || size == std::string::npos) continue;
    ranges += rangeLine(std::strtoull(line.c_str() + start + 6, nullptr, 10) * kSector,
                        std::strtoull(line.c_str() + size + 5, nullptr, 10) * kSector);
  }
  return ranges;
}

std::string TestDrive::partitionDeviceRanges() const {
  std::string ranges;
  for (const LoopDevice* p : {first_.get(), second_.get()})
    if (p) ranges += rangeLine(loopAttribute(*p, "offset"), loopAttribute(*p, "sizelimit"));
  return ranges;
}

SandboxRun runWithOutput(SandboxOptions options, const std::function<int()>& body) {
  // Declared outside the if block because the files in it are read after the run.
  std::unique_ptr<TempDir> ownShared;
  if (options.sharedDirectory.empty()) {
    ownShared = std::make_unique<TempDir>();
    options.sharedDirectory = ownShared->path();
  }
  const std::string shared = options.sharedDirectory;
  // A caller's directory may hold files of an earlier run, and an old report would pass for this
  // one's.
  for (const char* name : {"out", "err", "report"}) ::unlink((shared + "/" + name).c_str());
  SandboxRun run;
  run.status = runInSandbox(options, [&] {
    int out = ::open("/shared/out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open("/shared/err", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) return 120;
    ::close(out);
    ::close(err);
    const int result = body();
    // The test's own descriptors keep the loop devices open, so their
    // caches are not written back by a last close: flush them for the
    // checks that read the image file.
    for (const DeviceNode& node : options.devices) {
      int fd = ::open(node.path.c_str(), O_RDONLY);
      if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
      }
    }
    return result;
  });
  run.out = textOf(shared + "/out");
  run.err = textOf(shared + "/err");
  // An empty report means no failed checks, so a missing one has to be told apart from it.
  if (::access((shared + "/report").c_str(), F_OK) == 0)
    run.report = textOf(shared + "/report");
  else
    run.report = "(no report, status " + std::to_string(run.status) + ")";
  return run;
}

}  // namespace qv::test
