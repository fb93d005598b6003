// Kernel module files are outside input to make-media (they come from a
// kernel package): reading their ".modinfo" section must survive any bytes.
// The first byte chooses whether the rest is taken as the whole file, or as
// the content of the ".modinfo" section of a small well-formed ELF file made
// here, so that the reading of the items sees many forms; such a file must
// always be read, and what it yields must be well formed.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "module_info.h"

namespace {

// An ELF64 little-endian file with the sections null, ".shstrtab" and
// ".modinfo", the section table right behind the file header.
std::vector<uint8_t> elfWithModinfo(const uint8_t* content, size_t size) {
  static const char kNames[] = "\0.shstrtab\0.modinfo";  // with its own terminator
  constexpr size_t kHeader = 64, kEntry = 64, kSections = 3;
  const size_t namesAt = kHeader + kEntry * kSections;
  const size_t contentAt = namesAt + sizeof kNames;
  std::vector<uint8_t> elf(contentAt + size, 0);
  const uint8_t ident[] = {0x7f, 'E', 'L', 'F', 2, 1, 1};
  std::memcpy(elf.data(), ident, sizeof ident);
  qv::storeLe64(elf.data() + 0x28, kHeader);  // e_shoff
  qv::storeLe16(elf.data() + 0x3a, kEntry);   // e_shentsize
  qv::storeLe16(elf.data() + 0x3c, kSections);
  qv::storeLe16(elf.data() + 0x3e, 1);  // e_shstrndx
  uint8_t* names = elf.data() + kHeader + kEntry;
  qv::storeLe32(names, 1);
  qv::storeLe64(names + 0x18, namesAt);
  qv::storeLe64(names + 0x20, sizeof kNames);
  uint8_t* modinfo = names + kEntry;
  qv::storeLe32(modinfo, 11);
  qv::storeLe64(modinfo + 0x18, contentAt);
  qv::storeLe64(modinfo + 0x20, size);
  std::memcpy(elf.data() + namesAt, kNames, sizeof kNames);
  if (size) std::memcpy(elf.data() + contentAt, content, size);
  return elf;
}

bool wellFormedWord(const std::string& word, const char* forbidden) {
  return !word.empty() && word.find('\0') == std::string::npos &&
         word.find_first_of(forbidden) == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool wrapped = (data[0] & 1) == 0;
  const std::vector<uint8_t> file =
      wrapped ? elfWithModinfo(data + 1, size - 1) : std::vector<uint8_t>(data + 1, data + size);
  qv::media::ModuleInfo info;
  const bool read = qv::media::parseModuleInfo(file, info);
  if (wrapped && !read) __builtin_trap();
  if (!read) return 0;
  if (info.name.find('\0') != std::string::npos) __builtin_trap();
  for (const std::string& d : info.depends)
    if (!wellFormedWord(d, ",")) __builtin_trap();
  for (const std::string& s : info.softPre)
    if (!wellFormedWord(s, " \t\n\v\f\r") || s.back() == ':') __builtin_trap();
  for (const std::string& a : info.aliases)
    if (a.find('\0') != std::string::npos) __builtin_trap();
  const std::string normal = qv::media::normalModuleName(info.name);
  if (normal.size() != info.name.size() || normal.find('-') != std::string::npos) __builtin_trap();
  return 0;
}
