#pragma once
// Small helpers shared by the unit tests: temporary directories, whole files,
// commands run through the shell with their output captured.
#include <cstdint>
#include <string>
#include <vector>

namespace qv::test {

// A directory of its own made by mkdtemp under $TMPDIR (or /tmp), named
// PREFIX.XXXXXX; throws when it cannot be made.
std::string makeScratchDirectory(const std::string& prefix);
// Removes path and everything below it; never follows a symbolic link and
// never enters another file system mounted below it.
void removeTree(const std::string& path);

// A scratch directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Creates or replaces a file; a symbolic link in its place is refused.
void writeFile(const std::string& path, const std::vector<uint8_t>& bytes);
void writeText(const std::string& path, const std::string& text);
std::vector<uint8_t> readFile(const std::string& path);
// Runs a shell command; returns its exit status and fills output with stdout.
int runCommand(const std::string& command, std::string* output = nullptr);
// Lowercase hex of bytes.
std::string hex(const uint8_t* data, size_t n);
// SHA-1 of bytes by sha1sum, a tool nobody here wrote.
std::string sha1sumOf(const std::vector<uint8_t>& bytes);
// The test private key copied to a 0600 file inside dir (git keeps files 0644).
std::string testPrivateKey(const TempDir& dir);
std::string sourcePath(const std::string& relative);
std::string lpkPath();

// A strict run (CI=true or QV_STRICT=1 in the environment) has every test
// run: one that cannot run here fails instead of being skipped.
bool strictTestRun();

}  // namespace qv::test

// In a test: skips for a reason of the environment (not root, a tool that
// is missing), or fails with that reason in a strict run, where CTest would
// count the skip as a pass.
#define QV_SKIP_FOR_ENVIRONMENT(reason)                                                \
  do {                                                                                 \
    if (::qv::test::strictTestRun())                                                   \
      GTEST_FAIL() << "cannot run here, and a strict run skips nothing: " << (reason); \
    GTEST_SKIP() << (reason);                                                          \
  } while (0)
