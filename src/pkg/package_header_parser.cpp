/*
 * Decodes the fixed-size header record and then walks the reader through the optional parts, one
 * test per part type, moving on after each match. Name fields and reference lists go through the
 * two helpers, which take multi-byte numbers as little-endian. The reader must already stand at a
 * header part, and a false result can leave the package partly filled.
 */
#include "pkg/package_header_parser.h"

#include <cstring>

#include "base/byte_order.h"

namespace qv {

std::string readNameField(const uint8_t* field) {
  // The search is bounded because a name that fills its field has no terminating zero.
  const void* zero = std::memchr(field, 0, kMaxNameLength);
  size_t length =
      zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - field) : kMaxNameLength;
  return std::string(reinterpret_cast<const char*>(field), length);
}

bool readRefList(PackageFileReader& reader, std::vector<PackageRef>& refs) {
  uint8_t countBytes[2];
  if (reader.read(countBytes, sizeof countBytes) != sizeof countBytes) return false;
  unsigned count = loadLe16(countBytes);
  // Old entries go only once the count is read; a short entry later leaves those before it in the
  // list.
  refs.clear();
  for (unsigned i = 0; i < count; ++i) {
    uint8_t entry[kRefEntrySize];
    if (reader.read(entry, sizeof entry) != sizeof entry) return false;
    PackageRef ref;
    ref.name = readNameField(entry + kRefNameOffset);
    ref.minVersion = loadLe32(entry + kRefMinOffset);
    ref.maxVersion = loadLe32(entry + kRefMaxOffset);
    // The weight is signed: stored 0xFFFFFFFF becomes -1.
    ref.weight = static_cast<int32_t>(loadLe32(entry + kRefWeightOffset));
    refs.push_back(std::move(ref));
  }
  return true;
}

void acceptHeaderParts(PackageFileReader& reader) {
  reader.acceptParts({kPartHeader, kPartBundleHeader, kPartText24, kPartArchitecture,
                      kPartDescription, kPartText23, kPartDependencies, kPartProvides,
                      kPartConflicts, kPartKeptImage});
}

bool parsePackageHeader(PackageFileReader& reader, Package& package) {
  int type = reader.partType();
  if (type != kPartHeader && type != kPartBundleHeader) return false;
  package.isBundle = type == kPartBundleHeader;

  uint8_t record[kHeaderRecordSize];
  if (reader.read(record, sizeof record) != sizeof record) return false;
  package.name = readNameField(record + kHeaderNameOffset);
  package.version = loadLe32(record + kHeaderVersionOffset);
  package.buildTime = loadLe32(record + kHeaderBuildTimeOffset);
  package.flags = 0;
  // The flags are optional: a 32-byte header part leaves them 0, a 36-byte one supplies them.
  if (reader.remaining() >= 4) {
    uint8_t flags[4];
    if (reader.read(flags, sizeof flags) != sizeof flags) return false;
    package.flags = loadLe32(flags);
  }
  package.architecture = "i386";

  std::string unusedText;
  // Each type is tested once, in this order. If a description precedes the architecture, the
  // description is read, the architecture stays "i386", and parsing succeeds with the reader at
  // the architecture part.
  reader.nextPart();
  if (reader.partType() == kPartText24) {
    if (!reader.readRest(unusedText)) return false;
    reader.nextPart();
  }
  if (reader.partType() == kPartArchitecture) {
    if (!reader.readRest(package.architecture)) return false;
    reader.nextPart();
  }
  if (reader.partType() == kPartDescription) {
    if (!reader.readRest(package.description)) return false;
    reader.nextPart();
  }
  if (reader.partType() == kPartText23) {
    if (!reader.readRest(unusedText)) return false;
    reader.nextPart();
  }
  if (reader.partType() == kPartDependencies) {
    if (!readRefList(reader, package.deps)) return false;
    reader.nextPart();
  }
  if (reader.partType() == kPartProvides) {
    if (!readRefList(reader, package.provides)) return false;
    reader.nextPart();
  }
  if (reader.partType() == kPartConflicts) {
    if (!readRefList(reader, package.conflicts)) return false;
    reader.nextPart();
  }
  // Only marked, not read: installContents expects to find the reader here and consumes the image
  // bytes itself.
  if (reader.partType() == kPartKeptImage) package.imageMark = true;
  return true;
}

}  // namespace qv
