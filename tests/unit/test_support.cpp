/*
 * Gives the unit tests their files, scratch directories and shell commands. Most helpers build on
 * each other: a TempDir owns a directory and deletes it in its destructor, writeFile fills it, and
 * runCommand lets outside tools read it. Failing to create or write throws, while reading and
 * cleaning up do not report errors.
 */
#include "test_support.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "base/io.h"
#include "base/unique_fd.h"

namespace qv::test {

std::string makeScratchDirectory(const std::string& prefix) {
  const char* base = std::getenv("TMPDIR");
  // A relative TMPDIR is ignored, so the returned path stays valid if the working directory
  // changes.
  if (!base || base[0] != '/') base = "/tmp";
  std::string pattern = std::string(base) + "/" + prefix + ".XXXXXX";
  // mkdtemp replaces the X characters in place, so pattern holds the real name afterwards.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp " + pattern);
  return pattern;
}

namespace {

int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
  ::remove(path);
  // Zero keeps the walk going even when an entry could not be removed; any other value would end
  // it there.
  return 0;
}

}  // namespace

// FTW_DEPTH visits the contents before their directory, which must be empty before it can be
// removed.
void removeTree(const std::string& path) {
  ::nftw(path.c_str(), removeEntry, 32, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

TempDir::TempDir() : path_(makeScratchDirectory("qvtest")) {}

TempDir::~TempDir() {
  removeTree(path_);
}

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  // The result of close counts too, because some write errors are reported only then.
  if (!fd || !writeFully(fd.get(), bytes.data(), bytes.size()) || ::close(fd.release()) != 0)
    throw std::runtime_error("write " + path);
}

void writeText(const std::string& path, const std::string& text) {
  writeFile(path, std::vector<uint8_t>(text.begin(), text.end()));
}

// A file that cannot be opened gives an empty vector, just like an empty file.
std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int runCommand(const std::string& command, std::string* output) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return -1;
  std::string text;
  char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) text.append(chunk, n);
  int status = ::pclose(pipe);
  if (output) *output = text;
  // A command ended by a signal gives -1, the same as a pipe that could not be opened.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string hex(const uint8_t* data, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

std::string sha1sumOf(const std::vector<uint8_t>& bytes) {
  TempDir dir;
  writeFile(dir.file("data"), bytes);
  std::string out;
  runCommand("sha1sum '" + dir.file("data") + "'", &out);
  return out.substr(0, 40);
}

std::string sourcePath(const std::string& relative) {
  return std::string(QV_SOURCE_DIR) + "/" + relative;
}

std::string lpkPath() {
  return QV_LPK;
}

// The values must match exactly: CI=1 does not make a run strict.
bool strictTestRun() {
  const char* ci = std::getenv("CI");
  const char* strict = std::getenv("QV_STRICT");
  return (ci && std::string(ci) == "true") || (strict && std::string(strict) == "1");
}

std::string testPrivateKey(const TempDir& dir) {
  std::string path = dir.file("test-private.key");
  writeFile(path, readFile(sourcePath("tests/keys/test-private.key")));
  ::chmod(path.c_str(), 0600);
  return path;
}

}  // namespace qv::test
