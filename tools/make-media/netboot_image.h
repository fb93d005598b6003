#pragma once
// The kernel and initramfs of a netboot image, as make-media netboot writes
// them and make-media iso puts them on a CD: the installer as /sbin/init,
// the pre-init as /init, /TYPE, the kernel modules at the installer's list
// paths and the pre-init's own list.
#include <string>
#include <utility>
#include <vector>

#ifndef QV_DEFAULT_INSTALLER
#define QV_DEFAULT_INSTALLER ""
#endif
#ifndef QV_DEFAULT_PREINIT
#define QV_DEFAULT_PREINIT ""
#endif
#ifndef QV_DEFAULT_KERNEL_CACHE
#define QV_DEFAULT_KERNEL_CACHE "kernel-cache"
#endif

namespace qv::media {

struct NetbootSettings {
  std::string kernelDeb;  // "auto" or a Debian linux-image package file
  std::string type;       // written to /TYPE; empty: no /TYPE
  std::string installer = QV_DEFAULT_INSTALLER;
  std::string preinit = QV_DEFAULT_PREINIT;
  std::string cache = QV_DEFAULT_KERNEL_CACHE;
  std::vector<std::pair<std::string, std::string>> additions;  // image path, source file
  std::vector<std::string> preloads;
  bool withoutDrivers = false;
};

// The modules every image's pre-init loads where the kernel has them.
// nls_ascii: Debian's vfat takes "ascii" as its default character set, and
// no list names it, so without it the staging area and the floppy disk do
// not mount ("IO charset ascii not found").
extern const char* const kPreloadedWherePresent[];
// The CD-ROM's file system, for a "cdrom" image: no list names it.
extern const char kCdromFileSystemModule[];

// Writes directory/vmlinuz, directory/initrd.img (cpio "newc", gzip) and
// directory/kernel-release, making the directory when it is missing, and
// prints what the image holds. False after a message.
bool writeNetbootImage(const NetbootSettings& settings, const std::string& directory);

}  // namespace qv::media
