#pragma once
// The package files a CD or a staging area is to carry, checked before
// anything is fetched or written, as the installer will see them there:
// each file a package (or bundle) whose every package verifies with the key
// the installer checks against, its name one the installer takes (ending in
// ".lpk", compared case-sensitively) and one the medium's file system shows
// as given, no name twice.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace qv::media {

struct MediumPackage {
  std::string source;  // absolute path of the file
  std::string name;    // its name on the medium
  uint64_t size = 0;
  std::string contents;  // "quorvant-base-1.0", or a bundle's name and members
};

// What a medium's file system shows of a name exactly as written.
struct MediumNameRules {
  const char* fileSystem;   // for messages: "Rock Ridge", "FAT"
  size_t longestName;       // in bytes
  bool printableAsciiOnly;  // bytes 0x20 to 0x7e
  const char* forbidden;    // further characters it cannot hold
  bool ignoresCase;         // names equal but for ASCII case collide
};

// Rock Ridge (the Linux reader cuts names of 254 bytes or more short).
extern const MediumNameRules kRockRidgeNames;
// The long names of FAT as the installer mounts it (vfat, character set
// ascii: other characters would not read back as written).
extern const MediumNameRules kFatNames;

// One "make-media: COMMAND: FILE: ..." line on standard error for every
// fault; false when there was one. keyNamed: the key came from --public-key.
bool checkMediumPackages(const std::vector<std::string>& files,
                         const std::array<uint8_t, 32>& key, bool keyNamed,
                         const MediumNameRules& rules, std::vector<MediumPackage>& packages);

// The --public-key FILE argument, or the installer's own key when empty.
// False after a message.
bool mediumPublicKey(const std::string& argument,
                     std::array<uint8_t, 32>& key);

// The size of a regular file; false after a message naming what it is
// ("script") and the file.
bool regularFileSize(const std::string& path, const char* what, uint64_t& size);

}  // namespace qv::media
