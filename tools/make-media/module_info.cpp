/*
 * Finds the ".modinfo" section of an ELF image in memory and sorts its texts into a ModuleInfo.
 * parseModuleInfo goes from the file header to the section table, from there to the section
 * holding the names, and then compares each section's name. Offsets and sizes come from the file
 * itself, so each is checked against the image before the bytes it leads to are read.
 */
#include "module_info.h"

#include <cstring>
#include <sstream>

#include "base/byte_order.h"

namespace qv::media {

namespace {

// ELF64 header fields.
constexpr size_t kElfHeaderSize = 64;
constexpr size_t kSectionTableOffset = 0x28;  // e_shoff, 8 bytes
constexpr size_t kSectionEntrySize = 0x3a;    // e_shentsize, 2 bytes
constexpr size_t kSectionCount = 0x3c;        // e_shnum
constexpr size_t kNamesSection = 0x3e;        // e_shstrndx
// Section header fields.
constexpr size_t kSectionHeaderSize = 64;
constexpr size_t kSectionName = 0x00;    // sh_name, 4 bytes
constexpr size_t kSectionOffset = 0x18;  // sh_offset, 8 bytes
constexpr size_t kSectionSize = 0x20;    // sh_size, 8 bytes

// Subtracts instead of adding, because offset + length could wrap: 2^64 - 8 plus 16 gives 8. The
// first test keeps the subtraction from wrapping.
bool inside(const std::vector<uint8_t>& bytes, uint64_t offset, uint64_t length) {
  return offset <= bytes.size() && length <= bytes.size() - offset;
}

}  // namespace

std::string normalModuleName(std::string name) {
  for (char& c : name)
    if (c == '-') c = '_';
  return name;
}

bool parseModuleInfo(const std::vector<uint8_t>& elf, ModuleInfo& info) {
  static const uint8_t kIdent[] = {0x7f, 'E', 'L', 'F', 2 /* 64-bit */, 1 /* little-endian */};
  if (elf.size() < kElfHeaderSize || std::memcmp(elf.data(), kIdent, sizeof kIdent) != 0) return false;
  const uint8_t* p = elf.data();
  uint64_t table = loadLe64(p + kSectionTableOffset);
  uint16_t entrySize = loadLe16(p + kSectionEntrySize);
  uint16_t count = loadLe16(p + kSectionCount);
  uint16_t namesIndex = loadLe16(p + kNamesSection);
  // Entries may be longer than 64 bytes, since entrySize is the stride, but not shorter. A count
  // of 0 fails through namesIndex >= count. The product is taken in 64 bits because 65535 * 65535
  // does not fit an int.
  if (entrySize < kSectionHeaderSize || namesIndex >= count || !inside(elf, table, uint64_t{entrySize} * count))
    return false;
  auto section = [&](uint16_t i) { return p + table + uint64_t{entrySize} * i; };
  uint64_t namesOffset = loadLe64(section(namesIndex) + kSectionOffset);
  uint64_t namesSize = loadLe64(section(namesIndex) + kSectionSize);
  if (!inside(elf, namesOffset, namesSize)) return false;
  static const char kWanted[] = ".modinfo";
  for (uint16_t i = 0; i < count; ++i) {
    uint32_t nameAt = loadLe32(section(i) + kSectionName);
    // sizeof kWanted is 9 with the terminating zero, so a longer name such as ".modinfo2" does not
    // match.
    if (nameAt >= namesSize || namesSize - nameAt < sizeof kWanted ||
        std::memcmp(p + namesOffset + nameAt, kWanted, sizeof kWanted) != 0)
      continue;
    uint64_t offset = loadLe64(section(i) + kSectionOffset);
    uint64_t size = loadLe64(section(i) + kSectionSize);
    if (!inside(elf, offset, size)) return false;
    // Every false return comes before this line, so a failed parse leaves info as it was.
    info = {};
    // Zero-separated "key=value" texts.
    const char* text = reinterpret_cast<const char*>(p + offset);
    for (uint64_t at = 0; at < size;) {
      // Bounded by the rest of the section, so a last text without a zero ends with it. Extra
      // zeros between texts give empty items, which match no key.
      size_t length = strnlen(text + at, size - at);
      std::string item(text + at, length);
      at += length + 1;
      if (item.rfind("name=", 0) == 0) info.name = item.substr(5);
      if (item.rfind("alias=", 0) == 0) info.aliases.push_back(item.substr(6));
      // From "softdep=pre: crc32c post: foo" only crc32c is kept: "pre:" switches collecting on
      // and any other word ending in a colon switches it off.
      if (item.rfind("softdep=", 0) == 0) {
        std::istringstream words(item.substr(8));
        std::string word;
        bool pre = false;
        while (words >> word) {
          if (word.back() == ':')
            pre = word == "pre:";
          else if (pre)
            info.softPre.push_back(word);
        }
      }
      if (item.rfind("depends=", 0) == 0) {
        std::string list = item.substr(8);
        for (size_t start = 0; start < list.size();) {
          size_t comma = list.find(',', start);
          if (comma == std::string::npos) comma = list.size();
          // Skips empty entries, so "a,,b" gives a and b.
          if (comma > start) info.depends.push_back(list.substr(start, comma - start));
          start = comma + 1;
        }
      }
    }
    return true;
  }
  return false;
}

}  // namespace qv::media
