#pragma once
// The kernel of a netboot image, from a Debian linux-image package: the
// package file named, or ("auto") Debian's current linux-image-*-amd64,
// fetched with apt-get download. Packages and their unpacked trees are kept
// in a cache directory, so a build fetches and unpacks each one once.
#include <string>

namespace qv::media {

struct KernelTree {
  std::string release;          // "6.1.0-59-amd64"
  std::string image;            // the kernel image (boot/vmlinuz-<release>)
  std::string moduleDirectory;  // lib/modules/<release>
};

// kernelDeb: "auto" or the path of a .deb file. Prints what went wrong.
bool prepareKernel(const std::string& kernelDeb, const std::string& cacheDirectory, KernelTree& tree);

}  // namespace qv::media
