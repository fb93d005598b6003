/*
 * Runs the text-file side of the package database against small trees built in temporary
 * directories. Entry tests write the files first, load them with loadEntryAt and flatten the
 * record to one string, so a single comparison covers both the fields that should be set and those
 * that should not. The round-trip test goes the other way: the writers fill a FilePlan, commit()
 * is called, and the same loader reads the result. The last tests call the path and name checks
 * directly, without files. File cases get fresh directories, since a leftover file would change
 * how an entry is read.
 */
#include "pkg/package_database.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "engine_fixtures.h"

namespace qv {
namespace {

using test::TempDir;

// Each entry ends in a space, the last one too, which is why expected strings of describe() show
// two spaces between a list and the next field.
std::string refs(const std::vector<PackageRef>& list) {
  std::string out;
  for (const PackageRef& r : list)
    out += r.name + ":" + std::to_string(r.minVersion) + ":" + std::to_string(r.maxVersion) + ":" +
           std::to_string(r.weight) + " ";
  return out;
}

std::string contents(const std::string& path) {
  std::vector<uint8_t> bytes = test::readFile(path);
  return std::string(bytes.begin(), bytes.end());
}

// A failed read keeps the entries completed before the bad one: "base 100 200\nssh 5\n" returns
// false and still leaves base in the list. Line ends count as plain white space, so an entry may
// run over several lines.
TEST(DatabaseFiles, ReadRefList) {
  struct Case {
    const char* name;
    const char* text;  // null: no file
    bool withWeight;
    bool ok;
    std::string expected;
  } cases[] = {
      {"two lines", "base 100 200\nssh 0 0\n", false, true, "base:100:200:0 ssh:0:0:0 "},
      {"free spacing", "  base\t100   200 ssh\n0\n\n0", false, true, "base:100:200:0 ssh:0:0:0 "},
      {"no file", nullptr, false, true, ""},
      {"empty file", "", false, true, ""},
      {"weights", "a 1 2 -1\nb 3 4 7\n", true, true, "a:1:2:-1 b:3:4:7 "},
      {"largest numbers", "a 4294967295 0 -2147483648\n", true, true,
       "a:4294967295:0:-2147483648 "},
      {"missing maximum", "base 100 200\nssh 5\n", false, false, "base:100:200:0 "},
      {"missing weight", "a 1 2 3\nb 1 2\n", true, false, "a:1:2:3 "},
      {"not a number", "a 1x 2\n", false, false, ""},
      {"negative version", "a -1 2\n", false, false, ""},
      {"version too large", "a 4294967296 2\n", false, false, ""},
      {"weight too large", "a 1 2 2147483648\n", true, false, ""},
      {"weight without digits", "a 1 2 -\n", true, false, ""},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // A null text leaves the path without a file, while "" creates an empty one. Both must succeed
    // with an empty list.
    if (c.text) test::writeText(dir.file("list"), c.text);
    std::vector<PackageRef> list;
    EXPECT_EQ(readRefList(dir.file("list"), list, c.withWeight), c.ok) << c.name;
    EXPECT_EQ(refs(list), c.expected) << c.name;
  }
}

// The state loadEntry leaves, in one line.
std::string describe(const InstalledPackage& p) {
  // Version, build time and action are printed unconditionally, the rest when set. A word absent
  // from an expected string therefore asserts that its flag is clear or its list empty.
  std::string out = "v=" + std::to_string(p.version) + " t=" + std::to_string(p.buildTime);
  out += " action=" + std::to_string(static_cast<int>(p.pendingAction));
  if (p.isBundle) out += " bundle";
  if (!p.bundle.name.empty()) out += " in=" + p.bundle.name;
  if (p.disabled) out += " disabled";
  if (p.userForced) out += " user";
  if (!p.deps.empty()) out += " deps=" + refs(p.deps);
  if (!p.provides.empty()) out += " provides=" + refs(p.provides);
  if (!p.conflicts.empty()) out += " conflicts=" + refs(p.conflicts);
  for (const std::string& f : p.files) out += " [" + f + "]";
  return out;
}

TEST(DatabaseFiles, LoadEntry) {
  using Files = std::map<std::string, std::string>;
  // The baseline that loads with action 0. Its files list is empty but present, because an entry
  // without one is taken for a bundle.
  const Files plain = {{"version", "100 200\n"}, {"deps", ""}, {"files", ""}};
  // Replaces or adds the given files and keeps the rest of the baseline, so a case differs from a
  // plain entry just in what it names.
  auto with = [&](Files extra) {
    Files f = plain;
    for (auto& [k, v] : extra) f[k] = v;
    return f;
  };
  auto without = [&](const char* name) {
    Files f = plain;
    f.erase(name);
    return f;
  };
  // The schedule words show the action numbers: uninstall gives 1, enable 2, disable 3. Action 1
  // also results without a schedule, from a version file that is absent or does not hold two
  // numbers, and from a malformed list. A broken deps file "base 1 2\nssh 3\n" thus yields
  // action=1 together with the one good entry.
  struct Case {
    const char* name;
    Files files;
    const char* schedule;  // null: no schedule file
    std::string expected;
  } cases[] = {
      {"plain entry", plain, nullptr, "v=100 t=200 action=0"},
      {"all lists",
       with({{"deps", "base 1 0\n"},
             {"provides", "routing 0 0 -1\n"},
             {"conflicts", "old 0 5\n"},
             {"files", "flash/bin/ls\n\n/flash/etc/x\n./lib/m.ko\nlast line"}}),
       nullptr,
       "v=100 t=200 action=0 deps=base:1:0:0  provides=routing:0:0:-1  conflicts=old:0:5:0  "
       "[/./lib/m.ko] "
       "[/flash/bin/ls] [/flash/etc/x] [/last line]"},
      {"no version file", without("version"), nullptr, "v=0 t=0 action=1"},
      {"one number only", with({{"version", "100\n"}}), nullptr, "v=0 t=0 action=1"},
      {"not numbers", with({{"version", "new old\n"}}), nullptr, "v=0 t=0 action=1"},
      {"malformed deps keep what came before", with({{"deps", "base 1 2\nssh 3\n"}}), nullptr,
       "v=100 t=200 action=1 deps=base:1:2:0 "},
      {"malformed provides", with({{"provides", "x 1 2\n"}}), nullptr, "v=100 t=200 action=1"},
      {"no files list: a bundle", without("files"), nullptr, "v=100 t=200 action=0 bundle"},
      {"bundle file", with({{"bundle", "quorvant-base\n"}}), nullptr,
       "v=100 t=200 action=1 in=quorvant-base"},
      {"empty bundle file", with({{"bundle", "\n"}}), nullptr, "v=100 t=200 action=0"},
      {"disabled auto", with({{"disabled", "auto\n"}}), nullptr, "v=100 t=200 action=0 disabled"},
      {"disabled auto without newline", with({{"disabled", "auto"}}), nullptr,
       "v=100 t=200 action=0 disabled"},
      {"disabled user", with({{"disabled", "user\n"}}), nullptr,
       "v=100 t=200 action=0 disabled user"},
      {"disabled other word", with({{"disabled", "auto x\n"}}), nullptr,
       "v=100 t=200 action=0 disabled user"},
      {"disabled and enabled", with({{"disabled", "auto\n"}, {"enabled", "user\n"}}), nullptr,
       "v=100 t=200 action=0 disabled"},
      {"enabled", with({{"enabled", "user\n"}}), nullptr, "v=100 t=200 action=0 user"},
      {"schedule uninstall", plain, "uninstall\n", "v=100 t=200 action=1"},
      {"schedule enable", plain, "enable", "v=100 t=200 action=2 user"},
      {"schedule disable", with({{"disabled", "auto\n"}}), " disable now\n",
       "v=100 t=200 action=3 disabled user"},
      {"schedule unknown", plain, "reinstall\n", "v=100 t=200 action=0"},
      {"placeholder reads no schedule", with({{"version", "4294967295 4294967295\n"}}),
       "uninstall\n", "v=4294967295 t=4294967295 action=0"},
  };
  for (const Case& c : cases) {
    // A new directory for each case, so that a marker such as "disabled" from one case cannot
    // reach the next.
    TempDir dir;
    ::mkdir(dir.file("entry").c_str(), 0755);
    for (const auto& [name, text] : c.files) test::writeText(dir.file("entry/" + name), text);
    // The schedule lies beside the entry directory, not in it, and is handed to the loader as a
    // path of its own.
    if (c.schedule) test::writeText(dir.file("schedule"), c.schedule);
    InstalledPackage p("pkg");
    loadEntryAt(p, dir.file("entry/"), dir.file("schedule"));
    EXPECT_EQ(describe(p), c.expected) << c.name;
  }
}

// Of the text files, a package from a stored file reads its markers and its
// list of installed files (a member of a bundle that keeps its file has
// one), never its version or lists.
TEST(DatabaseFiles, PackageFromAStoredFileReadsItsMarkersAndFiles) {
  TempDir dir;
  ::mkdir(dir.file("entry").c_str(), 0755);
  test::writeText(dir.file("entry/version"), "1 1\n");
  test::writeText(dir.file("entry/files"), "flash/bin/ls\n");
  test::writeText(dir.file("entry/disabled"), "user\n");
  InstalledPackage p("pkg");
  // These preset values are what sets this record apart from the fresh ones in LoadEntry. They
  // must outlast the "1 1" in the version file, while the marker and the files list are still
  // read.
  p.version = 7;
  p.buildTime = 9;
  loadEntryAt(p, dir.file("entry/"), dir.file("schedule"));
  EXPECT_EQ(describe(p), "v=7 t=9 action=0 disabled user [/flash/bin/ls]");
}

// The text files as written, read back by the reader.
TEST(DatabaseFiles, ListsWrittenAndReadBack) {
  TempDir dir;
  // The paths below are relative, so the working directory has to change before the tree is made
  // and the plan is filled.
  test::WorkingDirectory cwd(dir.path());
  ASSERT_EQ(test::runCommand("mkdir -p flash/var/pdb/pkg"), 0);
  InstalledPackage p("pkg");
  // Versions are written in decimal: 0x06286600 becomes 103310848 and 0x07000000 becomes
  // 117440512. The weight is left out of deps and kept in provides, matching the last argument of
  // writeRefList.
  p.deps = {{"base", 0x06286600, 0, 0}, {"ssh", 0, 0x07000000, 0}};
  p.provides = {{"routing", 1, 2, -1}, {"x", 0, 0, 2147483647}};
  p.files = {"/flash/bin/ls", "/./lib/m.ko", "", "/flash/etc/with space"};
  FilePlan plan;
  ASSERT_TRUE(writeRefList(plan, "./flash/var/pdb/pkg/deps", p.deps, false));
  ASSERT_TRUE(writeRefList(plan, "./flash/var/pdb/pkg/provides", p.provides, true));
  // The leading slash is dropped on writing and put back on reading, so "/./lib/m.ko" is stored as
  // "./lib/m.ko". The empty path is left out, and the lines come out in byte order, with "."
  // before "f".
  ASSERT_TRUE(writeFilesList(p, plan, true));
  plan.commit();
  EXPECT_EQ(contents("flash/var/pdb/pkg/deps"), "base 103310848 0\nssh 0 117440512\n");
  EXPECT_EQ(contents("flash/var/pdb/pkg/provides"), "routing 1 2 -1\nx 0 0 2147483647\n");
  EXPECT_EQ(contents("flash/var/pdb/pkg/files"),
            "./lib/m.ko\nflash/bin/ls\nflash/etc/with space\n");
  struct stat st;
  ASSERT_EQ(::stat("flash/var/pdb/pkg/deps", &st), 0);
  // The mask keeps the set-id and sticky bits as well, so the mode must be exactly owner read and
  // write.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  InstalledPackage back("pkg");
  // No file called "no-schedule" exists here, so the entry is loaded without a scheduled action.
  loadEntryAt(back, "flash/var/pdb/pkg/", "no-schedule");
  EXPECT_EQ(refs(back.deps), refs(p.deps));
  EXPECT_EQ(refs(back.provides), refs(p.provides));
  EXPECT_EQ(std::vector<std::string>(back.files.begin(), back.files.end()),
            (std::vector<std::string>{"/./lib/m.ko", "/flash/bin/ls", "/flash/etc/with space"}));

  // A bundle writes no files list, which is how it is known again.
  InstalledPackage bundle("b");
  bundle.isBundle = true;
  bundle.files = {"/flash/x"};
  FilePlan bundlePlan;
  // Success with nothing planned: a bundle is no error for the writer, even though it has a file
  // recorded.
  EXPECT_TRUE(writeFilesList(bundle, bundlePlan, true));
  EXPECT_TRUE(bundlePlan.entries().empty());
}

// Results lie under /flash or are empty. A path that does not start there is placed below it, as
// /etc/passwd becomes /flash/etc/passwd. The paths with ".." are refused rather than resolved, and
// a path that names just the root gives none.
TEST(DatabaseFiles, InstalledPathOfARecordedPath) {
  struct Case {
    const char* recorded;
    const char* installed;  // "" for none
  } cases[] = {
      {"/flash/bin/ls", "/flash/bin/ls"},  // an install into /flash
      {"/./bin/ls", "/flash/bin/ls"},      // relative to the installed root, as read back
      {"./bin/ls", "/flash/bin/ls"},       // relative, as recorded in memory
      {"/flash/x/pkg/bin/ls", "/flash/x/pkg/bin/ls"},
      {"/flash//etc/./x", "/flash/etc/x"},
      {"/etc/passwd", "/flash/etc/passwd"},  // never outside /flash
      {"/flash/../etc/passwd", ""},
      {"/../etc/passwd", ""},
      {"/flash/a/../../b", ""},
      {"/flash", ""},
      {"/flash/", ""},
      {"/", ""},
      {"", ""},
      {"/./", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(installedPathOf(c.recorded), c.installed) << c.recorded;
  // The explicit length of 10 keeps the zero byte and the "/x" after it. Without it the string
  // would end at "/flash/", which gives "" anyway, and the test would prove nothing about embedded
  // zeros.
  EXPECT_EQ(installedPathOf(std::string("/flash/\0/x", 10)), "");
}

TEST(DatabaseFiles, PlainNames) {
  // Dots are accepted inside a name or at its end, and so are spaces.
  for (const char* good : {"base", "a", "x.y", "a..", "with space"})
    EXPECT_TRUE(isPlainName(good)) << good;
  // A name beginning with "." would be passed over when the database is opened.
  for (const char* bad : {"", ".", "..", "..a", ".a", "a/b", "/", "../x"}) EXPECT_FALSE(isPlainName(bad)) << bad;
  // Length 3 again keeps the zero byte in the string. Cut at the zero it would be "a", a name
  // accepted above.
  EXPECT_FALSE(isPlainName(std::string("a\0b", 3)));
}

}  // namespace
}  // namespace qv
