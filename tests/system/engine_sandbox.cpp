/*
 * Carries check results, output and tree contents out of a sandbox as text. SandboxReport gathers
 * failures until finish writes them. treeListing walks a tree with nftw, whose callback visit
 * reaches the result vector through two file-level variables, so only one walk can run at a time.
 */
#include "engine_sandbox.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "base/io.h"
#include "pkgfile/sha1.h"
#include "test_support.h"

namespace qv::test {

int SandboxReport::finish() const {
  // The file is made even when there is nothing to report, which tells a finished body from one
  // that never got here.
  int fd = ::open("/shared/report", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0) {
    writeFully(fd, text_.data(), text_.size());
    ::close(fd);
  }
  return text_.empty() ? 0 : 1;
}

void sendStdoutTo(const std::string& name) {
  // Text still buffered would otherwise end up in the new file.
  std::fflush(stdout);
  int fd = ::open(("/shared/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0) {
    ::dup2(fd, 1);
    ::close(fd);
  }
}

std::string fileText(const std::string& path) {
  std::string text;
  if (!readWholeFile(path, text)) return {};
  return text;
}

namespace {

std::vector<std::string>* listing = nullptr;
size_t rootLength = 0;

std::string digestOf(const std::string& bytes) {
  Sha1 sha;
  sha.update(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  Sha1::Digest d = sha.finish();
  return hex(d.data(), d.size());
}

int visit(const char* path, const struct stat* st, int, struct FTW*) {
  std::string p = path;
  if (p.size() <= rootLength) return 0;
  std::string line = p.substr(rootLength);
  // The octal st_mode includes the type bits: a regular file with permissions 644 shows as 100644.
  char mode[16];
  std::snprintf(mode, sizeof mode, " %o", static_cast<unsigned>(st->st_mode));
  line += mode;
  if (S_ISREG(st->st_mode)) {
    line += " " + std::to_string(st->st_size) + " " + digestOf(fileText(p));
  } else if (S_ISLNK(st->st_mode)) {
    char target[4096];
    // readlink adds no terminator, so the length comes from n.
    ssize_t n = ::readlink(path, target, sizeof target);
    line += " -> " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
  }
  listing->push_back(line);
  return 0;
}

}  // namespace

std::string treeListing(const std::string& root) {
  std::vector<std::string> lines;
  listing = &lines;
  rootLength = root.size();
  ::nftw(root.c_str(), visit, 16, FTW_PHYS);
  listing = nullptr;
  // nftw reports entries in directory order, which can differ between equal trees.
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

}  // namespace qv::test
