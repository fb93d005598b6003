#include "process/post_install.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/eintr.h"
#include "base/unique_fd.h"
#include "process/program_runner.h"

namespace qv {

void runPostInstall() {
  // An empty marker for the installed system; a failure is ignored.
  UniqueFd(retryOnEintr([] { return ::open("/flash/SHOW_LICENSE", O_WRONLY | O_CREAT | O_TRUNC, 0600); }));
  struct stat st {};
  if (::stat("/flash/etc/rc.d/rc.postinstall", &st) == 0)
    runProgram("/bin/bash", "-c", "/etc/rc.d/rc.postinstall");
  else
    runProgram("/bin/brev", "brev");
  ::sync();
  ::umount("/flash/boot");
  ::umount("/flash");
}

}  // namespace qv
