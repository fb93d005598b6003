#pragma once
// A loop device over an image file (or one byte range of it), attached by
// make-media and detached when the owner goes. The kernel detaches it by
// itself too when the last descriptor closes, so a killed make-media leaves
// no device behind.
#include <cstdint>
#include <string>

#include "image_confinement.h"

namespace qv::media {

class LoopAttachment {
 public:
  LoopAttachment() = default;
  ~LoopAttachment();
  LoopAttachment(const LoopAttachment&) = delete;
  LoopAttachment& operator=(const LoopAttachment&) = delete;

  // sizeLimit 0: to the end of the image. A node for the device is made in
  // nodeDirectory when /dev has none (and removed again with the device).
  // False after a report on stderr.
  bool attach(const std::string& image, uint64_t offset, uint64_t sizeLimit, bool partitionScan,
              const std::string& nodeDirectory);
  // Writes what the device holds in memory back to the image.
  bool flush() const;
  const std::string& path() const { return path_; }
  // The attached device under its name in /dev ("loopN").
  ImageDevice imageDevice() const;

 private:
  int fd_ = -1;
  std::string path_;
  bool ownNode_ = false;  // path_ is a node made in nodeDirectory
};

}  // namespace qv::media
