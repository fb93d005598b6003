/*
 * Checks the decisions made on package records: how names and versions are ordered, when ranges
 * overlap, and when one package depends on, conflicts with or outranks another. Three helpers
 * build versions, references and packages in memory, and the tests fill in deps, provides,
 * conflicts and members before asking for an answer. A bundle owns its members, so moving a
 * package into one leaves the local pointer empty, and checks that use the pointer have to come
 * first. Later assertions in a test often rely on records changed by earlier ones.
 */
#include <gtest/gtest.h>

#include <map>

#include "pkg/package.h"

namespace qv {
namespace {

// The letter is fixed at 'f', so versions made here differ only in major, minor and number. A 'c'
// version of the same major and minor sorts below them.
constexpr PackageVersion v(uint32_t major, uint32_t minor, uint32_t number = 0) {
  return makeVersion(major, minor, 'f', number);
}

// A bound of zero leaves that side open, so ref("base") accepts any version of base.
PackageRef ref(const char* name, PackageVersion min = 0, PackageVersion max = 0,
               int32_t weight = 0) {
  PackageRef r;
  r.name = name;
  r.minVersion = min;
  r.maxVersion = max;
  r.weight = weight;
  return r;
}

// Tests may write *pkg(...) directly in a call: the temporary owner lives until the end of the
// full expression, which outlasts the comparison.
std::unique_ptr<Package> pkg(const char* name, PackageVersion version, uint32_t buildTime = 0) {
  auto p = std::make_unique<Package>(name);
  p->version = version;
  p->buildTime = buildTime;
  return p;
}

// Bytes from 0x80 up count as negative, so "\x80xyz" sorts before "a". The end of a name is not
// compared as a zero byte: "a" still precedes "a\x80", although 0x80 is below zero when signed.
TEST(CompareNames, SignedByteOrderWithPrefixFirst) {
  struct {
    const char* a;
    const char* b;
    int sign;
  } cases[] = {
      {"abc", "abcd", -1}, {"abcd", "abc", 1}, {"abc", "abc", 0}, {"", "", 0},
      {"", "a", -1},       {"abd", "abc", 1},  {"B", "a", -1},    {"\x80xyz", "a", -1},
      {"a\xff", "aa", -1}, {"a", "a\x80", -1},
  };
  for (const auto& c : cases) {
    int r = compareNames(c.a, c.b);
    // Only the sign is compared, so compareNames may return any magnitude: -3 becomes 0 - 1 = -1.
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
  }
  // The order of every map of names.
  std::map<std::string, int, NameLess> names{
      {"abcd", 0}, {"\xc3\xa9t\xc3\xa9", 0}, {"abc", 0}, {"b", 0}};
  // The accented name starts with 0xc3, which is -61 when signed, and so comes out ahead of "abc".
  std::vector<std::string> order;
  for (const auto& [name, unused] : names) order.push_back(name);
  EXPECT_EQ(order, (std::vector<std::string>{"\xc3\xa9t\xc3\xa9", "abc", "abcd", "b"}));
}

// Both bounds are inclusive: 6.40 to 6.45 and 6.45 to 6.50 meet at 6.45, while a range starting at
// 6.46 misses the first. Weights play no part in overlap.
TEST(Ranges, OverlapAndSatisfaction) {
  struct {
    PackageRef r1, r2;
    bool overlap;
  } overlaps[] = {
      {ref("a", v(6, 40)), ref("a", 0, v(6, 39)), false},
      {ref("a", v(6, 40), v(6, 45)), ref("a", v(6, 45), v(6, 50)), true},
      {ref("a", v(6, 40), v(6, 45)), ref("a", v(6, 46), v(6, 50)), false},
      {ref("a", v(6, 46), v(6, 50)), ref("a", v(6, 40), v(6, 45)), false},
      {ref("a"), ref("a", v(9, 9), v(9, 9)), true},
      {ref("a", 0, 0, 5), ref("a", 0, 0, -5), true},
      {ref("a"), ref("ab"), false},
      {ref("a", v(6, 40)), ref("a", v(7, 1)), true},
  };
  for (const auto& c : overlaps)
    EXPECT_EQ(rangesOverlap(c.r1, c.r2), c.overlap) << refText(c.r1) << " / " << refText(c.r2);

  // In the table below, the upper bound 6.40 'c' 9 refuses this 6.40 'f' 0, because the letter is
  // weighed before the number.
  auto p = pkg("base", v(6, 40), 1234);
  struct {
    PackageRef r;
    bool ok;
  } satisfactions[] = {
      {ref("base"), true},
      {ref("base", v(6, 40), v(6, 40)), true},
      {ref("base", v(6, 41), v(6, 41)), false},
      {ref("base", v(6, 39)), true},
      {ref("base", v(6, 41)), false},
      {ref("base", 0, v(6, 40)), true},
      {ref("base", 0, makeVersion(6, 40, 'c', 9)), false},
      {ref("bas"), false},
  };
  for (const auto& c : satisfactions) EXPECT_EQ(satisfies(*p, c.r), c.ok) << refText(c.r);
}

TEST(DependsOn, DirectProvidesAndThroughBundles) {
  auto app = pkg("app", v(1, 0));
  app->deps.push_back(ref("base", v(6, 40)));
  auto oldBase = pkg("base", v(6, 39));
  auto newBase = pkg("base", v(6, 41));
  EXPECT_TRUE(dependsOn(*app, *newBase));
  EXPECT_FALSE(dependsOn(*app, *oldBase));
  EXPECT_FALSE(dependsOn(*newBase, *app));

  auto altBase = pkg("altbase", v(1, 0));
  // The provided range is what counts, not altbase's own version 1.0, which would fall short of
  // the 6.40 that app asks for.
  altBase->provides.push_back(ref("base", v(6, 45), v(6, 45)));
  EXPECT_TRUE(dependsOn(*app, *altBase));

  auto bundle = pkg("bundle", v(7, 1));
  bundle->isBundle = true;
  bundle->members.push_back(pkg("base", v(6, 50)));
  EXPECT_TRUE(dependsOn(*app, *bundle));

  auto appBundle = pkg("apps", v(7, 1));
  // The bundle has no deps of its own; the need for base 6.40 comes from its member. That is why
  // 6.41 meets it and 6.39 does not.
  appBundle->members.push_back(std::move(app));
  EXPECT_TRUE(dependsOn(*appBundle, *newBase));
  EXPECT_FALSE(dependsOn(*appBundle, *oldBase));
}

TEST(ConflictsWith, DecisionOrder) {
  // A package carrying the placeholder mark conflicts with nothing in either direction, even when
  // the other side names it in its conflicts.
  auto placeholder = pkg("stub", kPlaceholderMark, kPlaceholderMark);
  auto hater = pkg("hater", v(1, 0));
  hater->conflicts.push_back(ref("stub"));
  EXPECT_FALSE(conflictsWith(*hater, *placeholder));
  EXPECT_FALSE(conflictsWith(*placeholder, *hater));

  auto a = pkg("a", v(1, 0));
  // The upper bound 2.0 catches b 1.5 and lets b 2.1 through.
  a->conflicts.push_back(ref("b", 0, v(2, 0)));
  EXPECT_TRUE(conflictsWith(*a, *pkg("b", v(1, 5))));
  EXPECT_FALSE(conflictsWith(*a, *pkg("b", v(2, 1))));

  // b names a's name in its provides: its weight sign decides.
  auto replacesA = pkg("newa", v(1, 0));
  replacesA->provides.push_back(ref("a", 0, 0, -1));
  EXPECT_TRUE(conflictsWith(*pkg("a", v(1, 0)), *replacesA));
  replacesA->provides[0].weight = 0;
  EXPECT_FALSE(conflictsWith(*pkg("a", v(1, 0)), *replacesA));

  // a provides b's own name: conflict when the weight is not negative.
  auto standsForB = pkg("x", v(1, 0));
  standsForB->provides.push_back(ref("b", 0, 0, 0));
  EXPECT_TRUE(conflictsWith(*standsForB, *pkg("b", v(1, 0))));
  standsForB->provides[0].weight = -1;
  EXPECT_FALSE(conflictsWith(*standsForB, *pkg("b", v(1, 0))));

  // Both provide the same name: the heavier one conflicts, equal weights do not.
  auto heavy = pkg("heavy", v(1, 0));
  // Weight 10 against 5 makes heavy conflict with light but not the reverse, so the answer depends
  // on the argument order.
  heavy->provides.push_back(ref("web", 0, 0, 10));
  auto light = pkg("light", v(1, 0));
  light->provides.push_back(ref("web", 0, 0, 5));
  EXPECT_TRUE(conflictsWith(*heavy, *light));
  EXPECT_FALSE(conflictsWith(*light, *heavy));
  light->provides[0].weight = 10;
  EXPECT_FALSE(conflictsWith(*heavy, *light));
  EXPECT_FALSE(conflictsWith(*light, *heavy));

  // A conflict on a name b only provides.
  auto noWeb = pkg("noweb", v(1, 0));
  noWeb->conflicts.push_back(ref("web"));
  EXPECT_TRUE(conflictsWith(*noWeb, *light));

  // Bundles: b's member has a's name; a's member conflicts with b.
  auto bundle = pkg("bundle", v(7, 0));
  bundle->members.push_back(pkg("a", v(2, 0)));
  EXPECT_TRUE(conflictsWith(*pkg("a", v(1, 0)), *bundle));
  auto wrapper = pkg("wrapper", v(1, 0));
  // The moved package still carries its conflict with b up to 2.0, which b 1.0 falls under.
  wrapper->members.push_back(std::move(a));
  EXPECT_TRUE(conflictsWith(*wrapper, *pkg("b", v(1, 0))));
  EXPECT_FALSE(conflictsWith(*pkg("c", v(1, 0)), *pkg("d", v(1, 0))));
}

TEST(ConflictsWith, FirstDecidingStepEndsTheTest) {
  // a's provides entry for b's name decides (weight >= 0 conflicts) before its
  // conflicts list is consulted against b's provides.
  auto a = pkg("a", v(1, 0));
  a->provides.push_back(ref("other", 0, 0, 1));
  // Alone, this entry would conflict with b's provides, as noweb does with web above. The false
  // result therefore shows that the search ended before reaching it.
  a->conflicts.push_back(ref("shared"));
  auto b = pkg("b", v(1, 0));
  b->provides.push_back(ref("other", 0, 0, 1));
  b->provides.push_back(ref("shared"));
  EXPECT_FALSE(conflictsWith(*a, *b));  // equal weights on "other" decide: no conflict
}

TEST(CompareVersions, SameNameBundlesAndUnrelated) {
  EXPECT_EQ(compareVersions(*pkg("a", v(6, 40)), *pkg("a", v(6, 41)), false), -1);
  EXPECT_EQ(compareVersions(*pkg("a", v(6, 41)), *pkg("a", v(6, 40)), false), 1);
  EXPECT_EQ(compareVersions(*pkg("a", v(6, 41)), *pkg("a", v(6, 40)), true), -1);
  // With equal versions the build time decides: 5 is older than 7.
  EXPECT_EQ(compareVersions(*pkg("a", v(6, 40), 5), *pkg("a", v(6, 40), 7), false), -1);
  EXPECT_EQ(compareVersions(*pkg("a", v(6, 40), 7), *pkg("a", v(6, 40), 7), false), 0);
  // As a signed number 0xff000000 would be negative and lose to 1.
  EXPECT_EQ(compareVersions(*pkg("a", 0xff000000), *pkg("a", 1), false), 1);  // unsigned
  EXPECT_EQ(compareVersions(*pkg("a", v(9, 0)), *pkg("b", v(1, 0)), false), 0);

  // The bundle is judged by its member a 6.45, not by its own 1.0: it is newer than a 6.40 and
  // older than a 6.50.
  auto bundle = pkg("system", v(1, 0));
  bundle->members.push_back(pkg("a", v(6, 45)));
  EXPECT_EQ(compareVersions(*bundle, *pkg("a", v(6, 40)), false), 1);
  EXPECT_EQ(compareVersions(*pkg("a", v(6, 40)), *bundle, false), -1);
  EXPECT_EQ(compareVersions(*pkg("a", v(6, 50)), *bundle, false), 1);
  EXPECT_EQ(compareVersions(*pkg("a", v(6, 50)), *bundle, true), -1);
}

TEST(PackageTexts, NamesRefsAndDirectories) {
  auto p = pkg("routing", makeVersion(6, 41, 'c', 2));
  EXPECT_EQ(fullName(*p), "routing-6.41rc2");
  EXPECT_EQ(refText(ref("base")), "base");
  // Only the lower bound appears in the text; the upper bound 6.45 is dropped.
  EXPECT_EQ(refText(ref("base", v(6, 40), v(6, 45))), "base-6.40");
  PackageRef exact = exactRef(*p);
  EXPECT_EQ(exact.name, "routing");
  EXPECT_EQ(exact.minVersion, p->version);
  EXPECT_EQ(exact.maxVersion, p->version);
  EXPECT_EQ(exact.weight, 0);
  EXPECT_EQ(databaseDir(*p, false), "/flash/var/pdb/routing/");
  EXPECT_EQ(databaseDir(*p, true), "./flash/var/pdb/routing/");

  auto a = pkg("ab", 1), b = pkg("a", 1), c = pkg("a", 2);
  std::vector<Package*> list{a.get(), b.get(), c.get()};
  // Two entries are named "a", and the index of the first is returned.
  EXPECT_EQ(findByName(list, "a"), 1);
  EXPECT_EQ(findByName(list, "abc"), -1);
  EXPECT_TRUE(matchesNameOrMember(*a, "ab"));
  a->members.push_back(pkg("inner", 1));
  EXPECT_TRUE(matchesNameOrMember(*a, "inner"));
  // Member names must match whole; a prefix of "inner" is not enough.
  EXPECT_FALSE(matchesNameOrMember(*a, "in"));
}

// Each record is destroyed through a pointer to Package, which is defined behaviour only while
// Package has a virtual destructor.
TEST(PackageRecords, FreshRecordsAndDeletionThroughTheBase) {
  std::unique_ptr<Package> file = std::make_unique<PackageFile>("x");
  EXPECT_EQ(file->version, 0u);
  EXPECT_FALSE(static_cast<PackageFile&>(*file).selected);
  std::unique_ptr<Package> installed = std::make_unique<InstalledPackage>("y");
  auto& ip = static_cast<InstalledPackage&>(*installed);
  EXPECT_EQ(ip.pendingAction, PendingAction::None);
  // Inserted in reverse, so that finding "/flash/a" first proves the set sorts its paths.
  ip.files.insert("/flash/b");
  ip.files.insert("/flash/a");
  EXPECT_EQ(*ip.files.begin(), "/flash/a");
}

}  // namespace
}  // namespace qv
