/*
 * Builds and reads the text bodies of the install protocol, in which newlines separate the fields.
 * The writer joins its lines into one string and copies it out only if it fits. Both parsers view
 * the received bytes in place and find line ends through one shared search, so nothing past the
 * given length is read.
 */
#include "network/protocol_messages.h"

#include <cstring>

#include "ui/console.h"

namespace qv {

int writeDiscoverBody(uint8_t* body, std::string_view a, std::string_view b, std::string_view label) {
  std::string text = "DSCV\n";
  for (std::string_view line : {a, b, label, std::string_view("i386"), std::string_view("0.0")}) {
    text.append(line);
    text.push_back('\n');
  }
  // The terminating zero counts towards the limit, and on -1 body is left untouched. With "build
  // 0.1", "cards 2" and label "x" the text has 34 characters, so 35 is returned.
  if (text.size() + 1 > kMaxBodyLength) return -1;
  std::memcpy(body, text.c_str(), text.size() + 1);
  return static_cast<int>(text.size() + 1);
}

std::string discoverLineA() { return std::string("build ") + kBuildVersion; }

std::string discoverLineB(uint32_t cardCount) { return "cards " + std::to_string(cardCount); }

namespace {

// Position of the next newline at or after from, or npos.
size_t nextNewline(std::string_view text, size_t from) {
  return from > text.size() ? std::string_view::npos : text.find('\n', from);
}

}  // namespace

bool parseOffer(const uint8_t* body, size_t bodyLength, bool& keep) {
  // Cleared first, so each early return leaves it false.
  keep = false;
  std::string_view text(reinterpret_cast<const char*>(body), bodyLength);
  size_t first = nextNewline(text, 0);
  if (first == std::string_view::npos) return false;
  size_t second = nextNewline(text, first + 1);
  if (second == std::string_view::npos || second - first - 1 > kMaxOfferText) return false;
  size_t third = nextNewline(text, second + 1);
  if (third != std::string_view::npos) keep = text.substr(second + 1, third - second - 1) == "keep";
  return true;
}

FileHeaderResult parseFileHeader(const uint8_t* body, size_t bodyLength, std::string& name, int32_t& size) {
  std::string_view text(reinterpret_cast<const char*>(body), bodyLength);
  if (text.substr(0, 4) != "FILE") {
    name.clear();
    size = 0;
    return FileHeaderResult::EndOfList;
  }
  size_t first = nextNewline(text, 4);
  // A missing newline carries npos through the remaining searches, so one test of third covers all
  // three.
  size_t second = first == std::string_view::npos ? first : nextNewline(text, first + 1);
  size_t third = second == std::string_view::npos ? second : nextNewline(text, second + 1);
  if (third == std::string_view::npos) return FileHeaderResult::Malformed;
  std::string_view nameLine = text.substr(first + 1, second - first - 1);
  std::string_view sizeLine = text.substr(second + 1, third - second - 1);
  // The cut comes before the name checks, which therefore judge the name as it will be stored.
  nameLine = nameLine.substr(0, kMaxFileName);
  if (nameLine.find('/') != std::string_view::npos || nameLine.find('\0') != std::string_view::npos ||
      nameLine == "." || nameLine == "..")
    return FileHeaderResult::Malformed;

  bool negative = false;
  size_t i = 0;
  if (i < sizeLine.size() && (sizeLine[i] == '-' || sizeLine[i] == '+')) negative = sizeLine[i++] == '-';
  int64_t value = 0;
  for (; i < sizeLine.size() && sizeLine[i] >= '0' && sizeLine[i] <= '9'; ++i) {
    value = value * 10 + (sizeLine[i] - '0');
    // Tested after each digit, so value cannot outgrow 64 bits: 2147483648 is refused, with either
    // sign. Name and size are assigned only after this loop, so a malformed header leaves both
    // unchanged.
    if (value > INT32_MAX) return FileHeaderResult::Malformed;
  }
  name.assign(nameLine);
  size = static_cast<int32_t>(negative ? -value : value);
  return size < 0 ? FileHeaderResult::Negative : FileHeaderResult::Announced;
}

}  // namespace qv
