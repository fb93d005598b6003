#pragma once
// Other programs make-media runs (apt-get, apt-cache, dpkg-deb): started
// directly with an argument vector, never through a shell.
#include <string>
#include <vector>

namespace qv::media {

// Runs argv[0] (looked up on PATH) in directory (empty: the current one).
// Returns its exit status, or -1 when it could not be started or was killed.
// output, when given, receives its standard output.
int runTool(const std::vector<std::string>& argv, const std::string& directory = {}, std::string* output = nullptr);

}  // namespace qv::media
