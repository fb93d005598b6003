/*
 * Drives the decompressing stream through a real package file: test data is compressed, wrapped as
 * a files part followed by a signature part, written to a temporary directory and read back
 * through a package reader. The stream pulls its input from that reader, so both share one
 * position in the file and the reader can move to the next part only after the stream is done. The
 * tests cover reads of changing size, giving back one byte, skipping, and input that ends early or
 * fails its check.
 */
#include "pkgfile/inflate_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "base/byte_order.h"
#include "base/unique_fd.h"
#include "engine_fixtures.h"
#include "package_writer.h"

namespace qv {
namespace {

using test::TempDir;

std::vector<uint8_t> sample(size_t n) {
  std::vector<uint8_t> data(n);
  uint32_t x = 99;
  // The same n gives the same bytes on each run, all between 'A' and 'W'. The first step gives x =
  // 1873839200, x >> 20 is 1787, 1787 % 23 is 16, so the first byte is 'Q'.
  for (uint8_t& b : data) {
    x = x * 1103515245 + 12345;
    b = static_cast<uint8_t>((x >> 20) % 23 + 'A');
  }
  return data;
}

// A reader standing at a files part holding compressed, followed by a
// signature part.
class FilesPart {
 public:
  explicit FilesPart(const std::vector<uint8_t>& compressed) {
    Bytes file = test::packageWithFilesPart("p", compressed);
    Bytes body;
    appendPart(body, kPartSignature, Bytes(68, 1));
    file.insert(file.end(), body.begin(), body.end());
    // The signature part was appended after the length was first written, so the field at offset 4
    // is set again. It counts the bytes behind the first eight.
    storeLe32(file.data() + 4, static_cast<uint32_t>(file.size() - 8));
    test::writeFile(dir_.file("p.lpk"), file);
    fd_.reset(::open(dir_.file("p.lpk").c_str(), O_RDONLY));
    reader_ = std::make_unique<PackageFileReader>(fd_.get(), true);
    reader_->acceptParts({kPartFiles, kPartSignature});
    EXPECT_EQ(reader_->nextPart(), kPartFiles);
  }
  PackageFileReader& reader() { return *reader_; }

 private:
  TempDir dir_;
  // The reader works on this descriptor without owning it. Members are destroyed in reverse order,
  // so the reader goes first, then the descriptor, then the directory.
  UniqueFd fd_;
  std::unique_ptr<PackageFileReader> reader_;
};

TEST(InflateStream, ReadsWhatPythonCompressedInAnyPieces) {
  std::vector<uint8_t> raw = sample(100000);
  FilesPart part(test::pythonZlib(raw, 9));
  std::vector<uint8_t> got;
  {
    InflateStream stream(part.reader());
    uint8_t buffer[7000];
    // The sizes run 1, 4, 13, 40, 121, 364, 1093, 3280, 2844 and so on. They stay between 1 and
    // 6997, so a request is never empty and never exceeds the buffer.
    for (size_t want = 1;; want = want * 3 % 6997 + 1) {
      ssize_t n = stream.read(buffer, want);
      ASSERT_GE(n, 0);
      if (n == 0) break;
      got.insert(got.end(), buffer, buffer + n);
    }
    EXPECT_TRUE(stream.finished());
    EXPECT_FALSE(stream.failed());
  }
  EXPECT_TRUE(got == raw);
  EXPECT_EQ(part.reader().nextPart(), kPartSignature);  // the part was read within its bounds
}

TEST(InflateStream, OneByteGivenBackAlsoAcrossItsWindow) {
  std::vector<uint8_t> raw = sample(20000);
  FilesPart part(test::pythonZlib(raw));
  InflateStream stream(part.reader());
  EXPECT_FALSE(stream.putBack());  // nothing taken yet
  std::vector<uint8_t> first(4096);
  ASSERT_TRUE(stream.readExact(first.data(), first.size()));  // exactly one window
  ASSERT_TRUE(stream.putBack());
  EXPECT_EQ(stream.get(), raw[4095]);
  EXPECT_EQ(stream.get(), raw[4096]);  // the next window
  ASSERT_TRUE(stream.putBack());
  EXPECT_EQ(stream.get(), raw[4096]);
  // 4097 bytes are consumed here, so skipping 10000 leads to index 14097.
  ASSERT_TRUE(stream.skip(10000));
  EXPECT_EQ(stream.get(), raw[14097]);
  EXPECT_FALSE(stream.skip(raw.size()));  // past the end
  EXPECT_EQ(stream.get(), -1);
}

TEST(InflateStream, TruncatedAndCorruptStreamsEnd) {
  std::vector<uint8_t> raw = sample(50000);
  std::vector<uint8_t> compressed = test::pythonZlib(raw);
  std::vector<uint8_t> truncated(compressed.begin(),
                                 compressed.begin() + static_cast<long>(compressed.size() / 2));
  std::vector<uint8_t> badCheck = compressed;
  badCheck.back() ^= 1;  // the Adler-32 check value
  // Both fail; what came out before the failure is the start of the data.
  for (const auto& [name, bytes] :
       {std::pair{"truncated", truncated}, std::pair{"bad check value", badCheck}}) {
    FilesPart part(bytes);
    InflateStream stream(part.reader());
    // One byte more than the data, so the loop never asks for zero bytes and the last read has to
    // report the failure.
    std::vector<uint8_t> got(raw.size() + 1);
    size_t n = 0;
    ssize_t r;
    while ((r = stream.read(got.data() + n, got.size() - n)) > 0) n += static_cast<size_t>(r);
    EXPECT_EQ(r, -1) << name;
    EXPECT_TRUE(stream.failed()) << name;
    EXPECT_FALSE(stream.finished()) << name;
    // Holds for the bad check value too, although all the data before it is intact: the full
    // length is never handed out.
    EXPECT_LT(n, raw.size()) << name;
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + static_cast<long>(n), raw.begin())) << name;
  }
}

}  // namespace
}  // namespace qv
