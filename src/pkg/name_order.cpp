#include "pkg/name_order.h"

#include <bit>
#include <cstdint>
#include <cstring>

namespace qv {

namespace {

// Eight bytes as one number whose unsigned order is the order of the bytes
// taken as signed: big-endian, so the first byte weighs most, and each byte's
// top bit flipped, which maps -128..127 onto 0..255 in order.
inline uint64_t orderedWord(const char* p) {
  uint64_t word;
  std::memcpy(&word, p, sizeof word);
  if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
  return word ^ 0x8080808080808080u;
}

}  // namespace

int compareNames(std::string_view a, std::string_view b) {
  const size_t common = a.size() < b.size() ? a.size() : b.size();
  size_t i = 0;
  // Paths share long prefixes ("/flash/usr/share/..."): eight bytes a step
  // until the first word that differs.
  for (; i + 8 <= common; i += 8) {
    uint64_t x = orderedWord(a.data() + i);
    uint64_t y = orderedWord(b.data() + i);
    if (x != y) return x < y ? -1 : 1;
  }
  for (; i < common; ++i) {
    auto x = static_cast<signed char>(a[i]);
    auto y = static_cast<signed char>(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

}  // namespace qv
