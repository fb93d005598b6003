/*
 * Reads sizes typed on a command line and writes them back in two ways. sizeText is exact and
 * parseByteSize accepts what it writes, so checkWholeSectors uses it to suggest a value that can
 * be typed as shown; readableSize rounds and is for display only.
 */
#include "byte_size.h"

#include <cstdio>

namespace qv::media {

namespace {

constexpr uint64_t kSector = 512;
const char kUnits[] = "KMGT";
const char kForm[] = "bytes, or a whole number with K, M, G or T (binary multiples): 64M, 1G";

// The result is a shift count: K gives 10, M 20, G 30, T 40, and -1 means no such unit.
int unitShift(char c) {
  for (int i = 0; kUnits[i]; ++i)
    if (c == kUnits[i] || c == kUnits[i] - 'A' + 'a') return 10 * (i + 1);
  return -1;
}

}  // namespace

bool parseByteSize(const std::string& option, const std::string& text, uint64_t& bytes,
                   std::string& error) {
  const std::string given = option + " '" + text + "'";
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  // "1.5G" stops here after one digit, so the message says it is not a size instead of naming
  // ".5G" as an unknown unit.
  if (digits == 0 || (digits < text.size() && (text[digits] == '.' || text[digits] == ','))) {
    error = given + " is not a size: give " + kForm;
    return false;
  }
  const std::string unit = text.substr(digits);
  int shift = 0;
  if (!unit.empty()) {
    shift = unit.size() == 1 ? unitShift(unit[0]) : -1;
    if (shift < 0) {
      error = given + ": unknown unit '" + unit + "'; give " + kForm;
      return false;
    }
  }
  uint64_t number = 0;
  bool fits = true;
  for (size_t i = 0; i < digits && fits; ++i) {
    const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    // Tested before multiplying, because unsigned arithmetic would wrap silently; the loop ends at
    // the first digit that does not fit.
    fits = number <= (UINT64_MAX - digit) / 10;
    number = number * 10 + digit;
  }
  // The shift can overflow too: 16777215T fits, 16777216T would be 2 to the 64th and is refused.
  if (!fits || number > (UINT64_MAX >> shift)) {
    error = given + " is too large: a size has at most 64 bits";
    return false;
  }
  bytes = number << shift;
  return true;
}

bool checkWholeSectors(const std::string& option, uint64_t bytes, std::string& error) {
  if (bytes % kSector == 0) return true;
  // For 1000 the remainder is 488, so 24 is added and the message offers 1K. Near the top of the
  // range the sum wraps to a small number, and then no suggestion is made.
  const uint64_t up = bytes + (kSector - bytes % kSector);
  error = option + " " + sizeText(bytes) + " is not whole 512-byte sectors";
  if (up > bytes) error += "; " + option + " " + sizeText(up) + " is";
  return false;
}

std::string sizeText(uint64_t bytes) {
  // Zero is a multiple of every unit and would come out as "0T".
  if (bytes == 0) return "0";
  // The largest unit that divides evenly wins: 1536M is no whole number of G, so it stays "1536M".
  for (int i = 3; i >= 0; --i) {
    const int shift = 10 * (i + 1);
    if (bytes % (uint64_t{1} << shift) == 0) return std::to_string(bytes >> shift) + kUnits[i];
  }
  return std::to_string(bytes);
}

std::string readableSize(uint64_t bytes) {
  const char* const names[] = {"KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) return std::to_string(bytes) + " bytes";
  double value = static_cast<double>(bytes) / 1024;
  int unit = 0;
  while (value >= 1024 && unit < 3) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, names[unit]);
  return text;
}

}  // namespace qv::media
