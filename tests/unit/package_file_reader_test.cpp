/*
 * Builds package files in memory and checks what PackageFileReader delivers from them: the
 * sequence of parts, the digest up to the signature and the copy of the bytes taken. Feed offers
 * the same bytes as a regular file or as a pipe, because the reader may reposition in the one but
 * must read through the other, and the results have to agree. The order of calls is accept, then
 * nextPart, then reading or parsePackageHeader, which itself moves on to the first part it does
 * not take. finishDigest is called while the signature part is current. Expected digests are
 * computed separately over a slice of the built file.
 */
#include "pkgfile/package_file_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "package_writer.h"
#include "pkg/package_header_parser.h"
#include "test_support.h"

namespace qv {
namespace {

using test::TempDir;

Bytes text(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

// The encoded record is cut or padded to the wanted size. Size 32 loses the flags at its end, and
// 40 adds four filler bytes of 0xEE that a parser has to pass over.
Bytes header(const char* name, PackageVersion version, uint32_t buildTime, size_t size = 36,
             uint32_t flags = 0) {
  Package p(name);
  p.version = version;
  p.buildTime = buildTime;
  p.flags = flags;
  Bytes record = encodeHeaderRecord(p);
  record.resize(size, 0xEE);
  return record;
}

struct Part {
  uint16_t type;
  Bytes content;
};

// The body is built first because the file header is made from its size. That header takes 8 bytes
// and each part header 6, which the offsets in the tests rely on.
Bytes packageFile(const std::vector<Part>& parts, uint32_t magic = kPackageMagic) {
  Bytes body;
  for (const Part& p : parts) appendPart(body, p.type, p.content);
  Bytes file = fileHeader(magic, body.size());
  file.insert(file.end(), body.begin(), body.end());
  return file;
}

// The tests subtract this length of 68 from the end of a file or member to find where the signed
// bytes stop. That works as long as the signature is the last part.
Bytes fakeSignature() {
  return Bytes(68, 0x5A);
}

// A source that is a file or a pipe fed by a thread, for the same bytes.
class Feed {
 public:
  // The pipe needs its own writing thread: a pipe holds a limited amount, so writing 300000 bytes
  // here before anyone reads would block for ever.
  Feed(const Bytes& bytes, bool pipe) {
    if (pipe) {
      int fds[2];
      EXPECT_EQ(::pipe(fds), 0);
      fd_ = fds[0];
      // The bytes are captured by value, as the thread can still be writing after the constructor
      // has returned.
      writer_ = std::thread([bytes, w = fds[1]] {
        size_t done = 0;
        // The first piece is 1 byte, the next 1 + 7919 % 5003 = 2917, and none exceeds 5003. A
        // short write is fine, since the count written decides where the next piece starts.
        while (done < bytes.size()) {
          // Uneven pieces, to cross every buffer boundary.
          size_t piece = std::min<size_t>(bytes.size() - done, 1 + (done * 7919) % 5003);
          ssize_t put = ::write(w, bytes.data() + done, piece);
          if (put <= 0) break;
          done += static_cast<size_t>(put);
        }
        ::close(w);
      });
    } else {
      test::writeFile(dir_.file("pkg"), bytes);
      fd_ = ::open(dir_.file("pkg").c_str(), O_RDONLY);
    }
  }
  // The read end is closed before the join. A writer blocked on a full pipe would otherwise never
  // return, and the join would wait for it without end.
  ~Feed() {
    ::close(fd_);
    if (writer_.joinable()) writer_.join();
  }
  int fd() const { return fd_; }

 private:
  TempDir dir_;
  int fd_ = -1;
  std::thread writer_;
};

// Gives the same varied bytes on each run, beginning 0, 187, so that a block lost, repeated or
// moved shows up in a digest or a copy.
Bytes bigContent(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
  return b;
}

// What one pass over a file yields. With several signatures the digest kept is that of the last
// one.
struct Seen {
  std::vector<int> types;
  std::vector<uint64_t> starts;
  std::string digestAtSignature;
  Bytes copy;
};

Seen readAll(const Bytes& file, bool pipe, bool hashing, bool copy) {
  Feed feed(file, pipe);
  TempDir dir;
  int copyFd = copy ? ::open(dir.file("copy").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600) : -1;
  Seen seen;
  {
    // The reader lives in an inner scope so that it is gone before its copy descriptor is closed
    // and the copy is read back.
    PackageFileReader reader(feed.fd(), hashing, copyFd);
    // Type 7 is left out on purpose: the main test puts such a part in its file to see it skipped,
    // yet still hashed and copied.
    reader.acceptParts({1, 2, 3, 4, 9, 16});
    int type;
    while ((type = reader.nextPart()) >= 0) {
      seen.types.push_back(type);
      seen.starts.push_back(reader.partStart());
      if (type == 2) {  // read some of one part, the rest is skipped
        uint8_t two[2];
        reader.read(two, 2);
      }
      // The digest is taken here, before the next call of nextPart moves past the signature.
      if (type == kPartSignature) {
        const auto& d = reader.finishDigest();
        seen.digestAtSignature = test::hex(d.data(), d.size());
      }
    }
  }
  if (copy) {
    ::close(copyFd);
    seen.copy = test::readFile(dir.file("copy"));
  }
  return seen;
}

TEST(PackageFileReader, FileAndPipeGiveTheSamePartsAndDigest) {
  Bytes file = packageFile({{1, header("base", 0x06280000 | 'f' << 8, 77)},
                            {2, text("a description")},
                            {7, bigContent(100)},
                            {4, bigContent(300000)},
                            {9, fakeSignature()}});
  // The digest covers the header part through the signature part's 6-byte header.
  Bytes signedRange(file.begin() + 8, file.end() - 68);
  std::string expected = test::sha1sumOf(signedRange);
  for (bool copy : {false, true}) {
    Seen fromFile = readAll(file, false, true, copy);
    Seen fromPipe = readAll(file, true, true, copy);
    EXPECT_EQ(fromFile.types, (std::vector<int>{1, 2, 4, 9}));
    EXPECT_EQ(fromFile.types, fromPipe.types);
    EXPECT_EQ(fromFile.starts, fromPipe.starts);
    // A part's start is the offset of its content, not of its header: 8 bytes of file header and 6
    // of part header make 14.
    EXPECT_EQ(fromFile.starts[0], 14u);
    EXPECT_EQ(fromFile.digestAtSignature, expected);
    EXPECT_EQ(fromPipe.digestAtSignature, expected);
    if (copy) {
      // Everything taken, skipped parts included: the whole file.
      EXPECT_EQ(fromFile.copy, file);
      EXPECT_EQ(fromPipe.copy, file);
    }
  }
  // Without hashing or copying the file is repositioned over parts, the pipe read through.
  EXPECT_EQ(readAll(file, false, false, false).types, readAll(file, true, false, false).types);
}

TEST(PackageFileReader, CopyStopsWhereTheReaderStopped) {
  Bytes file = packageFile(
      {{1, header("base", 1, 2)}, {2, text("desc")}, {4, bigContent(5000)}, {9, fakeSignature()}});
  for (bool pipe : {false, true}) {
    Feed feed(file, pipe);
    TempDir dir;
    int copyFd = ::open(dir.file("copy").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    {
      PackageFileReader reader(feed.fd(), false, copyFd);
      acceptHeaderParts(reader);
      // Adds to the types accepted by the call before and does not replace them, since the header
      // part is still delivered below.
      reader.acceptParts({kPartFiles});
      ASSERT_EQ(reader.nextPart(), 1);
      Package p;
      ASSERT_TRUE(parsePackageHeader(reader, p));
      EXPECT_EQ(reader.partType(), kPartFiles);
    }
    ::close(copyFd);
    // File header, header part, description part and the files part's header.
    size_t upTo = 8 + (6 + 36) + (6 + 4) + 6;
    // The sum is 8 + 42 + 10 + 6 = 66 bytes. The files content that follows must not appear in the
    // copy, even if the reader has already buffered some of it.
    EXPECT_EQ(test::readFile(dir.file("copy")),
              Bytes(file.begin(), file.begin() + static_cast<long>(upTo)));
  }
}

// A 32-byte record has no flags and reads as 0. A 40-byte one must give the same values as 36 and
// still leave the reader at the next part. The name fills 16 characters, so its end cannot depend
// on a terminator within that width.
TEST(PackageFileReader, HeaderRecordSizes) {
  struct {
    size_t size;
    uint32_t flags;
  } cases[] = {{32, 0}, {36, 0x01020304}, {40, 0x01020304}};
  for (const auto& c : cases) {
    Bytes record = header("sixteen-chars-ab", 0x01020364, 0x0A0B0C0D, c.size, 0x01020304);
    Bytes file = packageFile({{1, record}, {4, text("x")}, {9, fakeSignature()}});
    Feed feed(file, false);
    PackageFileReader reader(feed.fd(), true, -1);
    reader.acceptParts({1, 4, 9});
    ASSERT_EQ(reader.nextPart(), 1);
    Package p;
    ASSERT_TRUE(parsePackageHeader(reader, p)) << c.size;
    EXPECT_EQ(p.name, "sixteen-chars-ab");
    EXPECT_EQ(p.version, 0x01020364u);
    EXPECT_EQ(p.buildTime, 0x0A0B0C0Du);
    EXPECT_EQ(p.flags, c.flags) << c.size;
    // The value a package gets when its file has no architecture part.
    EXPECT_EQ(p.architecture, "i386");
    EXPECT_EQ(reader.partType(), 4);
  }
}

TEST(PackageFileReader, HeaderParserSeesOnlyAcceptedPartsInOrder) {
  Bytes deps = encodeRefList({PackageRef{"base", 0x06280066, 0, 0}});
  Bytes file = packageFile({{1, header("app", 1, 2)},
                            {2, text("desc")},
                            {3, deps},
                            {4, text("f")},
                            {9, fakeSignature()}});
  {
    Feed feed(file, false);
    PackageFileReader reader(feed.fd(), true, -1);
    // The parser works with what the reader lets through, so leaving out 2 and 3 keeps the
    // description and deps empty without any error.
    reader.acceptParts({1, 4, 9});
    ASSERT_EQ(reader.nextPart(), 1);
    Package p;
    ASSERT_TRUE(parsePackageHeader(reader, p));
    EXPECT_EQ(reader.partType(), 4);  // 2 and 3 skipped, but hashed
    EXPECT_TRUE(p.description.empty());
    EXPECT_TRUE(p.deps.empty());
    // Moving on from the unread files part has to hash its content too, or the digest below would
    // differ.
    ASSERT_EQ(reader.nextPart(), 9);
    Bytes signedRange(file.begin() + 8, file.end() - 68);
    const auto& d = reader.finishDigest();
    EXPECT_EQ(test::hex(d.data(), d.size()), test::sha1sumOf(signedRange));
  }
  // Out of order: description, then architecture, which the parser leaves as current.
  Bytes odd = packageFile({{1, header("app", 1, 2)}, {2, text("desc")}, {16, text("x86_64")}});
  Feed feed(odd, true);
  PackageFileReader reader(feed.fd(), false, -1);
  acceptHeaderParts(reader);
  ASSERT_EQ(reader.nextPart(), 1);
  Package p;
  ASSERT_TRUE(parsePackageHeader(reader, p));
  EXPECT_EQ(p.description, "desc");
  // An architecture part counts when it comes before the description, as in the next test. Here it
  // comes after, so the default stays and the part is left for the caller.
  EXPECT_EQ(p.architecture, "i386");
  EXPECT_EQ(reader.partType(), 16);
}

// Parts of types 23 and 24 lie among the known ones and must not end or disturb the parse. The
// negative weight checks that the sign survives encoding and parsing.
TEST(PackageFileReader, FullHeaderWithEveryOptionalPart) {
  PackageRef dep{"base", 0x06280066, 0x062d0066, 0};
  PackageRef prov{"web", 0, 0, -7};
  PackageRef conf{"oldweb", 0, 0x01000066, 0};
  Bytes file = packageFile({{1, header("web-ng", 0x07016303, 99, 36, 3)},
                            {24, text("ignored")},
                            {16, text("x86_64")},
                            {2, text("The new web server")},
                            {23, text("also ignored")},
                            {3, encodeRefList({dep})},
                            {19, encodeRefList({prov})},
                            {17, encodeRefList({conf})},
                            {21, Bytes()},
                            {4, text("files")},
                            {9, fakeSignature()}});
  Feed feed(file, false);
  PackageFileReader reader(feed.fd(), true, -1);
  acceptHeaderParts(reader);
  ASSERT_EQ(reader.nextPart(), 1);
  Package p;
  ASSERT_TRUE(parsePackageHeader(reader, p));
  EXPECT_EQ(p.architecture, "x86_64");
  EXPECT_EQ(p.description, "The new web server");
  ASSERT_EQ(p.deps.size(), 1u);
  EXPECT_EQ(p.deps[0].name, "base");
  EXPECT_EQ(p.deps[0].minVersion, dep.minVersion);
  EXPECT_EQ(p.deps[0].maxVersion, dep.maxVersion);
  ASSERT_EQ(p.provides.size(), 1u);
  EXPECT_EQ(p.provides[0].weight, -7);
  ASSERT_EQ(p.conflicts.size(), 1u);
  EXPECT_EQ(p.conflicts[0].maxVersion, conf.maxVersion);
  // The part of type 21 has no content, so its presence alone sets the mark. Parsing stops there,
  // before the files part.
  EXPECT_TRUE(p.imageMark);
  EXPECT_EQ(p.flags, 3u);
  EXPECT_EQ(reader.partType(), 21);  // left at the kept-image part
}

// The digest starts afresh at each member's header part. The bundle's own parts 18 and 20 and the
// preceding member stay out of it, whether or not the caller accepts 18 and 20.
TEST(PackageFileReader, BundleDigestsCoverEachMemberOnly) {
  Bytes bundleParts;
  appendPart(bundleParts, 18, header("bundle", 1, 1));
  appendPart(bundleParts, 20, encodeRefList({PackageRef{"b", 0, 0, 0}}));
  Bytes member1, member2;
  appendPart(member1, 1, header("a", 1, 1));
  appendPart(member1, 4, bigContent(20000));
  appendPart(member1, 9, fakeSignature());
  appendPart(member2, 1, header("b", 1, 1));
  appendPart(member2, 9, fakeSignature());
  Bytes body = bundleParts;
  body.insert(body.end(), member1.begin(), member1.end());
  body.insert(body.end(), member2.begin(), member2.end());
  Bytes file = fileHeader(kPackageMagic, body.size());
  file.insert(file.end(), body.begin(), body.end());

  Seen seen = readAll(file, true, true, false);
  EXPECT_EQ(seen.types, (std::vector<int>{1, 4, 9, 1, 9}));
  Feed feed(file, false);
  PackageFileReader reader(feed.fd(), true, -1);
  reader.acceptParts({1, 9, 18, 20});
  std::vector<std::string> digests;
  while (int type = reader.nextPart()) {
    // The loop condition ends on 0 alone, while the end of the file is reported as -1, which
    // counts as true.
    if (type < 0) break;
    if (type == 9) {
      const auto& d = reader.finishDigest();
      digests.push_back(test::hex(d.data(), d.size()));
    }
  }
  ASSERT_EQ(digests.size(), 2u);
  // The members are sliced before they are joined into the body, so there is no file header to
  // skip. The last 68 bytes go, the signature part's own header stays.
  EXPECT_EQ(digests[0], test::sha1sumOf(Bytes(member1.begin(), member1.end() - 68)));
  EXPECT_EQ(digests[1], test::sha1sumOf(Bytes(member2.begin(), member2.end() - 68)));
}

// A part is reported as soon as its header has been read, so a file cut inside the signature still
// gives 1, 4, 9. Cut inside a part header, it stops at the part before. An empty part is delivered
// like the others.
TEST(PackageFileReader, DamagedFilesFailCleanly) {
  Bytes good = packageFile({{1, header("a", 1, 1)}, {4, text("data")}, {9, fakeSignature()}});
  struct Case {
    const char* what;
    Bytes file;
    std::vector<int> types;
    bool startsFailed;
  };
  Bytes huge = good;
  // The files part's header starts at 8 + 42 = 50, with two bytes of type and four of length.
  // Offsets 52 and 55 are thus the first and last bytes of the length.
  huge[8 + 42 + 2] = 0xff;  // the files part claims far more than the file holds
  huge[8 + 42 + 5] = 0x7f;
  Bytes tail = good;
  tail.insert(tail.end(), {1, 2, 3, 4, 5});
  Bytes zero = packageFile({{1, header("a", 1, 1)}, {2, Bytes()}, {9, fakeSignature()}});
  std::vector<Case> cases = {
      {"eight bytes only", fileHeader(kPackageMagic, 0), {}, false},
      {"seven bytes", Bytes(good.begin(), good.begin() + 7), {}, true},
      {"unknown magic", packageFile({{1, header("a", 1, 1)}}, 0x12345678), {}, true},
      {"second kind", packageFile({{1, header("a", 1, 1)}}, kSecondKindMagic), {1}, false},
      {"truncated in a part", Bytes(good.begin(), good.end() - 10), {1, 4, 9}, false},
      {"truncated in a part header", Bytes(good.begin(), good.begin() + 8 + 42 + 3), {1}, false},
      {"length past the end", huge, {1, 4}, false},
      {"five stray bytes", tail, {1, 4, 9}, false},
      {"zero-length part", zero, {1, 2, 9}, false},
  };
  for (const Case& c : cases) {
    for (bool pipe : {false, true}) {
      for (bool hashing : {false, true}) {
        Feed feed(c.file, pipe);
        PackageFileReader reader(feed.fd(), hashing, -1);
        reader.acceptParts({1, 2, 4, 9});
        // Checked before the first nextPart, so it tells what the constructor found: a short file
        // header or an unknown magic fails at once, while damage further on shows up later.
        EXPECT_EQ(reader.failed(), c.startsFailed) << c.what;
        std::vector<int> types;
        int type;
        while ((type = reader.nextPart()) >= 0) types.push_back(type);
        EXPECT_EQ(types, c.types) << c.what << (pipe ? " (pipe)" : " (file)");
        // The end is final: asking again gives -1 again, and no part remains current.
        EXPECT_EQ(reader.nextPart(), -1);
        EXPECT_EQ(reader.partType(), -1);
      }
    }
  }
}

TEST(PackageFileReader, ReadsWithinAPartAndPutback) {
  Bytes file = packageFile({{2, text("abcdef")}, {3, text("xyz")}});
  for (bool hashing : {false, true}) {
    Feed feed(file, true);
    PackageFileReader reader(feed.fd(), hashing, -1);
    reader.acceptParts({2, 3});
    ASSERT_EQ(reader.nextPart(), 2);
    EXPECT_FALSE(reader.putBack());  // not before the start of the part
    EXPECT_EQ(reader.peek(), 'a');
    EXPECT_EQ(reader.get(), 'a');
    EXPECT_TRUE(reader.putBack());
    // Positions count from the start of the part, and putting a byte back lowers them again.
    EXPECT_EQ(reader.position(), 0u);
    uint8_t buf[16];
    EXPECT_EQ(reader.read(buf, 4), 4u);
    EXPECT_EQ(std::string(buf, buf + 4), "abcd");
    EXPECT_EQ(reader.position(), 4u);
    // Four of the six bytes are gone, so 2 come back from a request for 16. A short count from
    // readSome is no failure, unlike one from read below.
    EXPECT_EQ(reader.readSome(buf, 16), 2u);  // never past the part
    EXPECT_EQ(reader.peek(), -1);
    EXPECT_EQ(reader.nextPart(), 3);
    EXPECT_EQ(reader.read(buf, 5), 3u);  // wanted more than the part has: failed
    EXPECT_TRUE(reader.failed());
    EXPECT_EQ(reader.nextPart(), -1);
  }
}

TEST(PackageFileReader, PutbackIsNeitherHashedNorCopiedTwice) {
  Bytes file = packageFile({{1, header("a", 1, 1)}, {4, bigContent(70000)}, {9, fakeSignature()}});
  TempDir dir;
  Feed feed(file, true);
  int copyFd = ::open(dir.file("copy").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  std::string digest;
  {
    PackageFileReader reader(feed.fd(), true, copyFd);
    reader.acceptParts({1, 4, 9});
    // Two steps lead past the header part to the files part, whose 70000 bytes are then read in
    // pieces of at most 1000.
    reader.nextPart();
    reader.nextPart();
    uint8_t buf[1000];
    // Give a byte back at every refill boundary and in between.
    while (reader.remaining() > 0) {
      reader.readSome(buf, sizeof buf);
      if (reader.remaining() > 0 && reader.putBack()) EXPECT_GE(reader.get(), 0);
    }
    ASSERT_EQ(reader.nextPart(), 9);
    const auto& d = reader.finishDigest();
    digest = test::hex(d.data(), d.size());
  }
  ::close(copyFd);
  EXPECT_EQ(digest, test::sha1sumOf(Bytes(file.begin() + 8, file.end() - 68)));
  // The signature part's header was taken by nextPart but its content never read, so the copy ends
  // 68 bytes before the end of the file.
  EXPECT_EQ(test::readFile(dir.file("copy")), Bytes(file.begin(), file.end() - 68));
}

TEST(PackageFileReader, ReferenceListOverrunningItsPartFails) {
  Bytes list = encodeRefList({PackageRef{"base", 0, 0, 0}});
  // The first byte belongs to the entry count. With 3 in place of 1 the parser must stop at the
  // end of the part and not read the signature part as entries.
  list[0] = 3;  // claims three entries, holds one
  Bytes file = packageFile({{1, header("a", 1, 1)}, {3, list}, {9, fakeSignature()}});
  Feed feed(file, false);
  PackageFileReader reader(feed.fd(), true, -1);
  acceptHeaderParts(reader);
  ASSERT_EQ(reader.nextPart(), 1);
  Package p;
  EXPECT_FALSE(parsePackageHeader(reader, p));
  // The overrun also leaves the reader failed, so a caller cannot carry on to the signature after
  // a bad list.
  EXPECT_EQ(reader.nextPart(), -1);
}

}  // namespace
}  // namespace qv
