#include "localinstall/package_list_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace qv {
namespace {

// Each record is told apart by its build time, so that the place of every
// one of several equal names can be checked.
PackageList listOf(const std::vector<std::string>& names) {
  PackageList list;
  for (size_t i = 0; i < names.size(); ++i) {
    list.push_back(std::make_unique<PackageFile>(names[i]));
    list.back()->buildTime = static_cast<uint32_t>(i);
  }
  return list;
}

std::vector<std::string> namesOf(const PackageList& list) {
  std::vector<std::string> names;
  for (const auto& record : list) names.push_back(record->name);
  return names;
}

std::vector<uint32_t> tagsOf(const PackageList& list) {
  std::vector<uint32_t> tags;
  for (const auto& record : list) tags.push_back(record->buildTime);
  return tags;
}

// The gap rule written out once more over plain (name, tag) pairs: for each
// gap below the length, every entry from the gap on sinks by steps of the
// gap while its name compares below the one a gap before it.
std::vector<uint32_t> referenceOrder(const std::vector<std::string>& names) {
  std::vector<std::pair<std::string, uint32_t>> entries;
  for (size_t i = 0; i < names.size(); ++i) entries.emplace_back(names[i], i);
  const size_t gaps[] = {436692, 198496, 90225, 41011, 18641, 8473, 3851, 1750,
                         701,    301,    132,   57,    23,    10,   4,    1};
  for (size_t g : gaps) {
    if (g >= entries.size()) continue;
    for (size_t i = g; i < entries.size(); ++i) {
      auto e = entries[i];
      ptrdiff_t j = static_cast<ptrdiff_t>(i) - static_cast<ptrdiff_t>(g);
      while (j >= 0 && compareNames(e.first, entries[static_cast<size_t>(j)].first) < 0) {
        entries[static_cast<size_t>(j) + g] = entries[static_cast<size_t>(j)];
        j -= static_cast<ptrdiff_t>(g);
      }
      entries[static_cast<size_t>(j + static_cast<ptrdiff_t>(g))] = e;
    }
  }
  std::vector<uint32_t> tags;
  for (const auto& e : entries) tags.push_back(e.second);
  return tags;
}

TEST(PackageListOrder, GapsAreTheFixedTable) {
  const std::array<size_t, 16> expected = {436692, 198496, 90225, 41011, 18641, 8473, 3851, 1750,
                                           701,    301,    132,   57,    23,    10,   4,    1};
  EXPECT_EQ(kSortGaps, expected);
  EXPECT_EQ(kPreferredNames[0], "system");
  EXPECT_EQ(kPreferredNames[1], "ppp");
  EXPECT_EQ(kPreferredNames[2], "dhcp");
}

// Lists of many lengths, so that the passes of gap 4, 10, 23, 57 and 132 all
// act, from a small alphabet of names so that equal names are common.
TEST(PackageListOrder, ShellSortMatchesTheGapRuleAndSorts) {
  std::mt19937 random(20240611);
  const std::vector<std::string> alphabet = {"dhcp",    "ppp", "system", "routing", "a",
                                             "ab",      "abc", "",       "zeta",    "Wireless",
                                             "\x80x",   "\xffy"};
  for (size_t length : {0, 1, 2, 3, 4, 5, 9, 10, 11, 22, 23, 24, 40, 57, 58, 133, 400}) {
    for (int round = 0; round < 3; ++round) {
      std::vector<std::string> names;
      for (size_t i = 0; i < length; ++i) names.push_back(alphabet[random() % alphabet.size()]);
      PackageList list = listOf(names);
      sortByName(list);
      SCOPED_TRACE("length " + std::to_string(length) + " round " + std::to_string(round));
      EXPECT_EQ(tagsOf(list), referenceOrder(names));
      std::vector<std::string> sorted = namesOf(list);
      EXPECT_TRUE(std::is_sorted(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
        return compareNames(a, b) < 0;
      }));
    }
  }
}

TEST(PackageListOrder, ShellSortUsesTheSignedByteOrder) {
  PackageList list = listOf({"b", "abcd", "\x80z", "abc", "a", "B"});
  sortByName(list);
  EXPECT_EQ(namesOf(list), (std::vector<std::string>{"\x80z", "B", "a", "abc", "abcd", "b"}));
}

// Equal names: the result is whatever the passes leave, not the input order.
// Five records of one name and one smaller name at the end: the gap-4 pass
// moves the smaller one first and with it the order of the equal names.
TEST(PackageListOrder, EqualNamesEndWhereThePassesLeaveThem) {
  std::vector<std::string> names = {"x", "x", "x", "x", "x", "a"};
  PackageList list = listOf(names);
  sortByName(list);
  EXPECT_EQ(tagsOf(list), referenceOrder(names));
  EXPECT_EQ(tagsOf(list), (std::vector<uint32_t>{5, 0, 2, 3, 4, 1}));
}

TEST(PackageListOrder, PreferredNamesMoveToTheFront) {
  struct Case {
    std::vector<std::string> input;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {{}, {}},
      {{"a", "b"}, {"a", "b"}},
      {{"a", "b", "system"}, {"system", "a", "b"}},
      {{"dhcp", "ppp", "routing", "security", "system"},
       {"system", "ppp", "dhcp", "routing", "security"}},
      {{"a", "b", "c", "dhcp", "ppp", "system"}, {"system", "ppp", "dhcp", "a", "b", "c"}},
      // Without system, ppp is put at position 1 all the same.
      {{"ppp", "wireless"}, {"wireless", "ppp"}},
      // Position beyond the rest of the list: at the end.
      {{"ppp"}, {"ppp"}},
      {{"dhcp", "x"}, {"x", "dhcp"}},
      {{"dhcp", "system"}, {"system", "dhcp"}},
      {{"dhcp", "ppp", "zeta"}, {"ppp", "zeta", "dhcp"}},
      // Case matters: "System" is not preferred.
      {{"System", "a"}, {"System", "a"}},
  };
  for (const Case& c : cases) {
    PackageList list = listOf(c.input);
    movePreferredFirst(list);
    EXPECT_EQ(namesOf(list), c.expected) << ::testing::PrintToString(c.input);
  }
}

TEST(PackageListOrder, OnlyTheFirstOfEqualPreferredNamesMoves) {
  PackageList list = listOf({"a", "system", "system"});
  movePreferredFirst(list);
  EXPECT_EQ(namesOf(list), (std::vector<std::string>{"system", "a", "system"}));
  EXPECT_EQ(tagsOf(list), (std::vector<uint32_t>{1, 0, 2}));
}

}  // namespace
}  // namespace qv
