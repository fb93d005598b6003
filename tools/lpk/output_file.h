#pragma once
#include <string>
#include <vector>

namespace qv {

// Writes bytes under a temporary name beside path and renames it into place,
// so a failed run never leaves a half-written package behind.
bool writeOutputFile(const std::string& path, const std::vector<uint8_t>& bytes,
                     std::string& error);
// The private key named by --key, or else by the LPK_KEY_FILE environment variable.
std::string keyFileArgument(const std::string& fromOption);

}  // namespace qv
