#pragma once
// Other programs make-media runs (apt-get, apt-cache, dpkg-deb, xorriso,
// mkfs.vfat, mtools): started directly with an argument vector, never
// through a shell.
#include <string>
#include <vector>

namespace qv::media {

// Runs argv[0] (looked up on PATH) in directory (empty: the current one).
// Returns its exit status, or -1 when it could not be started or was killed.
// output, when given, receives its standard output, and with
// errorsToOutput its standard error as well (for a tool that talks much and
// whose words matter only when it fails).
int runTool(const std::vector<std::string>& argv, const std::string& directory = {}, std::string* output = nullptr,
            bool errorsToOutput = false);

}  // namespace qv::media
