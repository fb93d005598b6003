// The pre-init of netboot images, started by the kernel as /init: loads the
// modules the installer's own lists need but do not name (listed, one
// relative path a line, in "/etc/preinit-modules"), then becomes the
// installer, /sbin/init, with the arguments it was given.
//
// With "qv_hide_vt=1" on the kernel command line it first removes
// "/dev/tty0" from devtmpfs, so the installer finds no virtual terminal, as
// on a machine with only a serial port.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "init/first_process.h"
#include "process/module_loader.h"

namespace {

void hideVirtualTerminal() {
  ::mkdir("/dev", 0755);
  if (::mount("devtmpfs", "/dev", "devtmpfs", 0, nullptr) != 0) {
    std::perror("preinit: devtmpfs");
    return;
  }
  if (::unlink("/dev/tty0") != 0) std::perror("preinit: /dev/tty0");
  ::umount("/dev");
}

}  // namespace

int main(int, char** argv) {
  if (!qv::runningAsFirstProcess()) return 1;
  std::ifstream list("/etc/preinit-modules");
  std::string path;
  while (std::getline(list, path))
    if (!path.empty() && qv::loadModule(path.c_str()) != 0) std::printf("preinit: could not load %s\n", path.c_str());
  const char* hide = std::getenv("qv_hide_vt");
  if (hide && std::strcmp(hide, "1") == 0) hideVirtualTerminal();
  std::fflush(stdout);
  ::execv("/sbin/init", argv);
  std::perror("preinit: /sbin/init");
  return 1;
}
