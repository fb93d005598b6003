// The package format round-tripped: lpk's writer makes package and bundle
// files of random valid records and trees, and the installer's reader, its
// header parser, the files-part decoder and the signature check read them
// back, from a file and from a pipe. Every field the writer was given must
// come back as it was, every entry of the tree in order with its mode, path
// and bytes, and every signature must hold.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "package_signer.h"
#include "package_writer.h"
#include "pkg/package_contents.h"
#include "pkg/package_database.h"
#include "pkg/package_header_parser.h"
#include "pkgfile/file_entry.h"
#include "pkgfile/inflate_stream.h"
#include "pkgfile/package_file_reader.h"
#include "round_trip_cases.h"
#include "test_support.h"
#include "tree_archive.h"

namespace qv {
namespace {

using test::CaseRandom;

std::vector<PackageRef> refList(CaseRandom& random, bool weights) {
  std::vector<PackageRef> refs(random.below(5));
  for (PackageRef& r : refs) {
    r.name = randomPackageName(random);
    r.minVersion = random.chance(30) ? 0 : random.u32();
    r.maxVersion = random.chance(30) ? 0 : random.u32();
    if (r.minVersion && r.maxVersion && r.minVersion > r.maxVersion) std::swap(r.minVersion, r.maxVersion);
    r.weight = weights ? static_cast<int32_t>(random.u32()) : 0;
  }
  return refs;
}

void randomRecord(CaseRandom& random, Package& p) {
  p.name = randomPackageName(random);
  p.version = random.u32();
  p.buildTime = random.u32();
  p.flags = random.chance(50) ? random.u32() : random.u32() & 3;
  // Texts of any bytes but zero, which a command line cannot carry.
  if (random.chance(80)) p.architecture = random.textOf(CaseRandom::range(1, 255), random.between(1, 12));
  if (random.chance(70)) p.description = random.textOf(CaseRandom::range(1, 255), random.below(300));
  p.deps = refList(random, false);
  p.provides = refList(random, true);
  p.conflicts = refList(random, false);
}

struct TreeEntry {
  uint16_t mode;
  std::string path;
  std::string data;  // a file's bytes or a link's text
};

// A file or directory name: anything a name holds but a newline (a file
// whose path holds one is refused, see below).
std::string entryName(CaseRandom& random) {
  static const std::string kAny = CaseRandom::range(1, 9) + CaseRandom::range(11, 46) + CaseRandom::range(48, 255);
  std::string name = random.textOf(random.chance(50) ? std::string("abcdefgh.-_ ") : kAny, random.between(1, 12));
  if (name == "." || name == "..") name = "dot";
  return name;
}

// A random tree at root; the entries lpk archives, in its order (sorted
// names, each directory before its contents).
void makeTree(CaseRandom& random, const std::string& root, const std::string& prefix, int depth,
              std::vector<TreeEntry>& entries) {
  std::vector<std::string> names;
  for (uint64_t n = random.below(depth == 0 ? 6 : 4); n > 0; --n) {
    std::string name = entryName(random);
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string full = root + "/" + name;
    const std::string path = prefix.empty() ? name : prefix + "/" + name;
    const uint64_t kind = random.below(depth < 3 ? 4 : 3);
    if (kind == 3) {
      const mode_t mode = static_cast<mode_t>(random.below(01000) | 0700);
      ASSERT_EQ(::mkdir(full.c_str(), 0700), 0) << path;
      entries.push_back({static_cast<uint16_t>(S_IFDIR | mode), path, ""});
      makeTree(random, full, path, depth + 1, entries);
      ASSERT_EQ(::chmod(full.c_str(), mode), 0);
    } else if (kind == 2) {
      const std::string target = random.textOf(CaseRandom::range(1, 255), random.between(1, 40));
      ASSERT_EQ(::symlink(target.c_str(), full.c_str()), 0) << path;
      entries.push_back({static_cast<uint16_t>(S_IFLNK | 0777), path, target});
    } else {
      const size_t size = random.chance(10) ? 0 : random.chance(20) ? random.below(200000) : random.below(3000);
      const std::string bytes = random.chance(50) ? random.bytes(size) : std::string(size, 'z');
      const mode_t mode = static_cast<mode_t>(random.below(02000) | 0400);
      test::writeText(full, bytes);
      ASSERT_EQ(::chmod(full.c_str(), mode), 0);
      entries.push_back({static_cast<uint16_t>(S_IFREG | mode), path, bytes});
    }
  }
}

// A source that is a file or a pipe fed by a thread, for the same bytes.
class Feed {
 public:
  Feed(const test::TempDir& dir, const Bytes& bytes, bool pipe) {
    if (pipe) {
      int fds[2];
      EXPECT_EQ(::pipe(fds), 0);
      fd_ = fds[0];
      writer_ = std::thread([&bytes, w = fds[1]] {
        for (size_t done = 0; done < bytes.size();) {
          const size_t piece = std::min<size_t>(bytes.size() - done, 1 + (done * 7919) % 9001);
          const ssize_t put = ::write(w, bytes.data() + done, piece);
          if (put <= 0) break;
          done += static_cast<size_t>(put);
        }
        ::close(w);
      });
    } else {
      test::writeFile(dir.file("package.lpk"), bytes);
      fd_ = ::open(dir.file("package.lpk").c_str(), O_RDONLY | O_CLOEXEC);
    }
  }
  ~Feed() {
    ::close(fd_);
    if (writer_.joinable()) writer_.join();
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::thread writer_;
};

void expectRefs(const std::vector<PackageRef>& got, const std::vector<PackageRef>& wanted, const char* what) {
  ASSERT_EQ(got.size(), wanted.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].name, wanted[i].name) << what << " " << i;
    EXPECT_EQ(got[i].minVersion, wanted[i].minVersion) << what << " " << i;
    EXPECT_EQ(got[i].maxVersion, wanted[i].maxVersion) << what << " " << i;
    EXPECT_EQ(got[i].weight, wanted[i].weight) << what << " " << i;
  }
}

// The header parts as the parser reads them; an architecture left out
// reads as "i386".
void expectRecord(const Package& got, const Package& wanted, bool bundle, bool keepImage) {
  EXPECT_EQ(got.name, wanted.name);
  EXPECT_EQ(got.version, wanted.version);
  EXPECT_EQ(got.buildTime, wanted.buildTime);
  EXPECT_EQ(got.flags, wanted.flags);
  EXPECT_EQ(got.architecture, wanted.architecture.empty() ? "i386" : wanted.architecture);
  EXPECT_EQ(got.description, wanted.description);
  EXPECT_EQ(got.isBundle, bundle);
  EXPECT_EQ(got.imageMark, keepImage);
  expectRefs(got.deps, wanted.deps, "deps");
  expectRefs(got.provides, wanted.provides, "provides");
  expectRefs(got.conflicts, wanted.conflicts, "conflicts");
}

// The decompressed files part, entry by entry.
void expectEntries(PackageFileReader& reader, const std::vector<TreeEntry>& entries) {
  InflateStream stream(reader);
  for (const TreeEntry& e : entries) {
    uint8_t header[kFileEntryHeaderSize];
    ASSERT_TRUE(stream.readExact(header, sizeof header)) << e.path;
    const FileEntryHeader h = decodeFileEntryHeader(header);
    EXPECT_EQ(h.mode, e.mode) << e.path;
    EXPECT_EQ(h.skip, 0) << e.path;
    std::string path(h.pathLength, '\0');
    ASSERT_TRUE(stream.readExact(reinterpret_cast<uint8_t*>(path.data()), path.size()));
    EXPECT_EQ(path, e.path);
    ASSERT_EQ(h.size, e.data.size()) << e.path;
    std::string data(h.size, '\0');
    ASSERT_TRUE(stream.readExact(reinterpret_cast<uint8_t*>(data.data()), data.size())) << e.path;
    EXPECT_TRUE(data == e.data) << "the bytes of " << e.path << " differ";
  }
  uint8_t more;
  EXPECT_EQ(stream.read(&more, 1), 0) << "entries after the last one";
  EXPECT_TRUE(stream.finished());
}

struct Member {
  std::unique_ptr<Package> record;
  bool keepImage = false;
  std::vector<TreeEntry> entries;
  Bytes parts;  // from its header part to its signature part
};

// One signed package as the reader meets it: header parts, the kept-image
// part, the files part and the signature part.
void expectPackage(PackageFileReader& reader, const Member& m, const std::array<uint8_t, 32>& publicKey) {
  ASSERT_EQ(reader.partType(), kPartHeader);
  Package got;
  ASSERT_TRUE(parsePackageHeader(reader, got));
  expectRecord(got, *m.record, false, m.keepImage);
  if (m.keepImage) {
    ASSERT_EQ(reader.partType(), kPartKeptImage);
    reader.nextPart();
  }
  ASSERT_EQ(reader.partType(), kPartFiles);
  ASSERT_NO_FATAL_FAILURE(expectEntries(reader, m.entries));
  ASSERT_EQ(reader.nextPart(), kPartSignature);
  PackageFileReader::SignatureFault fault = PackageFileReader::SignatureFault::None;
  EXPECT_TRUE(reader.verifySignature(publicKey.data(), &fault)) << "fault " << static_cast<int>(fault);
  reader.nextPart();
}

void acceptEverything(PackageFileReader& reader) {
  acceptHeaderParts(reader);
  reader.acceptParts({kPartFiles, kPartSignature, kPartOptionalMembers});
}

TEST(PackageRoundTrip, WrittenPackagesAndBundlesReadBackUnchanged) {
  // A reader that stops early must not end the test through the pipe's writer.
  ::signal(SIGPIPE, SIG_IGN);
  test::TempDir keyDir;
  PrivateKey key{};
  std::string error;
  ASSERT_TRUE(readPrivateKeyFile(test::testPrivateKey(keyDir), key, error)) << error;
  std::array<uint8_t, 32> publicKey{};
  ASSERT_TRUE(derivePublicKey(key, publicKey));

  for (uint64_t seed : test::roundTripSeeds(150)) {
    SCOPED_TRACE(test::replayHint(seed));
    CaseRandom random(seed);
    test::TempDir dir;
    const bool bundle = random.chance(25);
    const uint32_t magic = !bundle && random.chance(25) ? kSecondKindMagic : kPackageMagic;
    std::vector<Member> members(bundle ? random.between(1, 3) : 1);
    for (size_t i = 0; i < members.size(); ++i) {
      Member& m = members[i];
      m.record = std::make_unique<Package>();
      randomRecord(random, *m.record);
      m.keepImage = random.chance(20);
      const std::string root = dir.file("tree" + std::to_string(i));
      ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
      ASSERT_NO_FATAL_FAILURE(makeTree(random, root, "", 0, m.entries));
      Bytes file;
      size_t count = 0;
      ASSERT_TRUE(writePackageFile(*m.record, m.keepImage, magic, root, key, file, count, error)) << error;
      EXPECT_EQ(count, m.entries.size());
      m.parts.assign(file.begin() + kFileHeaderSize, file.end());
    }
    Bytes file;
    Package bundleRecord;
    bool bundleKeepsImage = false;
    std::vector<PackageRef> optional;
    if (bundle) {
      randomRecord(random, bundleRecord);
      bundleKeepsImage = random.chance(30);
      optional = refList(random, false);
      std::vector<Bytes> parts;
      for (const Member& m : members) parts.push_back(m.parts);
      ASSERT_TRUE(writeBundleFile(bundleRecord, bundleKeepsImage, optional, parts, file, error)) << error;
    } else {
      file = fileHeader(magic, members[0].parts.size());
      file.insert(file.end(), members[0].parts.begin(), members[0].parts.end());
    }

    for (bool pipe : {false, true}) {
      SCOPED_TRACE(pipe ? "from a pipe" : "from a file");
      Feed feed(dir, file, pipe);
      PackageFileReader reader(feed.fd(), true);
      ASSERT_TRUE(reader.good());
      EXPECT_EQ(reader.magic(), magic);
      EXPECT_EQ(reader.totalLength(), file.size());
      acceptEverything(reader);
      reader.nextPart();
      if (bundle) {
        ASSERT_EQ(reader.partType(), kPartBundleHeader);
        Package got;
        ASSERT_TRUE(parsePackageHeader(reader, got));
        expectRecord(got, bundleRecord, true, bundleKeepsImage);
        if (bundleKeepsImage) reader.nextPart();
        if (!optional.empty()) {
          ASSERT_EQ(reader.partType(), kPartOptionalMembers);
          std::vector<PackageRef> gotOptional;
          ASSERT_TRUE(readRefList(reader, gotOptional));
          expectRefs(gotOptional, optional, "optional members");
          reader.nextPart();
        }
      }
      for (const Member& m : members) ASSERT_NO_FATAL_FAILURE(expectPackage(reader, m, publicKey));
      EXPECT_EQ(reader.partType(), -1) << "parts after the last package";
      EXPECT_TRUE(reader.atEnd());
    }
    if (HasFailure()) break;
  }
}

// A file whose path holds a newline would be recorded as two lines in the
// installed system's list of files, which a later removal reads as two
// other files: lpk build refuses it, and the installer treats a package
// carrying one as broken instead of installing it.
TEST(PackageRoundTrip, APathHoldingANewlineIsRefused) {
  test::TempDir dir;
  const std::string root = dir.file("tree");
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((root + "/etc").c_str(), 0755), 0);
  test::writeText(root + "/etc/two\nlines", "x");
  Bytes compressed;
  std::vector<ArchivedEntry> entries;
  std::string error;
  EXPECT_FALSE(archiveTree(root, compressed, entries, error));
  EXPECT_NE(error.find("file name holding a newline"), std::string::npos) << error;

