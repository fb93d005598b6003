/*
 * Builds package and bundle files in memory as a file header followed by a run of parts.
 * writePackageParts lays out and signs one package without the file header, so that its result can
 * either be wrapped by writePackageFile or be joined with others by writeBundleFile. The parts are
 * assembled first because the file header states their total length. Output buffers are meaningful
 * only when the function returns true.
 */
#include "package_writer.h"

#include "base/byte_order.h"
#include "pkg/package_header_parser.h"
#include "pkgfile/package_file_reader.h"
#include "pkgfile/sha1.h"
#include "pkgfile/signature_check.h"
#include "tree_archive.h"

namespace qv {

// Appends the 16-bit type, the 32-bit length and then the content, so 3 bytes of content add 9 to
// out. The length is narrowed to 32 bits, so callers with large content check it with partFits
// first.
void appendPart(Bytes& out, uint16_t type, const uint8_t* content, size_t length) {
  uint8_t header[kPartHeaderSize];
  storeLe16(header, type);
  storeLe32(header + 2, static_cast<uint32_t>(length));
  out.insert(out.end(), header, header + sizeof header);
  out.insert(out.end(), content, content + length);
}

namespace {

// Copies at most kMaxNameLength bytes and leaves the rest of the field alone, so the caller must
// pass a zeroed field. A longer name is cut without an error.
void putName(uint8_t* field, const std::string& name) {
  for (size_t i = 0; i < kMaxNameLength && i < name.size(); ++i)
    field[i] = static_cast<uint8_t>(name[i]);
}

// Keeps lengths within the 32-bit fields that appendPart and fileHeader write, where a larger
// value would wrap silently.
bool partFits(size_t length, std::string& error) {
  if (length > UINT32_MAX - 64) {
    error = "package content larger than a package file can hold (4 GiB)";
    return false;
  }
  return true;
}

// Empty lists and texts get no part at all. The kept-image part has no content, as its presence
// alone carries the setting.
void appendHeaderParts(const Package& p, uint16_t headerType, bool keepImage, Bytes& out) {
  appendPart(out, headerType, encodeHeaderRecord(p));
  if (!p.architecture.empty())
    appendPart(out, kPartArchitecture, reinterpret_cast<const uint8_t*>(p.architecture.data()),
               p.architecture.size());
  if (!p.description.empty())
    appendPart(out, kPartDescription, reinterpret_cast<const uint8_t*>(p.description.data()),
               p.description.size());
  if (!p.deps.empty()) appendPart(out, kPartDependencies, encodeRefList(p.deps));
  if (!p.provides.empty()) appendPart(out, kPartProvides, encodeRefList(p.provides));
  if (!p.conflicts.empty()) appendPart(out, kPartConflicts, encodeRefList(p.conflicts));
  if (keepImage) appendPart(out, kPartKeptImage, nullptr, 0);
}

}  // namespace

Bytes encodeHeaderRecord(const Package& p) {
  // The four extra bytes hold the flags, stored right behind the fixed record.
  Bytes record(kHeaderRecordSize + 4, 0);
  putName(record.data() + kHeaderNameOffset, p.name);
  storeLe32(record.data() + kHeaderVersionOffset, p.version);
  storeLe32(record.data() + kHeaderBuildTimeOffset, p.buildTime);
  storeLe32(record.data() + kHeaderRecordSize, p.flags);
  return record;
}

Bytes encodeRefList(const std::vector<PackageRef>& refs) {
  // The list is a 16-bit count followed by fixed-size entries, zeroed so that short names are
  // padded. Callers must limit refs to 65535, or the count would wrap: 65536 would be stored as 0.
  Bytes list(2 + kRefEntrySize * refs.size(), 0);
  storeLe16(list.data(), static_cast<uint16_t>(refs.size()));
  uint8_t* entry = list.data() + 2;
  for (const PackageRef& r : refs) {
    putName(entry + kRefNameOffset, r.name);
    storeLe32(entry + kRefMinOffset, r.minVersion);
    storeLe32(entry + kRefMaxOffset, r.maxVersion);
    storeLe32(entry + kRefWeightOffset, static_cast<uint32_t>(r.weight));
    entry += kRefEntrySize;
  }
  return list;
}

Bytes fileHeader(uint32_t magic, size_t partsLength) {
  Bytes header(kFileHeaderSize);
  storeLe32(header.data(), magic);
  storeLe32(header.data() + 4, static_cast<uint32_t>(partsLength));
  return header;
}

bool writePackageParts(const Package& package, bool keepImage, const Bytes* filesPart,
                       const PrivateKey& key, Bytes& out, std::string& error) {
  // Checked before out is cleared, so this failure leaves the caller's buffer as it was.
  for (const auto* list : {&package.deps, &package.provides, &package.conflicts}) {
    if (list->size() > 0xffff) {
      error = "more than 65535 references in one list";
      return false;
    }
  }
  out.clear();
  appendHeaderParts(package, kPartHeader, keepImage, out);
  if (filesPart) {
    // This has to come before appendPart, which would otherwise write a shortened length for
    // oversized content.
    if (!partFits(filesPart->size(), error)) return false;
    appendPart(out, kPartFiles, *filesPart);
  }
  // The signature covers everything from the header part up to and
  // including the signature part's own 6-byte header.
  uint8_t signatureHeader[kPartHeaderSize];
  // This header is built by hand because the digest must include it before the signature exists.
  // appendPart later writes the same type and length, and the two must stay equal or the signature
  // would not match the file.
  storeLe16(signatureHeader, kPartSignature);
  storeLe32(signatureHeader + 2, kSignatureSize);
  Sha1 sha;
  sha.update(out.data(), out.size());
  sha.update(signatureHeader, sizeof signatureHeader);
  Sha1::Digest digest = sha.finish();
  uint8_t signature[kSignatureSize];
  if (!signDigest(key, digest.data(), signature)) {
    error = "signing failed";
    return false;
  }
  appendPart(out, kPartSignature, signature, sizeof signature);
  // The parts may fit one by one and still be too large together, so the total is checked as well.
  return partFits(out.size(), error);
}

bool writePackageFile(const Package& package, bool keepImage, uint32_t magic, const std::string& root,
                      const PrivateKey& key, Bytes& out, std::vector<ArchivedEntry>& entries,
                      std::vector<std::string>* specialFiles, std::string& error) {
  Bytes filesPart;
  if (!archiveTree(root, filesPart, entries, error, specialFiles)) return false;
  Bytes parts;
  if (!writePackageParts(package, keepImage, &filesPart, key, parts, error)) return false;
  out = fileHeader(magic, parts.size());
  out.insert(out.end(), parts.begin(), parts.end());
  return true;
}

// For callers that need only the number of entries and no list of special files.
bool writePackageFile(const Package& package, bool keepImage, uint32_t magic, const std::string& root,
                      const PrivateKey& key, Bytes& out, size_t& entries, std::string& error) {
  std::vector<ArchivedEntry> archived;
  if (!writePackageFile(package, keepImage, magic, root, key, out, archived, nullptr, error)) return false;
  entries = archived.size();
  return true;
}

bool writeBundleFile(const Package& bundle, bool keepImage, const std::vector<PackageRef>& optional,
                     const std::vector<Bytes>& memberParts, Bytes& out, std::string& error) {
  if (optional.size() > 0xffff) {
    error = "more than 65535 optional members";
    return false;
  }
  Bytes parts;
  appendHeaderParts(bundle, kPartBundleHeader, keepImage, parts);
  if (!optional.empty()) appendPart(parts, kPartOptionalMembers, encodeRefList(optional));
  // Members go in byte for byte, since each already runs from its header part to its own
  // signature, and changing a byte would break that signature. The bundle's own header parts get
  // no signature here.
  for (const Bytes& member : memberParts) parts.insert(parts.end(), member.begin(), member.end());
  if (!partFits(parts.size(), error)) return false;
  out = fileHeader(kPackageMagic, parts.size());
  out.insert(out.end(), parts.begin(), parts.end());
  return true;
}

}  // namespace qv
