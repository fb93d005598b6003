#pragma once
// The world of an installed system's programs run at build time (the
// post-installation step of lpk install and make-media disk): the tree of
// the image and nothing else. The tree becomes the root through pivot_root
// with the old root detached; "/dev" and the image's own "/flash/dev" are
// private directories holding only null, zero, urandom, tty and the image's
// own block devices; no device node of the tree itself opens; nothing can
// gain privileges through exec; and the capabilities left are those that
// work on files (a boot loader writing its partition's boot sector through
// the device given here still works), without module loading, mounting,
// device nodes, raw I/O or restarting.
#include <sys/types.h>

#include <string>
#include <vector>

namespace qv {

struct ImageDevice {
  std::string name;  // the node's name under /dev, e.g. "loop3"
  dev_t device;      // a block device of the image
};

// In a process that has just entered new mount, PID, network, UTS and IPC
// namespaces of its own, with the tree as its working directory (taken
// before the mount namespace was made, which carries it over): makes the
// tree its whole world as above. The tree needs a "dev" directory (the
// runner makes one when it has none); "/flash/dev" gets the private devices
// only when the image has such a directory. False after a perror-style
// report; the process must then end without running anything.
bool confineToImage(const std::vector<ImageDevice>& devices);

}  // namespace qv