  // The same entry in a package made by hand reaches the installer.
  FileEntryHeader h;
  h.mode = 0x81a4;
  h.size = 1;
  const std::string path = "etc/two\nlines";
  h.pathLength = static_cast<uint16_t>(path.size());
  std::string entry(kFileEntryHeaderSize, '\0');
  encodeFileEntryHeader(h, reinterpret_cast<uint8_t*>(entry.data()));
  entry += path + "x";
  Bytes part(compressBound(static_cast<uLong>(entry.size())));
  uLongf length = part.size();
  ASSERT_EQ(compress2(part.data(), &length, reinterpret_cast<const Bytef*>(entry.data()),
                      static_cast<uLong>(entry.size()), 6),
            Z_OK);
  part.resize(length);
  Bytes file = fileHeader(kPackageMagic, part.size() + kPartHeaderSize);
  appendPart(file, kPartFiles, part);
  test::writeFile(dir.file("hand.lpk"), file);
  const int fd = ::open(dir.file("hand.lpk").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  PackageFileReader reader(fd, true);
  reader.acceptPart(kPartFiles);
  ASSERT_EQ(reader.nextPart(), kPartFiles);
  // Relative targets, below a directory of the test's own, should the
  // refusal ever fail.
  const int back = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  InstalledPackage package("demo-routing");
  bool unpacked;
  {
    FilePlan plan;
    testing::internal::CaptureStdout();
    unpacked = unpackFiles(package, plan, reader, true);
    const std::string said = testing::internal::GetCapturedStdout();
    EXPECT_NE(said.find("broken package"), std::string::npos) << said;
    EXPECT_TRUE(plan.entries().empty());
  }
  ASSERT_EQ(::fchdir(back), 0);
  ::close(back);
  ::close(fd);
  EXPECT_FALSE(unpacked);
  EXPECT_TRUE(package.files.empty());
}

}  // namespace
}  // namespace qv
