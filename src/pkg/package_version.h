#pragma once
// The packed version number: major (bits 31-24), minor (23-16), release kind
// letter (15-8: 'a' alpha, 'b' beta, 'c' release candidate, 'f' final) and
// number (7-0). Versions order as unsigned 32-bit values.
#include <cstdint>
#include <string>
#include <string_view>

namespace qv {

using PackageVersion = uint32_t;

constexpr uint8_t kKindAlpha = 'a';
constexpr uint8_t kKindBeta = 'b';
constexpr uint8_t kKindCandidate = 'c';
constexpr uint8_t kKindFinal = 'f';

constexpr PackageVersion makeVersion(uint32_t major, uint32_t minor, uint8_t kind,
                                     uint32_t number) {
  return ((major & 0xff) << 24) | ((minor & 0xff) << 16) | (static_cast<uint32_t>(kind) << 8) |
         (number & 0xff);
}

std::string formatVersion(PackageVersion version);

// Parses the text forms formatVersion prints for the four kinds: "6.40",
// "6.40.5", "7.1beta3", "6.41rc2", "5.26alpha7", "7.1rc". Components must fit
// in a byte. False on anything else.
bool parseVersion(std::string_view text, PackageVersion& version);

}  // namespace qv
