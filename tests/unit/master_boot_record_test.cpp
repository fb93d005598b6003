/*
 * Writes partition sectors into sparse image files and checks them twice: as raw bytes of sector 0
 * and through the dump of sfdisk, which reads the table independently. The layout cases are a
 * table of disk sizes with the expected entries in both forms. Further tests cover a disk that
 * already carries a boot program, the texts at the end of the built-in program, and the messages
 * and return value when reading or writing fails.
 */
#include "disk/master_boot_record.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "disk/mbr_boot_code.h"
#include "disk_image.h"
#include "test_support.h"

namespace qv {
namespace {

using test::ImageDirectory;
using test::readAt;
using test::runCommand;

constexpr uint64_t kMiB = 1 << 20;

// Putting IMG in place of the path makes the dump independent of the temporary directory, so it
// can be compared with fixed text. The search restarts at 0 each time and ends once no path is
// left.
std::string sfdiskDump(const std::string& image) {
  std::string out;
  // (sfdisk warns on standard error about drives beyond 2 TiB.)
  EXPECT_EQ(runCommand("sfdisk --dump '" + image + "' 2>/dev/null", &out), 0) << out;
  // The device lines name the image.
  size_t at = 0;
  while ((at = out.find(image, 0)) != std::string::npos) out.replace(at, image.size(), "IMG");
  return out;
}

std::string hexOf(const std::vector<uint8_t>& bytes) { return test::hex(bytes.data(), bytes.size()); }

// The disk id is zero because a new sparse image reads as zeros and no id is expected to be made
// up for it.
const char kTwoPartitionsHeader[] =
    "label: dos\nlabel-id: 0x00000000\ndevice: IMG\nunit: sectors\nsector-size: 512\n\n";

struct LayoutCase {
  const char* name;
  uint64_t bytes;
  const char* table;  // partition table entries 1 and 2 in hex
  const char* dump;   // sfdisk's partition lines
};

// Start and size of the last partition add up to the disk's whole sectors. For 8 GiB that is 65537
// + 16711679 = 16777216, and for 128 MiB it is 65537 + 196607 = 262144, the smallest size here
// with two partitions. One byte less leaves 262143 whole sectors, the cut one not counting, and a
// single partition of 262142 after sector 0. For 3 TiB the sum stops at 4294967295, the largest
// 32-bit number.
const LayoutCase kCases[] = {
    {"8 GiB", 8192 * kMiB,
     "80000200" "83f1fefe" "01000000" "00000100"
     "00f1fefe" "83f1fefe" "01000100" "fffffe00",
     "IMG1 : start=           1, size=       65536, type=83, bootable\n"
     "IMG2 : start=       65537, size=    16711679, type=83\n"},
    {"exactly 128 MiB", 128 * kMiB,
     "80000200" "83f1fefe" "01000000" "00000100"
     "00f1fefe" "83f1fefe" "01000100" "ffff0200",
     "IMG1 : start=           1, size=       65536, type=83, bootable\n"
     "IMG2 : start=       65537, size=      196607, type=83\n"},
    {"128 MiB minus one byte", 128 * kMiB - 1,
     "80000200" "83f1fefe" "01000000" "feff0300"
     "00000000" "00000000" "00000000" "00000000",
     "IMG1 : start=           1, size=      262142, type=83, bootable\n"},
    // Beyond 2 TiB the table cannot reach: the size counts as 2 TiB minus
    // one sector.
    {"3 TiB", 3 * 1024 * 1024 * kMiB,
     "80000200" "83f1fefe" "01000000" "00000100"
     "00f1fefe" "83f1fefe" "01000100" "fefffeff",
     "IMG1 : start=           1, size=       65536, type=83, bootable\n"
     "IMG2 : start=       65537, size=  4294901758, type=83\n"},
};

TEST(MasterBootRecord, LayoutsOnNewImageFiles) {
  for (const LayoutCase& c : kCases) {
    SCOPED_TRACE(c.name);
    ImageDirectory dir;
    const std::string image = dir.file("disk.img");
    test::createSparseFile(image, c.bytes);
    int fd = ::open(image.c_str(), O_RDWR);
    ASSERT_TRUE(writeMasterBootRecord(fd, c.bytes));
    ::close(fd);

    std::vector<uint8_t> sector = readAt(image, 0, 512);
    std::span<const uint8_t> code = mbrBootCode();
    EXPECT_TRUE(std::equal(code.begin(), code.end(), sector.begin()));
    // The gap between the program's end and the table must be zero; it includes the disk id at
    // byte 440.
    EXPECT_TRUE(std::all_of(sector.begin() + static_cast<long>(code.size()), sector.begin() + 446,
                            [](uint8_t b) { return b == 0; }));
    // Two entries of 16 bytes each are compared here; the next check wants the other two, 32 bytes
    // or 64 hex digits, to be all zero.
    EXPECT_EQ(hexOf(std::vector<uint8_t>(sector.begin() + 446, sector.begin() + 478)), c.table);
    EXPECT_EQ(hexOf(std::vector<uint8_t>(sector.begin() + 478, sector.begin() + 510)), std::string(64, '0'));
    EXPECT_EQ(sector[510], 0x55);
    EXPECT_EQ(sector[511], 0xAA);
    EXPECT_EQ(sfdiskDump(image), std::string(kTwoPartitionsHeader) + c.dump);
  }
}

TEST(MasterBootRecord, ExistingBootProgramStaysAndAllEntriesAreReplaced) {
  ImageDirectory dir;
  const std::string image = dir.file("disk.img");
  test::createSparseFile(image, 1024 * kMiB);
  // Another system's sector 0: its own program, disk id and four partitions.
  ASSERT_EQ(runCommand("printf 'label: dos\\nlabel-id: 0x12345678\\n,64M,c,*\\n,64M,83\\n,64M,82\\n,,5\\n' | "
                       "sfdisk -q '" + image + "' && "
                       "head -c 440 /dev/urandom | dd of='" + image + "' conv=notrunc status=none"),
            0);
  // These 446 bytes are the random program and the disk id behind it. Only 440 random bytes went
  // in, so the id set by sfdisk survived, and conv=notrunc kept dd from cutting the image short.
  std::vector<uint8_t> before = readAt(image, 0, 446);
  int fd = ::open(image.c_str(), O_RDWR);
  ASSERT_TRUE(writeMasterBootRecord(fd, 1024 * kMiB));
  ::close(fd);
  EXPECT_EQ(readAt(image, 0, 446), before);
  // The old id stays while the four old partitions give way to two. The sum is 65537 + 2031615 =
  // 2097152 sectors, which is 1 GiB.
  EXPECT_EQ(sfdiskDump(image),
            "label: dos\nlabel-id: 0x12345678\ndevice: IMG\nunit: sectors\nsector-size: 512\n\n"
            "IMG1 : start=           1, size=       65536, type=83, bootable\n"
            "IMG2 : start=       65537, size=     2031615, type=83\n");
}

TEST(MasterBootRecord, BootProgramFitsWithItsTexts) {
  std::span<const uint8_t> code = mbrBootCode();
  ASSERT_LE(code.size(), kPartitionTableOffset);
  const std::string bytes(code.begin(), code.end());
  const std::string texts = std::string("Error loading operating system") + '\0' + "Missing operating system" +
                            std::string(5, '\0');
  // This has to hold before the subtraction below, which is unsigned and would wrap around for a
  // shorter program.
  ASSERT_GT(bytes.size(), texts.size());
  EXPECT_EQ(bytes.substr(bytes.size() - texts.size()), texts);
}

// Runs f with standard error going to a string.
std::string standardErrorOf(const std::function<void()>& f) {
  ImageDirectory dir;
  // Text still buffered from before belongs to the real standard error, so it is flushed before
  // descriptor 2 changes.
  std::fflush(stderr);
  // The duplicate keeps the real standard error open while descriptor 2 points at the file.
  // Redirecting the descriptor itself catches every way of writing to it, not only stdio.
  int saved = ::dup(2);
  int e = ::open(dir.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(e, 2);
  ::close(e);
  f();
  // What f printed must reach the file before descriptor 2 is switched back, or it would come out
  // on the real standard error.
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  std::vector<uint8_t> bytes = test::readFile(dir.file("err"));
  return std::string(bytes.begin(), bytes.end());
}

TEST(MasterBootRecord, ReadAndWriteFailures) {
  ImageDirectory dir;
  const std::string shortImage = dir.file("short.img");
  // With 100 bytes there is no full sector to read. The short read has to be reported as an
  // input/output error, and the file must keep its length and its zeros.
  test::createSparseFile(shortImage, 100);
  int fd = ::open(shortImage.c_str(), O_RDWR);
  // Starting from true lets the check below show that the call really returned false.
  bool written = true;
  EXPECT_EQ(standardErrorOf([&] { written = writeMasterBootRecord(fd, 100); }),
            "could not read MBR: Input/output error\n");
  EXPECT_FALSE(written);
  ::close(fd);
  EXPECT_EQ(test::readFile(shortImage), std::vector<uint8_t>(100, 0));

  const std::string image = dir.file("disk.img");
  test::createSparseFile(image, 64 * kMiB);
  // Opened read-only, the image can still be read, so the failure comes from the write step and
  // carries its message.
  fd = ::open(image.c_str(), O_RDONLY);
  EXPECT_EQ(standardErrorOf([&] { written = writeMasterBootRecord(fd, 64 * kMiB); }),
            "could not write MBR: Bad file descriptor\n");
  EXPECT_FALSE(written);
  ::close(fd);
}

}  // namespace
}  // namespace qv
