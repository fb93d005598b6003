/*
 * Puts finished output bytes on disk by way of a temporary file, and picks the key path from the
 * option or the environment. The rename comes last, after fsync and close have both succeeded.
 */
#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/eintr.h"
#include "base/io.h"
#include "base/unique_fd.h"

namespace qv {

bool writeOutputFile(const std::string& path, const std::vector<uint8_t>& bytes,
                     std::string& error) {
  std::string temporary = path + ".tmpXXXXXX";
  UniqueFd fd(::mkstemp(temporary.data()));
  if (!fd) {
    error = "cannot create '" + path + "': " + std::strerror(errno);
    return false;
  }
  // mkstemp creates the file with mode 0600, so the mode is widened before the rename.
  bool ok = ::fchmod(fd.get(), 0644) == 0 && writeFully(fd.get(), bytes.data(), bytes.size()) &&
            ::fsync(fd.get()) == 0;
  // Kept because unlink below may change errno.
  int savedErrno = errno;
  if (!ok || ::close(fd.release()) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) {
    if (ok) savedErrno = errno;
    ::unlink(temporary.c_str());
    error = "cannot write '" + path + "': " + std::strerror(savedErrno);
    return false;
  }
  return true;
}

std::string keyFileArgument(const std::string& fromOption) {
  if (!fromOption.empty()) return fromOption;
  const char* env = std::getenv("LPK_KEY_FILE");
  return env ? env : "";
}

}  // namespace qv
