#include "disk_sandbox.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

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

}  // namespace

PartitionRange bootPartitionRange(uint64_t driveBytes) {
  const uint64_t sectors = driveBytes / kSector;
  if (driveBytes >= kLargeDrive) return {kSector, kBootSectors * kSector};
  return {kSector, (sectors - 1) * kSector};
}

PartitionRange dataPartitionRange(uint64_t driveBytes) {
  const uint64_t sectors = driveBytes / kSector;
  if (driveBytes < kLargeDrive) return {};
  return {(1 + kBootSectors) * kSector, (sectors - 1 - kBootSectors) * kSector};
}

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

SandboxRun runWithOutput(SandboxOptions options, const std::function<int()>& body) {
  std::unique_ptr<TempDir> ownShared;
  if (options.sharedDirectory.empty()) {
    ownShared = std::make_unique<TempDir>();
    options.sharedDirectory = ownShared->path();
  }
  const std::string shared = options.sharedDirectory;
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
  run.report = textOf(shared + "/report");
  return run;
}

}  // namespace qv::test
