#pragma once
#include <array>
#include <cstdint>
#include <string>

namespace qv {

// 64 hex digits, or a file whose first line that is not a '#' comment holds them.
bool readPublicKeyArgument(const std::string& argument, std::array<uint8_t, 32>& key,
                           std::string& error);
std::string publicKeyHex(const std::array<uint8_t, 32>& key);

}  // namespace qv
