// mbr_image IMAGE BYTES: a sparse disk image of BYTES bytes whose sector 0 is
// the installer's master boot record (boot program and partition table),
// for booting under a PC BIOS.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "base/unique_fd.h"
#include "disk/master_boot_record.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: mbr_image IMAGE BYTES\n", stderr);
    return 2;
  }
  const unsigned long long bytes = std::strtoull(argv[2], nullptr, 10);
  qv::UniqueFd fd(::open(argv[1], O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd || ::ftruncate(fd.get(), static_cast<off_t>(bytes)) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  return qv::writeMasterBootRecord(fd.get(), bytes) ? 0 : 1;
}
