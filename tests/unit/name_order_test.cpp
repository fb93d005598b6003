#include "pkg/name_order.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace qv {
namespace {

// The order as it is defined: byte by byte, each byte signed, a prefix first.
int plainCompare(const std::string& a, const std::string& b) {
  size_t common = std::min(a.size(), b.size());
  for (size_t i = 0; i < common; ++i) {
    auto x = static_cast<signed char>(a[i]);
    auto y = static_cast<signed char>(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

// Pairs that share prefixes of every length around the eight-byte steps and
// differ in bytes of both signs, also at 0x7f/0x80 and 0x00/0xff.
TEST(NameOrder, AgreesWithTheBytewiseOrderOnRandomNames) {
  std::mt19937 random(20261218);
  const char alphabet[] = {'\0', '\x01', '/', '.', 'a', 'z', '\x7f', '\x80', '\xfe', '\xff'};
  auto byte = [&] { return alphabet[random() % sizeof alphabet]; };
  for (int i = 0; i < 200000; ++i) {
    std::string common(random() % 40, '\0');
    for (char& c : common) c = byte();
    std::string a = common, b = common;
    for (size_t n = random() % 12; n > 0; --n) a += byte();
    for (size_t n = random() % 12; n > 0; --n) b += byte();
    ASSERT_EQ(compareNames(a, b), plainCompare(a, b)) << testing::PrintToString(a) << " "
                                                      << testing::PrintToString(b);
    ASSERT_EQ(compareNames(b, a), plainCompare(b, a));
    ASSERT_EQ(compareNames(a, a), 0);
  }
}

TEST(NameOrder, SignedBytesAndPrefixes) {
  struct Case {
    std::string a, b;
    int order;
  } cases[] = {
      {"abc", "abcd", -1},
      {"/flash/usr/share/a", "/flash/usr/share/a", 0},
      {"/flash/usr/share/\x80", "/flash/usr/share/a", -1},  // 0x80 is negative
      {"/flash/usr/share/\x7f", "/flash/usr/share/\x80", 1},
      {std::string("12345678\0", 9), "12345678", 1},
      {"", "", 0},
      {"", "a", -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compareNames(c.a, c.b), c.order) << c.a << " " << c.b;
    EXPECT_EQ(compareNames(c.b, c.a), -c.order) << c.a << " " << c.b;
  }
}

}  // namespace
}  // namespace qv
