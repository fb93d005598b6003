#pragma once
// The word wrap of the console's longer texts (the menu's help text and the
// package descriptions).
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

constexpr size_t kWrapWidth = 77;

// Words are runs of characters other than blank and newline; a newline
// separates like a blank and forces no break. Each word is followed by one
// blank in its line. A word that would take a line beyond kWrapWidth starts
// the next line, even when the current one is still empty (which then makes
// an empty line); the last line is always there, so empty text gives one
// empty line. A word longer than kWrapWidth stands on a line of its own.
std::vector<std::string> wrapWords(std::string_view text);

}  // namespace qv
