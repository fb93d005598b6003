#pragma once
// Writes package and bundle files in the part order readers expect:
// header 1, architecture 16, description 2, dependencies 3, provides 19,
// conflicts 17, kept image 21, files 4, signature 9.
#include <cstdint>
#include <string>
#include <vector>

#include "package_signer.h"
#include "pkg/package.h"

namespace qv {

struct ArchivedEntry;

using Bytes = std::vector<uint8_t>;

void appendPart(Bytes& out, uint16_t type, const uint8_t* content, size_t length);
inline void appendPart(Bytes& out, uint16_t type, const Bytes& content) {
  appendPart(out, type, content.data(), content.size());
}
// The 36-byte header record: name, version, build time, eight zero bytes, flags.
Bytes encodeHeaderRecord(const Package& package);
Bytes encodeRefList(const std::vector<PackageRef>& refs);
// The 8-byte file header in front of parts.
Bytes fileHeader(uint32_t magic, size_t partsLength);

// The parts of one signed package, from its header part to its signature
// part. filesPart is the compressed files part content (none when null).
bool writePackageParts(const Package& package, bool keepImage, const Bytes* filesPart,
                       const PrivateKey& key, Bytes& out, std::string& error);

// A whole package file of the tree at root: its files part archived from
// the tree, the parts signed with key, the file header with magic in front.
// entries: how many entries the files part holds.
bool writePackageFile(const Package& package, bool keepImage, uint32_t magic, const std::string& root,
                      const PrivateKey& key, Bytes& out, size_t& entries, std::string& error);
// The same, with the archived entries; with specialFiles, files that are
// neither regular files, directories nor symbolic links are left out and
// listed there instead of failing the build.
bool writePackageFile(const Package& package, bool keepImage, uint32_t magic, const std::string& root,
                      const PrivateKey& key, Bytes& out, std::vector<ArchivedEntry>& entries,
                      std::vector<std::string>* specialFiles, std::string& error);

// A whole bundle file: its header parts, the optional-member list, then each
// member's parts exactly as they stand in its own package file.
bool writeBundleFile(const Package& bundle, bool keepImage, const std::vector<PackageRef>& optional,
                     const std::vector<Bytes>& memberParts, Bytes& out, std::string& error);

}  // namespace qv
