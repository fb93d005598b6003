/*
 * Repeats read and write from a running offset, so a short transfer resumes where the last one
 * stopped. Each such call goes through retryOnEintr, which keeps a signal from ending the
 * transfer.
 */
#include "base/io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/eintr.h"
#include "base/unique_fd.h"

namespace qv {

ssize_t readFully(int fd, void* buffer, size_t n) {
  auto* p = static_cast<uint8_t*>(buffer);
  size_t done = 0;
  while (done < n) {
    ssize_t got = retryOnEintr([&] { return ::read(fd, p + done, n - done); });
    // An error hides the count of bytes already placed in buffer.
    if (got < 0) return -1;
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return static_cast<ssize_t>(done);
}

bool writeFully(int fd, const void* buffer, size_t n) {
  const auto* p = static_cast<const uint8_t*>(buffer);
  size_t done = 0;
  while (done < n) {
    ssize_t put = retryOnEintr([&] { return ::write(fd, p + done, n - done); });
    // Zero progress counts as failure; otherwise the loop might never end.
    if (put <= 0) return false;
    done += static_cast<size_t>(put);
  }
  return true;
}

bool readWholeFile(const std::string& path, std::string& out) {
  UniqueFd fd(retryOnEintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!fd) return false;
  // Cleared only after a successful open; a later read error leaves partial text in out.
  out.clear();
  char chunk[65536];
  for (;;) {
    ssize_t got = retryOnEintr([&] { return ::read(fd.get(), chunk, sizeof chunk); });
    if (got < 0) return false;
    if (got == 0) return true;
    out.append(chunk, static_cast<size_t>(got));
  }
}

void reportSystemError(const char* what) {
  std::perror(what);
}

}  // namespace qv
