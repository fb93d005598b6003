#pragma once
#include <array>
#include <cstdint>

namespace qv {

// Little-endian u-coordinate of the signer's public point; fixed at build time.
const std::array<uint8_t, 32>& packagePublicKey();
// True when the build embedded the test key of tests/keys/.
bool packagePublicKeyIsTestKey();

}  // namespace qv
