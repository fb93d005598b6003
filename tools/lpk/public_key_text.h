#pragma once
#include <array>
#include <cstdint>
#include <string>

namespace qv {

// 64 hex digits, a file whose first line that is not a '#' comment holds
// them, or a private key file (whose public key is taken; the private key
// file rule applies).
bool readPublicKeyArgument(const std::string& argument, std::array<uint8_t, 32>& key,
                           std::string& error);
// The key info and verify check with: --public-key's when given (nullptr:
// none), else the installer's built-in key; description names it with its
// fingerprint for the messages.
bool checkingKey(const std::string* argument, std::array<uint8_t, 32>& key, std::string& description,
                 std::string& error);
std::string publicKeyHex(const std::array<uint8_t, 32>& key);

}  // namespace qv
