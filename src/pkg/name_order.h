#pragma once
// The name order of every ordered map of names (packages, installed paths,
// pending file operations): byte-wise with each byte taken as signed 8 bits,
// a prefix before its extensions.
#include <string_view>

namespace qv {

// Negative, zero or positive (-1, 0, 1).
int compareNames(std::string_view a, std::string_view b);

struct NameLess {
  bool operator()(std::string_view a, std::string_view b) const { return compareNames(a, b) < 0; }
  using is_transparent = void;
};

}  // namespace qv
