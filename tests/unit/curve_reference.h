#pragma once
// Access to tests/unit/curve_reference.py, the independent Python model of
// the signature arithmetic, and to OpenSSL's X25519 on the command line.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace qv::test {

using Bytes32 = std::array<uint8_t, 32>;

// One answer line per request line (see the script's help).
std::vector<std::string> askCurveReference(const std::vector<std::string>& requests);
// Splits an answer at blanks.
std::vector<std::string> words(const std::string& line);

std::string hex32(const Bytes32& bytes);
// Little-endian bytes from hex; shorter input is zero-padded at the top.
Bytes32 fromHex32(const std::string& hex);
// A number given in decimal (for readable edge values), as 32 little-endian bytes.
Bytes32 fromDecimal(const std::string& decimal);

// X25519(k, u) computed by `openssl pkeyutl -derive`; false if openssl refused.
bool opensslX25519(const Bytes32& k, const Bytes32& u, Bytes32& out);

}  // namespace qv::test
