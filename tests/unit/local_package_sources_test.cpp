/*
 * Builds package files in memory, writes them to temporary directories, and checks how they are
 * found, loaded and picked for installing. Packages pass through packageParts, which signs them,
 * and then get a file header or are joined into a bundle; tests for damaged files alter these
 * bytes before writing them. The scan helper runs scanLocalPackages while capturing standard
 * output, since the printed text is part of what is checked. The collecting tests start from
 * records made by hand or from a scan, set selected, and compare the order of the resulting list.
 * One signing key and the PackageDatabase object are shared by the tests of a process.
 */
#include "localinstall/local_package_sources.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine_fixtures.h"
#include "package_signer.h"
#include "package_writer.h"
#include "pkg/package_database.h"
#include "pkgfile/package_file_reader.h"
#include "test_support.h"

namespace qv {
namespace {

using test::StdoutCapture;
using test::TempDir;

// Both are final releases, so fullName and the messages print them as plain 1.0 and 2.1, with no
// kind suffix.
constexpr PackageVersion v1_0 = makeVersion(1, 0, kKindFinal, 0);
constexpr PackageVersion v2_1 = makeVersion(2, 1, kKindFinal, 0);

// The temporary directory goes away on return, and the key lives on in memory. A failed read is
// recorded but does not stop the caller, because the ASSERT macros cannot be used in a function
// that returns a value.
PrivateKey testKey() {
  TempDir dir;
  PrivateKey key{};
  std::string error;
  EXPECT_TRUE(readPrivateKeyFile(test::testPrivateKey(dir), key, error)) << error;
  return key;
}

// The key is read on the first call and kept for the rest of the process, so the packages of
// different tests carry signatures by the same key.
const PrivateKey& key() {
  static const PrivateKey k = testKey();
  return k;
}

// The signed parts of one package, from its header part to its signature.
Bytes packageParts(const Package& p, bool keepImage = false) {
  const Bytes files(3000, 0x42);  // never decoded by the scan, only skipped
  Bytes parts;
  std::string error;
  EXPECT_TRUE(writePackageParts(p, keepImage, &files, key(), parts, error)) << error;
  return parts;
}

// The stated length is taken from the bytes given, whatever they hold. Malformed parts wrapped
// here therefore fail for their content and not for a wrong length.
Bytes withFileHeader(const Bytes& parts) {
  Bytes file = fileHeader(kPackageMagic, parts.size());
  file.insert(file.end(), parts.begin(), parts.end());
  return file;
}

Bytes packageFile(const Package& p, bool keepImage = false) {
  return withFileHeader(packageParts(p, keepImage));
}

// For tests that care about name and version alone; the other fields keep the defaults of Package.
Bytes packageFile(const std::string& name, PackageVersion version = v1_0) {
  Package p(name);
  p.version = version;
  return packageFile(p);
}

// Members are passed as bare parts from packageParts, without a file header, since the bundle gets
// one header for the whole file. An empty member list is accepted here, which the test of bad
// packages relies on.
Bytes bundleFile(const Package& bundle, const std::vector<Bytes>& members, bool keepImage = false,
                 const std::vector<PackageRef>& optional = {}) {
  Bytes out;
  std::string error;
  EXPECT_TRUE(writeBundleFile(bundle, keepImage, optional, members, out, error)) << error;
  return out;
}

// Keeps the order of the list, so that comparing the names also checks the sorting.
std::vector<std::string> namesOf(const PackageList& list) {
  std::vector<std::string> names;
  for (const auto& record : list) names.push_back(record->name);
  return names;
}

struct MediumFile {
  std::string fileName;
  Bytes bytes;
};

// The scan of a directory holding files, with what it printed.
struct ScanResult {
  bool ok;
  std::string output;
};

// The capture has to begin before the scan, and its text is read while it is still active. The
// list is not cleared here, so callers pass a fresh one.
ScanResult scan(const std::string& directory, PackageList& list) {
  StdoutCapture capture;
  bool ok = scanLocalPackages(list, directory);
  return {ok, capture.text()};
}

TEST(LocalPackageSources, ScanOrdersByNameWithPreferredPackagesFirst) {
  // The preferred names have an order of their own: in the second case ppp comes before dhcp, and
  // in the third wireless comes before ppp, both against the alphabet. In the first case a and b
  // have no preference and follow system alphabetically.
  struct Case {
    std::vector<std::pair<std::string, std::string>> files;  // file name, package name
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {{{"b.lpk", "b"}, {"a.lpk", "a"}, {"system.lpk", "system"}, {"README", ""}},
       {"system", "a", "b"}},
      {{{"1.lpk", "security"},
        {"2.lpk", "dhcp"},
        {"3.lpk", "system"},
        {"4.lpk", "routing"},
        {"5.lpk", "ppp"}},
       {"system", "ppp", "dhcp", "routing", "security"}},
      {{{"w.lpk", "wireless"}, {"p.lpk", "ppp"}}, {"wireless", "ppp"}},
  };
  for (const Case& c : cases) {
    TempDir medium;
    for (const auto& [fileName, packageName] : c.files) {
      // An empty package name marks a file that is no package. It is named README, without the
      // suffix, so the scan must pass over it silently rather than report a bad package.
      if (packageName.empty())
        test::writeText(medium.file(fileName), "not a package\n");
      else
        test::writeFile(medium.file(fileName), packageFile(packageName));
    }
    PackageList list;
    ScanResult result = scan(medium.path(), list);
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(namesOf(list), c.expected);
    for (const auto& record : list) {
      struct stat st;
      // Stops the test on failure, because the checks below read st, which stat would have left
      // unset.
      ASSERT_EQ(::stat(record->path.c_str(), &st), 0) << record->path;
      // With a start position of 0, rfind can match at the beginning only, which makes this a test
      // for the directory prefix.
      EXPECT_EQ(record->path.rfind(medium.path() + "/", 0), 0u) << record->path;
      // The recorded length is that of the whole file on disk, file header included.
      EXPECT_EQ(record->fileLength, static_cast<uint32_t>(st.st_size));
      // Scanning selects nothing; that is a separate step between the scan and collectSelection.
      EXPECT_FALSE(record->selected);
      EXPECT_EQ(record->version, v1_0);
    }
  }
}

// Each file holds a valid package with its own name, so a file accepted by mistake would show up
// in the list. A name that is nothing but the suffix counts as a package file, "lpk" without the
// dot does not, and subdirectories are not entered.
TEST(LocalPackageSources, OnlyNamesEndingInTheLowerCaseSuffixArePackageFiles) {
  TempDir medium;
  test::writeFile(medium.file("X.LPK"), packageFile("upper"));
  test::writeFile(medium.file("y.Lpk"), packageFile("mixed"));
  test::writeFile(medium.file("z.lpk.old"), packageFile("old"));
  test::writeFile(medium.file("lpk"), packageFile("short"));
  test::writeFile(medium.file(".lpk"), packageFile("quorvant-base"));
  ::mkdir(medium.file("sub").c_str(), 0755);
  test::writeFile(medium.file("sub/inner.lpk"), packageFile("inner"));
  PackageList list;
  ScanResult result = scan(medium.path(), list);
  EXPECT_TRUE(result.ok);
  ASSERT_EQ(namesOf(list), std::vector<std::string>{"quorvant-base"});
  EXPECT_EQ(list[0]->path, medium.path() + "/.lpk");
}

// A directory without package files, a path that does not exist and a path that is a plain file
// end alike: the scan fails, prints the same message and leaves the list empty.
TEST(LocalPackageSources, NoPackagesFound) {
  TempDir medium;
  test::writeFile(medium.file("X.LPK"), packageFile("upper"));
  test::writeText(medium.file("README"), "read me\n");
  struct Case {
    std::string directory;
    const char* what;
  };
  const Case cases[] = {{medium.path(), "no package file"},
                        {medium.file("missing"), "no directory"},
                        {medium.file("README"), "not a directory"}};
  for (const Case& c : cases) {
    PackageList list;
    ScanResult result = scan(c.directory, list);
    EXPECT_FALSE(result.ok) << c.what;
    EXPECT_EQ(result.output, "FATAL ERROR: No packages found\n") << c.what;
    EXPECT_TRUE(list.empty()) << c.what;
  }
}

// Makes a file with a readable header record followed by the given parts, and with neither files
// nor signature. The name and version can thus be read before the reader meets a bad part.
Bytes headerOnly(const Package& p, const std::vector<std::pair<uint16_t, Bytes>>& extra = {}) {
  Bytes parts;
  appendPart(parts, kPartHeader, encodeHeaderRecord(p));
  for (const auto& [type, content] : extra) appendPart(parts, type, content);
  return withFileHeader(parts);
}

// The message is built from the record as far as it was filled. When the fault comes before a
// header record was read, name and version are still empty and zero, giving "-0.0"; when the
// header was read first, the package is named, as in "broken-2.1".
TEST(LocalPackageSources, BadPackageStopsTheScanNamingWhatWasRead) {
  Package broken("broken");
  broken.version = v2_1;
  Bytes shortList = encodeRefList({PackageRef{"kernel", 0, 0, 0}});
  shortList[0] = 5;  // five entries stated, one present
  Package set("quorvant-set");
  set.version = v1_0;
  Package member("demo-routing");
  member.version = v2_1;
  Bytes cutMember;
  // Ten bytes are too few for a header record, which takes 36. The intact member placed before
  // this one shows that a bundle is refused for any bad member, not just for the first.
  appendPart(cutMember, kPartHeader, Bytes(10, 0x61));

  Bytes good = packageFile("quorvant-base");
  // The file header still states the full length, so the file is now ten bytes shorter than it
  // claims.
  Bytes truncated(good.begin(), good.end() - 10);
  Bytes longer = good;
  // The opposite mismatch: four bytes follow the end that the header states.
  longer.insert(longer.end(), 4, 0);
  Bytes shortHeader;
  appendPart(shortHeader, kPartHeader, Bytes(10, 0x61));
  // The header record in second place is valid, yet the expected message is "-0.0" and not
  // "broken-2.1": the reader gives up at the first part when that is not a header.
  Bytes descriptionFirst;
  appendPart(descriptionFirst, kPartDescription, Bytes(4, 0x61));
  appendPart(descriptionFirst, kPartHeader, encodeHeaderRecord(broken));
  Bytes wrongMagic = good;
  // Changes one bit and leaves the rest valid, so the magic number alone can be the reason for the
  // refusal.
  wrongMagic[0] ^= 1;

  struct Case {
    const char* what;
    Bytes bytes;
    const char* message;
  };
  const Case cases[] = {
      {"truncated", truncated, "FATAL ERROR: Bad package -0.0\n"},
      {"longer than stated", longer, "FATAL ERROR: Bad package -0.0\n"},
      {"not a package", Bytes{'h', 'e', 'l', 'l', 'o', '\n'}, "FATAL ERROR: Bad package -0.0\n"},
      {"empty file", Bytes{}, "FATAL ERROR: Bad package -0.0\n"},
      {"wrong magic", wrongMagic, "FATAL ERROR: Bad package -0.0\n"},
      {"no parts", withFileHeader({}), "FATAL ERROR: Bad package -0.0\n"},
      {"header record unreadable", withFileHeader(shortHeader), "FATAL ERROR: Bad package -0.0\n"},
      {"description before the header", withFileHeader(descriptionFirst),
       "FATAL ERROR: Bad package -0.0\n"},
      {"dependency list cut", headerOnly(broken, {{kPartDependencies, shortList}}),
       "FATAL ERROR: Bad package broken-2.1\n"},
      {"bundle without members", bundleFile(set, {}), "FATAL ERROR: Bad package quorvant-set-1.0\n"},
      {"bundle with a member header cut", bundleFile(set, {packageParts(member), cutMember}),
       "FATAL ERROR: Bad package quorvant-set-1.0\n"},
  };
  for (const Case& c : cases) {
    // A new directory for each case keeps the bad file the only entry, so exactly one record is
    // expected.
    TempDir medium;
    test::writeFile(medium.file("bad.lpk"), c.bytes);
    PackageList list;
    ScanResult result = scan(medium.path(), list);
    EXPECT_FALSE(result.ok) << c.what;
    EXPECT_EQ(result.output, c.message) << c.what;
    ASSERT_EQ(list.size(), 1u) << c.what;
    // The failed record stays in the list with its path, even where nothing of the package could
    // be read.
    EXPECT_EQ(list[0]->path, medium.file("bad.lpk")) << c.what;
  }
}

TEST(LocalPackageSources, BadPackageStaysLastInTheListAndEndsTheScan) {
  TempDir medium;
  // The order in which a directory yields its entries is not fixed, so the bad file may be met
  // after none, some or all of these six. The checks below hold for each of those positions.
  for (int i = 0; i < 6; ++i)
    test::writeFile(medium.file("p" + std::to_string(i) + ".lpk"),
                    packageFile("demo-" + std::to_string(i)));
  test::writeText(medium.file("bad.lpk"), "junk");
  PackageList list;
  ScanResult result = scan(medium.path(), list);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.output, "FATAL ERROR: Bad package -0.0\n");
  ASSERT_FALSE(list.empty());
  // An empty name would sort ahead of "demo-0", so a sorted list with good packages in it would
  // have this record at the front.
  EXPECT_EQ(list.back()->path, medium.file("bad.lpk"));
  EXPECT_EQ(list.back()->name, "");
  // The scan stopped: no entry after the bad one, and no sort happened.
  for (size_t i = 0; i + 1 < list.size(); ++i) EXPECT_NE(list[i]->name, "");
}

TEST(LocalPackageSources, LoadFillsThePackageRecord) {
  // Nearly every field gets a value of its own, so that a part stored in the wrong field is
  // noticed.
  Package p("demo-routing");
  p.version = makeVersion(6, 41, kKindCandidate, 2);
  p.buildTime = 123456;
  p.flags = kFlagBootImage;
  p.architecture = "x86_64";
  p.description = "routing daemons";
  // The numbers of a PackageRef are minimum version, maximum version and weight. Each of the three
  // references sets a different one, which the checks below read back through deps, conflicts and
  // provides.
  p.deps = {PackageRef{"quorvant-base", v1_0, 0, 0}};
  p.provides = {PackageRef{"routing", 0, 0, 7}};
  p.conflicts = {PackageRef{"old-routing", 0, v2_1, 0}};
  TempDir dir;
  const Bytes bytes = packageFile(p, true);
  test::writeFile(dir.file("r.lpk"), bytes);
  PackageFile record;
  ASSERT_TRUE(loadPackageFile(record, dir.file("r.lpk")));
  EXPECT_EQ(record.path, dir.file("r.lpk"));
  EXPECT_EQ(record.fileLength, bytes.size());
  EXPECT_EQ(fullName(record), "demo-routing-6.41rc2");
  EXPECT_EQ(record.buildTime, 123456u);
  EXPECT_EQ(record.flags, kFlagBootImage);
  EXPECT_EQ(record.architecture, "x86_64");
  EXPECT_EQ(record.description, "routing daemons");
  EXPECT_TRUE(record.imageMark);
  EXPECT_FALSE(record.isBundle);
  ASSERT_EQ(record.deps.size(), 1u);
  EXPECT_EQ(record.deps[0].name, "quorvant-base");
  EXPECT_EQ(record.deps[0].minVersion, v1_0);
  ASSERT_EQ(record.provides.size(), 1u);
  EXPECT_EQ(record.provides[0].weight, 7);
  ASSERT_EQ(record.conflicts.size(), 1u);
  EXPECT_EQ(record.conflicts[0].maxVersion, v2_1);
  EXPECT_TRUE(record.members.empty());

  PackageFile plain;
  test::writeFile(dir.file("b.lpk"), packageFile("quorvant-base"));
  ASSERT_TRUE(loadPackageFile(plain, dir.file("b.lpk")));
  // A package that names no architecture loads as i386.
  EXPECT_EQ(plain.architecture, "i386");
  EXPECT_FALSE(plain.imageMark);

  PackageFile missing;
  EXPECT_FALSE(loadPackageFile(missing, dir.file("missing.lpk")));
  // The path is stored even when the file cannot be read, so a caller can still tell which file
  // failed.
  EXPECT_EQ(missing.path, dir.file("missing.lpk"));
}

TEST(LocalPackageSources, LoadReadsTheMembersOfABundle) {
  Package base("quorvant-base");
  base.version = v1_0;
  base.description = "base system";
  Package routing("demo-routing");
  routing.version = v2_1;
  routing.deps = {PackageRef{"quorvant-base", 0, 0, 0}};
  Package set("quorvant-set");
  set.version = makeVersion(3, 0, kKindFinal, 0);
  set.description = "the whole set";
  // The image mark of a bundle and those of its members are independent, and the cases go through
  // all four combinations. The optional list, present in two of them, must not disturb the reading
  // of the members that follow.
  struct Case {
    bool bundleKeepsImage;
    bool membersKeepImage;
    std::vector<PackageRef> optional;
  };
  const Case cases[] = {{false, false, {}},
                        {true, false, {}},
                        {true, true, {PackageRef{"demo-routing", 0, 0, 0}}},
                        {false, true, {PackageRef{"demo-routing", 0, 0, 0}}}};
  for (const Case& c : cases) {
    TempDir dir;
    const Bytes bytes = bundleFile(
        set, {packageParts(base, c.membersKeepImage), packageParts(routing, c.membersKeepImage)},
        c.bundleKeepsImage, c.optional);
    test::writeFile(dir.file("set.lpk"), bytes);
    PackageFile record;
    ASSERT_TRUE(loadPackageFile(record, dir.file("set.lpk")));
    EXPECT_TRUE(record.isBundle);
    EXPECT_EQ(fullName(record), "quorvant-set-3.0");
    EXPECT_EQ(record.description, "the whole set");
    EXPECT_EQ(record.imageMark, c.bundleKeepsImage);
    EXPECT_EQ(record.fileLength, bytes.size());
    // The members keep the order in which they were given to the bundle. A wrong count ends the
    // test here, before the members are indexed.
    ASSERT_EQ(record.members.size(), 2u);
    EXPECT_EQ(fullName(*record.members[0]), "quorvant-base-1.0");
    EXPECT_EQ(record.members[0]->description, "base system");
    EXPECT_EQ(fullName(*record.members[1]), "demo-routing-2.1");
    ASSERT_EQ(record.members[1]->deps.size(), 1u);
    for (const auto& m : record.members) {
      // A member loads as a plain package with its own description, dependencies and image mark;
      // it takes none of them from the bundle.
      EXPECT_FALSE(m->isBundle);
      EXPECT_EQ(m->imageMark, c.membersKeepImage);
    }
  }
}

// A sparse file as large as the largest stated length: the length cannot be
// held in 32 bits, and nothing of the file is read.
TEST(LocalPackageSources, FilesOfFourGibibytesAreRefused) {
  TempDir dir;
  const std::string path = dir.file("huge.lpk");
  // The stated length leaves out the 8-byte file header: 0xFFFFFFF8 + 8 = 0x100000000, which would
  // wrap to 0 in 32 bits. It agrees with the real size set below, so a mismatch cannot be the
  // reason for the refusal.
  Bytes header = fileHeader(kPackageMagic, 0xFFFFFFF8u);  // stated total: 4 GiB
  test::writeFile(path, header);
  // Extending a file with truncate leaves a hole, so hardly any disk space is used. The shift is
  // done in off_t because shifting a 32-bit int by 32 is undefined.
  ASSERT_EQ(::truncate(path.c_str(), off_t{1} << 32), 0);
  PackageFile record;
  EXPECT_FALSE(loadPackageFile(record, path));
  FileImage image;
  EXPECT_FALSE(readWholeFile(image, path));
  EXPECT_EQ(image.size, 0u);
  EXPECT_EQ(image.data, nullptr);
}

TEST(LocalPackageSources, ReadWholeFile) {
  TempDir dir;
  test::writeFile(dir.file("empty"), {});
  Bytes content(100000);
  // The second term shifts the pattern every 251 bytes, so it does not repeat every 256: byte 0 is
  // 0, while byte 256 is 256 * 31 + 1 = 7937, stored as 1. A block read into the wrong place would
  // therefore differ.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 31 + i / 251);
  test::writeFile(dir.file("data"), content);
  ::mkdir(dir.file("directory").c_str(), 0755);

  FileImage empty;
  empty.position = 7;  // the caller's; never touched
  // An empty file is a success with null data, so the return value, not the pointer, tells success
  // from failure.
  ASSERT_TRUE(readWholeFile(empty, dir.file("empty")));
  EXPECT_EQ(empty.size, 0u);
  EXPECT_EQ(empty.data, nullptr);
  EXPECT_EQ(empty.position, 7u);

  FileImage data;
  ASSERT_TRUE(readWholeFile(data, dir.file("data")));
  ASSERT_EQ(data.size, content.size());
  ASSERT_NE(data.data, nullptr);
  EXPECT_EQ(Bytes(data.data.get(), data.data.get() + data.size), content);
  EXPECT_EQ(data.position, 0u);

  // The two paths fail at different steps: the missing file cannot be opened, while a directory
  // opens for reading on Linux and then fails in read. Both must leave the image empty.
  for (const std::string& path : {dir.file("missing"), dir.file("directory")}) {
    FileImage image;
    EXPECT_FALSE(readWholeFile(image, path)) << path;
    EXPECT_EQ(image.size, 0u) << path;
    EXPECT_EQ(image.data, nullptr) << path;
  }
}

// A file that ends before its stated size: the kernel's attribute files
// state a size of a page and hold a few bytes.
TEST(LocalPackageSources, ReadWholeFileRefusesAFileEndingBeforeItsSize) {
  const char* path = "/sys/kernel/uevent_seqnum";
  struct stat st;
  // The file holds one decimal number of at most 20 digits and a newline, so a stated size above
  // 64 is sure to exceed its content. Systems without the file, or with a small stated size, skip
  // the test.
  if (::stat(path, &st) != 0 || st.st_size <= 64)
    QV_SKIP_FOR_ENVIRONMENT(std::string("no attribute file with a page as its size: ") + path);
  FileImage image;
  // Reaching the end early counts as a failure, and the bytes read so far are not handed out.
  EXPECT_FALSE(readWholeFile(image, path));
  EXPECT_EQ(image.data, nullptr);
}

// Makes a record without any file behind it. The path under /floppy is a mere string here; nothing
// is created there.
std::unique_ptr<PackageFile> record(const std::string& name, PackageVersion version,
                                    bool selected, std::vector<PackageRef> deps = {}) {
  auto r = std::make_unique<PackageFile>(name);
  r->version = version;
  r->selected = selected;
  r->deps = std::move(deps);
  r->path = "/floppy/" + name + "-" + formatVersion(version) + ".lpk";
  return r;
}

// The pointers do not own the records, so the PackageList they point into must outlive the list
// passed here.
std::vector<std::string> fullNamesOf(const std::vector<PackageFile*>& list) {
  std::vector<std::string> names;
  for (const PackageFile* p : list) names.push_back(fullName(*p));
  return names;
}

// The database is one object for the whole process. Setting quiet and statusLine first keeps the
// settings of an earlier test from changing the captured text.
std::string collect(const PackageList& list, std::vector<PackageFile*>& installList) {
  PackageDatabase& database = PackageDatabase::instance();
  database.quiet = false;
  database.statusLine.clear();
  StdoutCapture capture;
  collectSelection(list, installList);
  return capture.text();
}

// The firewall record stands first but needs demo-routing, which needs quorvant-base, so the three
// come out in the reverse order: base, routing, firewall. Of the two selected base copies 2.1 wins
// over 1.0 with a warning, and demo-extra stays out because it is not selected.
TEST(LocalPackageSources, CollectSelectionKeepsTheNewestCopyAndPutsNeedsFirst) {
  const PackageRef needsBase{"quorvant-base", 0, 0, 0};
  const PackageRef needsRouting{"demo-routing", 0, 0, 0};
  PackageList list;
  list.push_back(record("demo-firewall", v1_0, true, {needsRouting}));
  list.push_back(record("quorvant-base", v1_0, true));
  list.push_back(record("demo-routing", v2_1, true, {needsBase}));
  list.push_back(record("demo-extra", v1_0, false, {needsBase}));
  list.push_back(record("quorvant-base", v2_1, true));
  list.push_back(record("demo-unrelated", v1_0, true));

  std::vector<PackageFile*> installList = {list[3].get()};  // replaced, not added to
  std::string output = collect(list, installList);
  EXPECT_EQ(output,
            "WARNING: omitting package quorvant-base-1.0: newer package is already provided\n");
  EXPECT_EQ(fullNamesOf(installList),
            (std::vector<std::string>{"demo-unrelated-1.0", "quorvant-base-2.1", "demo-routing-2.1",
                                      "demo-firewall-1.0"}));
  EXPECT_EQ(installList[1], list[4].get()) << "the records themselves, not copies";

  // With nothing selected, the second call must empty the list left by the first. The two base
  // copies are still present, but unselected copies draw no warning.
  for (auto& r : list) r->selected = false;
  output = collect(list, installList);
  EXPECT_EQ(output, "");
  EXPECT_TRUE(installList.empty());
}

// The whole road on a medium: scan, tick, collect.
TEST(LocalPackageSources, ScannedBundleAndPackagesAreCollected) {
  Package base("quorvant-base");
  base.version = v1_0;
  Package routing("demo-routing");
  routing.version = v2_1;
  routing.deps = {PackageRef{"quorvant-base", 0, 0, 0}};
  Package set("quorvant-set");
  set.version = v1_0;
  Package newerBase("quorvant-base");
  newerBase.version = v2_1;
  TempDir medium;
  // The bundle carries base 1.0 while a loose file carries base 2.1, which sets up a conflict
  // between a member and a plain package.
  test::writeFile(medium.file("set.lpk"), bundleFile(set, {packageParts(base)}));
  test::writeFile(medium.file("routing.lpk"), packageFile(routing));
  test::writeFile(medium.file("base.lpk"), packageFile(newerBase));
  PackageList list;
  ASSERT_TRUE(scan(medium.path(), list).ok);
  // None of these names is a preferred one, so the order is alphabetical whatever the file names
  // are.
  ASSERT_EQ(namesOf(list),
            (std::vector<std::string>{"demo-routing", "quorvant-base", "quorvant-set"}));
  for (auto& r : list) r->selected = true;
  std::vector<PackageFile*> installList;
  std::string output = collect(list, installList);
  // The bundle's member is an older copy of quorvant-base: the bundle goes.
  EXPECT_EQ(output,
            "WARNING: omitting package quorvant-set-1.0: newer package is already provided\n");
  // Dropping the bundle leaves the dependency of demo-routing met by the loose base 2.1, which
  // moves ahead of it although the scan listed it second.
  EXPECT_EQ(fullNamesOf(installList),
            (std::vector<std::string>{"quorvant-base-2.1", "demo-routing-2.1"}));
}

}  // namespace
}  // namespace qv
