#pragma once
// What --version tells: the build's version and, for the tools that make
// or check the installer's signatures, which package key is built in.
#include <array>
#include <cstdint>
#include <string>

namespace qv {

// The build's version string (the installer's too).
const char* toolsVersion();
// A public key's fingerprint: the first 16 hex digits of the SHA-256 of
// its 32 bytes.
std::string keyFingerprint(const std::array<uint8_t, 32>& publicKey);
// "the installer's key 0123456789abcdef (the TEST key)" and the like.
std::string builtInKeyDescription();
// The lines of --version.
std::string versionText(const char* toolName, bool namesPackageKey);

}  // namespace qv
