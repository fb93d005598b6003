#pragma once
// Debian packages other than the kernel (busybox-static, bash-static,
// extlinux, libc6) for the demo system: fetched by name with apt-get
// download into the cache directory the kernel packages use, unpacked there
// with dpkg-deb, each once. Nothing is installed on the build machine.
#include <string>

namespace qv::media {

// The unpacked tree of package name, fetched when the cache has no file of
// it yet. Prints what went wrong.
bool prepareDebianPackage(const std::string& name, const std::string& cacheDirectory,
                          std::string& tree);

}  // namespace qv::media
