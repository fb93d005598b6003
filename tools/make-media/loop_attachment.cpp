/*
 * Attaches a free loop device to an image file and holds it through one open descriptor. attach
 * asks the kernel for a free number, opens that device's node and configures it in a single ioctl;
 * on success the descriptor and path move into the object, and the other methods work on them. The
 * destructor detaches the device and removes a node made for it.
 */
#include "loop_attachment.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/eintr.h"
#include "base/unique_fd.h"
#include "media_messages.h"

namespace qv::media {

namespace {

constexpr unsigned kLoopMajor = 7;

// Opens /dev/loopN, or a node of our own when /dev has none (no udev).
UniqueFd openLoopNode(int number, const std::string& nodeDirectory, std::string& path) {
  path = "/dev/loop" + std::to_string(number);
  UniqueFd fd(retryOnEintr([&] { return ::open(path.c_str(), O_RDWR | O_CLOEXEC); }));
  // Only a node that does not exist leads to one of our own; any other failure goes back as an
  // empty descriptor.
  if (fd || errno != ENOENT) return fd;
  path = nodeDirectory + "/loop" + std::to_string(number);
  // EEXIST is accepted, so a node left by an earlier attempt is used again.
  if (::mknod(path.c_str(), S_IFBLK | 0600, makedev(kLoopMajor, static_cast<unsigned>(number))) !=
          0 &&
      errno != EEXIST)
    return UniqueFd();
  return UniqueFd(retryOnEintr([&] { return ::open(path.c_str(), O_RDWR | O_CLOEXEC); }));
}

}  // namespace

LoopAttachment::~LoopAttachment() {
  if (fd_ < 0) return;
  ::ioctl(fd_, LOOP_CLR_FD, 0);
  ::close(fd_);
  if (ownNode_) ::unlink(path_.c_str());
}

bool LoopAttachment::attach(const std::string& image, uint64_t offset, uint64_t sizeLimit,
                            bool partitionScan, const std::string& nodeDirectory) {
  UniqueFd control(retryOnEintr([] { return ::open("/dev/loop-control", O_RDWR | O_CLOEXEC); }));
  if (!control) {
    reportFileProblem("/dev/loop-control");
    return false;
  }
  UniqueFd backing(retryOnEintr([&] { return ::open(image.c_str(), O_RDWR | O_CLOEXEC); }));
  if (!backing) {
    reportFileProblem(image);
    return false;
  }
  // Another program may take the free device between the question and the
  // attachment: then ask again.
  for (int attempt = 0; attempt < 16; ++attempt) {
    const int number = ::ioctl(control.get(), LOOP_CTL_GET_FREE);
    if (number < 0) break;
    std::string path;
    UniqueFd loop = openLoopNode(number, nodeDirectory, path);
    if (!loop) continue;
    loop_config config{};
    config.fd = static_cast<uint32_t>(backing.get());
    // Autoclear makes the kernel detach the device at the last close, even if the destructor never
    // runs.
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR | (partitionScan ? LO_FLAGS_PARTSCAN : 0);
    config.info.lo_offset = offset;
    config.info.lo_sizelimit = sizeLimit;
    if (::ioctl(loop.get(), LOOP_CONFIGURE, &config) == 0) {
      // The object owns the device from here. The kernel keeps its own reference to the image, so
      // backing may close on return.
      fd_ = loop.release();
      path_ = path;
      // Tells the two kinds of node apart by path alone, which relies on nodeDirectory lying
      // outside /dev.
      ownNode_ = path.rfind("/dev/", 0) != 0;
      return true;
    }
    if (path.rfind("/dev/", 0) != 0) ::unlink(path.c_str());
    if (errno != EBUSY) break;
  }
  reportProblem("no loop device could be attached over " + image + ": " + std::strerror(errno));
  return false;
}

ImageDevice LoopAttachment::imageDevice() const {
  // Zeroed, so without an attached device the name is empty and the device number 0.
  struct stat st {};
  if (fd_ >= 0) ::fstat(fd_, &st);
  return {path_.substr(path_.rfind('/') + 1), st.st_rdev};
}

bool LoopAttachment::flush() const {
  return fd_ >= 0 && ::fsync(fd_) == 0;
}

}  // namespace qv::media
