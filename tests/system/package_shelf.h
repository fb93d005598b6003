#pragma once
// Package files for the engine tests, made by lpk from small trees in a
// temporary directory, and install jobs fed with them inside a sandbox the
// way an installation feeds them.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "disk/install_context.h"
#include "test_support.h"

namespace qv::test {

class PackageShelf {
 public:
  PackageShelf();
  // The directory of the files (bind it into the sandbox).
  const std::string& path() const { return dir_.path(); }
  // lpk build of a tree holding files (path -> content, mode 0644, or 0755
  // for the paths in executables); options are further lpk build arguments
  // ("--depends base --keep-image"). The build time is fixed (1000) unless
  // options give one. Returns the package file's path.
  std::string build(const std::string& name, const std::string& version,
                    const std::map<std::string, std::string>& files,
                    const std::string& options = "", const std::set<std::string>& executables = {});
  // lpk bundle of member package files.
  std::string bundle(const std::string& name, const std::string& version,
                     const std::vector<std::string>& members, const std::string& options = "");
  // A file of the given bytes beside the packages.
  std::string put(const std::string& name, const std::vector<uint8_t>& bytes);
  const std::string& key() const { return key_; }

 private:
  TempDir dir_;
  std::string key_;
  int trees_ = 0;
};

// One install job as an installation runs it: a forked child with a pipe on
// its standard input running the package engine, fed in 4096-byte blocks.
// Returns the engine's result (which the job carries out as its exit status
// here; the installer itself ignores it), or -1.
int runInstallJob(const std::string& packageFile, const PreviousPackages& previousPackages = {},
                  bool keepImage = true, bool quiet = false);

// The lines the engine printed, without its status lines and escape
// sequences: for each line, what follows its last carriage return.
std::vector<std::string> engineMessages(const std::string& output);

}  // namespace qv::test
