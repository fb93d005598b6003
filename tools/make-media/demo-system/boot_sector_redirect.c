/*
 * Preloaded into the boot-loader installer by the demo system's
 * rc.postinstall when the boot partition has a second, unmounted view (an
 * image built on a machine whose kernel refuses every write to a mounted
 * block device). The installer insists on writing its boot sector through
 * the very device the file system is mounted from; this sends its writes to
 * that device to the second view of the same bytes instead.
 *
 *   QV_WRITE_REDIRECT=/dev/loop3=/dev/loop5
 *
 * Writes through a descriptor of a block device with the device number of
 * the first node go to the second one. Nothing else changes. Written in C
 * against the C library alone: the installed system has no other.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

typedef ssize_t (*PwriteFunction)(int, const void*, size_t, off_t);

/* The node writes should go to, when fd is the redirected device. */
static int redirectedTarget(int fd, char* target, size_t size) {
  const char* setting = getenv("QV_WRITE_REDIRECT");
  if (!setting) return 0;
  const char* equals = strchr(setting, '=');
  if (!equals || (size_t)(equals - setting) >= size || strlen(equals + 1) >= size) return 0;
  char from[256];
  memcpy(from, setting, (size_t)(equals - setting));
  from[equals - setting] = '\0';
  struct stat written, redirected;
  if (fstat(fd, &written) != 0 || !S_ISBLK(written.st_mode)) return 0;
  if (stat(from, &redirected) != 0 || !S_ISBLK(redirected.st_mode)) return 0;
  if (written.st_rdev != redirected.st_rdev) return 0;
  strcpy(target, equals + 1);
  return 1;
}

static ssize_t redirectedWrite(PwriteFunction real, int fd, const void* data, size_t count,
                               off_t offset) {
  char target[256];
  if (!redirectedTarget(fd, target, sizeof target)) return real(fd, data, count, offset);
  int other = open(target, O_WRONLY | O_SYNC | O_CLOEXEC);
  if (other < 0) return -1;
  ssize_t done = real(other, data, count, offset);
  if (close(other) != 0 && done >= 0) return -1;
  return done;
}

ssize_t pwrite64(int fd, const void* data, size_t count, off_t offset) {
  PwriteFunction real = (PwriteFunction)dlsym(RTLD_NEXT, "pwrite64");
  return real ? redirectedWrite(real, fd, data, count, offset) : -1;
}

ssize_t pwrite(int fd, const void* data, size_t count, off_t offset) {
  PwriteFunction real = (PwriteFunction)dlsym(RTLD_NEXT, "pwrite");
  return real ? redirectedWrite(real, fd, data, count, offset) : -1;
}
