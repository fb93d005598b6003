/*
 * Turns packed versions into text and text back into packed versions. The parser works through a
 * view of the text from the front: each helper cuts off what it matched, and the caller's version
 * is written only after nothing is left over.
 */
#include "pkg/package_version.h"

#include <cstdio>

namespace qv {

std::string formatVersion(PackageVersion version) {
  unsigned major = version >> 24;
  unsigned minor = (version >> 16) & 0xff;
  unsigned kind = (version >> 8) & 0xff;
  unsigned number = version & 0xff;
  char text[48];
  if (kind == kKindFinal) {
    // A zero number is left out, so 6.40 final prints as "6.40", not "6.40.0".
    if (number != 0)
      std::snprintf(text, sizeof text, "%u.%u.%u", major, minor, number);
    else
      std::snprintf(text, sizeof text, "%u.%u", major, minor);
    return text;
  }
  const char* word = kind == kKindAlpha       ? "alpha"
                     : kind == kKindBeta      ? "beta"
                     : kind == kKindCandidate ? "rc"
                                              : "";
  if (number != 0)
    std::snprintf(text, sizeof text, "%u.%u%s%u", major, minor, word, number);
  else
    std::snprintf(text, sizeof text, "%u.%u%s", major, minor, word);
  return text;
}

namespace {

// A decimal component of 1 to 3 digits whose value fits in a byte.
bool takeNumber(std::string_view& text, uint32_t& value) {
  size_t digits = 0;
  value = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
    value = value * 10 + static_cast<uint32_t>(text[digits] - '0');
    // Stopping at the fourth digit keeps value from wrapping on long input; 256 to 999 is refused
    // below.
    if (++digits > 3) return false;
  }
  if (digits == 0 || value > 255) return false;
  text.remove_prefix(digits);
  return true;
}

bool takeWord(std::string_view& text, std::string_view word) {
  if (text.substr(0, word.size()) != word) return false;
  text.remove_prefix(word.size());
  return true;
}

}  // namespace

bool parseVersion(std::string_view text, PackageVersion& version) {
  uint32_t major = 0, minor = 0, number = 0;
  if (!takeNumber(text, major) || !takeWord(text, ".") || !takeNumber(text, minor)) return false;
  uint8_t kind = kKindFinal;
  // "6.40.0" is accepted and gives the same value as "6.40".
  if (takeWord(text, ".")) {
    if (!takeNumber(text, number)) return false;
  } else if (!text.empty()) {
    if (takeWord(text, "alpha"))
      kind = kKindAlpha;
    else if (takeWord(text, "beta"))
      kind = kKindBeta;
    else if (takeWord(text, "rc"))
      kind = kKindCandidate;
    else
      return false;
    // A bare word keeps number 0, so "7.1rc" and "7.1rc0" parse alike.
    if (!text.empty() && !takeNumber(text, number)) return false;
  }
  if (!text.empty()) return false;
  // "6.40.5" becomes 0x06286605: 6, 40, 'f' and 5, one byte each.
  version = makeVersion(major, minor, kind, number);
  return true;
}

}  // namespace qv
