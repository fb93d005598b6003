#pragma once
// Helpers for package engine tests that run inside the sandbox: checks whose
// failures are carried out through /shared, standard output sent to a file
// there, and a listing of a tree with sizes and digests.
#include <string>

namespace qv::test {

// Collects failed checks inside the sandbox; finish() writes them to
// /shared/report and gives the body's exit status.
class SandboxReport {
 public:
  void check(bool ok, const std::string& what) {
    if (!ok) text_ += what + "\n";
  }
  void equal(const std::string& got, const std::string& want, const std::string& what) {
    if (got != want) text_ += what + ":\n  got:  [" + got + "]\n  want: [" + want + "]\n";
  }
  int finish() const;

 private:
  std::string text_;
};

// Sends descriptor 1 (and stdout) to /shared/<name>.
void sendStdoutTo(const std::string& name);
// Every entry below root, one line each, sorted: path, type, mode, size and
// the SHA-1 of a regular file's contents or a link's text.
std::string treeListing(const std::string& root);
// Text of a whole file, empty when it cannot be read.
std::string fileText(const std::string& path);

}  // namespace qv::test
