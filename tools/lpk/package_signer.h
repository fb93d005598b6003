#pragma once
// The signing side of the package signature: keys, their files, and the
// signature of a package digest that the installer's check accepts.
#include <array>
#include <cstdint>
#include <string>

namespace qv {

// The private scalar x, little-endian, below the subgroup order l. The public
// key is u([x]B).
struct PrivateKey {
  std::array<uint8_t, 32> scalar;
};

// First line of a private key file; the key follows as 64 hex digits.
constexpr const char kPrivateKeyFileHeader[] = "quorvant-lpk-private-key 1";

// A fresh key from getrandom(); false when the system has no randomness to give.
bool generatePrivateKey(PrivateKey& key);
// The 32-byte little-endian u-coordinate of the public point; false for a
// scalar that is not a usable key (not below l, or 0, 1, l - 1).
bool derivePublicKey(const PrivateKey& key, std::array<uint8_t, 32>& publicKey);
// The full public point [x]B (u and y, both little-endian and reduced).
bool derivePublicPoint(const PrivateKey& key, std::array<uint8_t, 32>& u,
                       std::array<uint8_t, 32>& y);
// Writes d = digest, r and s into the 68-byte signature part content.
bool signDigest(const PrivateKey& key, const uint8_t digest[20], uint8_t signature[68]);

// Creates path with mode 0600; an existing file is never overwritten.
bool writePrivateKeyFile(const std::string& path, const PrivateKey& key, std::string& error);
// Refuses a file that group or others can read and malformed content; '#'
// lines and empty lines are ignored. error is one line naming the file.
bool readPrivateKeyFile(const std::string& path, PrivateKey& key, std::string& error);

}  // namespace qv
