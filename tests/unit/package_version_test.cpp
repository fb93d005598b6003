/*
 * Checks the text form of package versions both ways and that the packed values compare in release
 * order. A version is a major, a minor, a kind letter and a number, packed by makeVersion;
 * formatVersion and parseVersion turn it into text and back.
 */
#include "pkg/package_version.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

struct VersionCase {
  uint32_t major, minor;
  uint8_t kind;
  uint32_t number;
  const char* text;
};

TEST(PackageVersion, FormatsEveryKind) {
  // A number of 0 is left out of the text. A kind outside a, b, c and f adds no word or dot, so
  // 7.1 with number 5 becomes 7.15.
  const VersionCase cases[] = {
      {6, 40, 'f', 5, "6.40.5"},     {6, 40, 'f', 0, "6.40"},
      {7, 1, 'b', 3, "7.1beta3"},    {7, 1, 'c', 0, "7.1rc"},
      {5, 26, 'a', 7, "5.26alpha7"}, {6, 41, 'c', 2, "6.41rc2"},
      {7, 1, 0, 0, "7.1"},           {7, 1, 0, 5, "7.15"},
      {0, 0, 0, 0, "0.0"},           {255, 255, 'f', 255, "255.255.255"},
      {3, 2, 'x', 4, "3.24"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(formatVersion(makeVersion(c.major, c.minor, c.kind, c.number)), c.text) << c.text;
}

TEST(PackageVersion, ParsesWhatItFormats) {
  // Kinds without a word are left out here: 7.15 would read back as minor 15.
  const char* texts[] = {"6.41rc2", "7.1beta3", "5.26alpha7",  "6.40.5",  "6.40",
                         "7.1rc",   "0.0",      "255.255.255", "7.1alpha"};
  for (const char* text : texts) {
    PackageVersion v = 0;
    ASSERT_TRUE(parseVersion(text, v)) << text;
    EXPECT_EQ(formatVersion(v), text);
  }
  PackageVersion v = 0;
  ASSERT_TRUE(parseVersion("6.41rc2", v));
  EXPECT_EQ(v, makeVersion(6, 41, 'c', 2));
  ASSERT_TRUE(parseVersion("6.40.0", v));
  EXPECT_EQ(v, makeVersion(6, 40, 'f', 0));
}

TEST(PackageVersion, RejectsMalformedText) {
  // Each field ends at 255, and signs and blanks are not skipped.
  const char* texts[] = {"",       "6",     "6.",         ".40",        "6.40.",    "6.256",
                         "256.1",  "6.40x", "6.40rc-1",   "6.40 ",      " 6.40",    "6.40.5.1",
                         "6.4000", "6..40", "6.40beta3x", "6.40gamma1", "6.40rc256"};
  for (const char* text : texts) {
    PackageVersion v = 0;
    EXPECT_FALSE(parseVersion(text, v)) << '"' << text << '"';
  }
}

TEST(PackageVersion, OrdersReleaseKindsWithinAMinor) {
  const char* ascending[] = {"6.41alpha1", "6.41alpha2", "6.41beta1", "6.41rc1",
                             "6.41rc2",    "6.41",       "6.41.1",    "6.42alpha1"};
  // Starts at 0, so the first version must lie above it.
  PackageVersion previous = 0;
  for (const char* text : ascending) {
    PackageVersion v = 0;
    ASSERT_TRUE(parseVersion(text, v)) << text;
    EXPECT_LT(previous, v) << text;
    previous = v;
  }
}

}  // namespace
}  // namespace qv
