#pragma once
// Small helpers shared by the unit tests: temporary directories, whole files,
// commands run through the shell with their output captured.
#include <cstdint>
#include <string>
#include <vector>

namespace qv::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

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

}  // namespace qv::test
