#pragma once
// What a kernel module file says about itself in its ".modinfo" section:
// the modules it needs ("depends=", "softdep="), its name and aliases.
#include <cstdint>
#include <string>
#include <vector>

namespace qv::media {

struct ModuleInfo {
  std::string name;
  std::vector<std::string> depends;
  // "softdep=pre: ...": loaded before the module when present (names or
  // aliases such as "crc32c").
  std::vector<std::string> softPre;
  std::vector<std::string> aliases;
};

// Reads the ".modinfo" section of a 64-bit little-endian ELF image; false
// when the bytes are no such file or have no such section.
bool parseModuleInfo(const std::vector<uint8_t>& elf, ModuleInfo& info);

// Module names treat "-" and "_" alike; this is the form they are compared in.
std::string normalModuleName(std::string name);

}  // namespace qv::media
