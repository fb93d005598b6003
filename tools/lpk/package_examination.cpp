/*
 * Inspects a package or bundle in two passes over the same bytes, each from the start. The first
 * pass, listParts, records each part's type and position; the second, inspectStructure, walks the
 * expected order of parts and has inspectOne check each package's signature. Both passes fill one
 * Inspection, where file-wide faults go to fileFault and a package's own fault stays with that
 * package. Files and memory buffers share this path through the ByteSource interface.
 */
#include "package_examination.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/eintr.h"
#include "base/unique_fd.h"
#include "pkg/package_header_parser.h"
#include "pkgfile/file_entry.h"
#include "pkgfile/inflate_stream.h"
#include "pkgfile/package_file_reader.h"
#include "pkgfile/sha1.h"

namespace qv {

namespace {

constexpr size_t kMaxListedFiles = 200000;

class MemorySource final : public ByteSource {
 public:
  MemorySource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  ssize_t read(uint8_t* buffer, size_t n) override {
    // At the end of the data the piece is 0, which the caller sees as end of input.
    size_t piece = std::min(n, size_ - offset_);
    std::memcpy(buffer, data_ + offset_, piece);
    offset_ += piece;
    return static_cast<ssize_t>(piece);
  }
  bool skipForward(uint64_t n) override {
    // Comparing with the bytes left avoids an overflow in offset_ + n. With size 10, offset 8 and
    // n 5, 5 is more than 2, so the offset stops at 10.
    offset_ = n > size_ - offset_ ? size_ : offset_ + static_cast<size_t>(n);
    return true;
  }
  void rewind() { offset_ = 0; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t offset_ = 0;
};

void listParts(ByteSource& source, Inspection& out) {
  PackageFileReader reader(source, false, nullptr);
  if (reader.failed()) return;
  out.isPackageFile = true;
  out.secondKind = reader.isSecondKind();
  out.statedLength = reader.totalLength();
  // Part types are 16 bits wide, so this accepts each possible one, and parts without a name here
  // are listed too.
  for (int type = 0; type <= 0xffff; ++type) reader.acceptPart(type);
  while (reader.nextPart() >= 0)
    out.parts.push_back({reader.partType(), reader.partStart(), reader.partLength()});
  if (!reader.atEnd()) out.fileFault = "truncated: a part runs past the end of the file";
}

// Walks the entries of the files part until the stream ends. False means a broken stream; entries
// read before the break stay in pkg.
bool listFiles(PackageFileReader& reader, InspectedPackage& pkg, bool withContents) {
  InflateStream stream(reader);
  for (;;) {
    uint8_t header[kFileEntryHeaderSize];
    // The first byte is read alone to tell a proper end from a cut one: no byte here means the
    // last entry was complete, while an end anywhere later in the entry is a failure.
    ssize_t got = stream.read(header, 1);
    if (got == 0) return true;
    if (got < 0 || !stream.readExact(header + 1, sizeof header - 1)) return false;
    FileEntryHeader h = decodeFileEntryHeader(header);
    std::string path(h.pathLength, '\0');
    if (!stream.readExact(reinterpret_cast<uint8_t*>(path.data()), path.size())) return false;
    // A hostile stream of tiny entries must not grow the listing without bound.
    const bool listed = pkg.files.size() < kMaxListedFiles;
    // The same listed flag guards contents and files, so with withContents contents[i] describes
    // files[i]. Entries past the limit are still read through, because the next header follows
    // their data.
    if (withContents && listed) {
      FileContent content;
      content.installed = h.isRegular() && header[kEntrySkipOffset] == 0;
      Sha1 sha;
      uint8_t chunk[16384];
      // Data is hashed in pieces so that a large stated size needs no large buffer: 40000 bytes go
      // as 16384, 16384 and 7232.
      for (uint32_t left = h.size; left > 0;) {
        size_t piece = std::min<size_t>(left, sizeof chunk);
        if (!stream.readExact(chunk, piece)) return false;
        sha.update(chunk, piece);
        left -= static_cast<uint32_t>(piece);
      }
      content.digest = sha.finish();
      pkg.contents.push_back(content);
    } else if (!stream.skip(h.size)) {
      return false;
    }
    if (listed)
      pkg.files.push_back({h.mode, h.size, path});
    else
      ++pkg.unlistedFiles;
  }
}

const char* faultText(PackageFileReader::SignatureFault fault) {
  switch (fault) {
    case PackageFileReader::SignatureFault::None:
      return "";
    case PackageFileReader::SignatureFault::NotHashing:
      return "no signature part";
    case PackageFileReader::SignatureFault::ShortPart:
      return "signature part shorter than 68 bytes";
    case PackageFileReader::SignatureFault::Truncated:
      return "truncated";
    case PackageFileReader::SignatureFault::DigestDiffers:
      return "digest differs";
    case PackageFileReader::SignatureFault::Invalid:
      return "signature invalid";
  }
  return "signature invalid";
}

// One package from its header part to its signature; the reader stands at
// the header part and is left at the part after the signature.
InspectedPackage inspectOne(PackageFileReader& reader, const uint8_t publicKey[32], bool withContents) {
  // verified stays false on the early returns below, so a package that lacks a readable header or
  // a signature part can't count as verified.
  InspectedPackage pkg;
  pkg.record = std::make_unique<Package>();
  if (!parsePackageHeader(reader, *pkg.record)) {
    pkg.fault = "truncated or malformed header";
    return pkg;
  }
  // The kept-image part is optional and has to be passed over before the files part can be
  // recognised.
  if (reader.partType() == kPartKeptImage) reader.nextPart();
  // A damaged files part is told only when the signature itself holds: a
  // failing signature is the more basic reason.
  std::string filesFault;
  if (reader.partType() == kPartFiles) {
    pkg.hasFilesPart = true;
    if (!listFiles(reader, pkg, withContents)) filesFault = "files part is not a valid zlib stream";
    reader.nextPart();
  }
  if (reader.partType() != kPartSignature) {
    pkg.fault = reader.failed() && !reader.atEnd() ? "truncated" : "no signature part";
    return pkg;
  }
  PackageFileReader::SignatureFault fault;
  // verifySignature runs even when the files part was bad, since its result decides which reason
  // is told. A good signature over a bad files part gives verified false with the files fault.
  pkg.verified = reader.verifySignature(publicKey, &fault) && filesFault.empty();
  pkg.fault = fault != PackageFileReader::SignatureFault::None ? faultText(fault) : filesFault;
  reader.nextPart();
  return pkg;
}

// Tells a bundle from a single package by the first accepted part. A bundle's header, optional
// kept-image mark and optional-member list must precede its members.
void inspectStructure(ByteSource& source, const uint8_t publicKey[32], bool withContents, Inspection& out) {
  PackageFileReader reader(source, true, nullptr);
  if (reader.failed()) return;
  acceptHeaderParts(reader);
  reader.acceptParts({kPartFiles, kPartSignature, kPartOptionalMembers});
  int type = reader.nextPart();
  if (type == kPartBundleHeader) {
    out.bundle = std::make_unique<Package>();
    if (!parsePackageHeader(reader, *out.bundle)) {
      out.fileFault = "truncated or malformed bundle header";
      return;
    }
    if (reader.partType() == kPartKeptImage) reader.nextPart();
    if (reader.partType() == kPartOptionalMembers) {
      if (!readRefList(reader, out.optionalMembers)) {
        out.fileFault = "truncated or malformed optional-member list";
        return;
      }
      reader.nextPart();
    }
    // inspectOne moves past the signature on success, so the loop ends at the first part that does
    // not open another package.
    while (reader.partType() == kPartHeader && reader.good())
      out.packages.push_back(inspectOne(reader, publicKey, withContents));
    if (out.packages.empty() && out.fileFault.empty())
      out.fileFault = "bundle without member packages";
  } else if (type == kPartHeader) {
    out.packages.push_back(inspectOne(reader, publicKey, withContents));
  } else {
    out.fileFault = "no package header part";
    return;
  }
  // A part still current here belongs to no package. An earlier fault is kept, because it is the
  // more likely cause.
  if (reader.partType() >= 0 && out.fileFault.empty())
    out.fileFault = std::string("unexpected ") + partTypeName(reader.partType()) +
                    " part after the last package";
}

// Takes its bytes from memory when that is set and from path otherwise, so the caller must supply
// one of them.
Inspection inspectSource(MemorySource* memory, const std::string* path, const uint8_t publicKey[32],
                         uint64_t fileSize, bool withContents) {
  Inspection out;
  out.fileSize = fileSize;
  // Each pass needs the data from its first byte, so memory is rewound and a file is opened anew.
  // The descriptor lives until the body returns.
  auto pass = [&](auto&& body) {
    if (memory) {
      memory->rewind();
      body(static_cast<ByteSource&>(*memory));
      return;
    }
    UniqueFd fd(retryOnEintr([&] { return ::open(path->c_str(), O_RDONLY | O_CLOEXEC); }));
    FdSource source(fd.get());
    body(static_cast<ByteSource&>(source));
  };
  pass([&](ByteSource& s) { listParts(s, out); });
  if (!out.isPackageFile) {
    out.fileFault = "not a package file";
    return out;
  }
  // The listing fault is set aside so that the second pass can report a more specific one. It
  // comes back only if that pass found none, and the length comparison comes last: a header
  // stating 500 bytes for a 400-byte file is told only when nothing else is wrong.
  std::string listingFault = out.fileFault;
  out.fileFault.clear();
  pass([&](ByteSource& s) { inspectStructure(s, publicKey, withContents, out); });
  if (out.fileFault.empty()) out.fileFault = listingFault;
  if (out.fileFault.empty() && out.statedLength != out.fileSize)
    out.fileFault = "file header states " + std::to_string(out.statedLength) +
                    " bytes, the file has " + std::to_string(out.fileSize);
  return out;
}

}  // namespace

// A file with no packages does not count as verified, though the loop would find nothing to object
// to.
bool Inspection::allVerified() const {
  if (!fileFault.empty() || packages.empty()) return false;
  for (const auto& p : packages)
    if (!p.verified) return false;
  return true;
}

Inspection inspectPackageFile(const std::string& path, const uint8_t publicKey[32], bool withContents) {
  Inspection out;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    out.fileFault = std::string("cannot read: ") + std::strerror(errno);
    return out;
  }
  // Checked before any open, since opening a FIFO for reading could block.
  if (!S_ISREG(st.st_mode)) {
    out.fileFault = "not a regular file";
    return out;
  }
  // The later opens in inspectSource report no errno, so an unreadable file gets its reason here.
  if (::access(path.c_str(), R_OK) != 0) {
    out.fileFault = std::string("cannot open: ") + std::strerror(errno);
    return out;
  }
  return inspectSource(nullptr, &path, publicKey, static_cast<uint64_t>(st.st_size), withContents);
}

// The bytes are borrowed, not copied, and must stay in place until the call returns.
Inspection inspectPackageBytes(const uint8_t* data, size_t size, const uint8_t publicKey[32]) {
  MemorySource source(data, size);
  return inspectSource(&source, nullptr, publicKey, size, false);
}

const char* partTypeName(int type) {
  switch (type) {
    case kPartHeader:
      return "package header";
    case kPartDescription:
      return "description";
    case kPartDependencies:
      return "dependencies";
    case kPartFiles:
      return "files";
    case kPartSignature:
      return "signature";
    case kPartArchitecture:
      return "architecture";
    case kPartConflicts:
      return "conflicts";
    case kPartBundleHeader:
      return "bundle header";
    case kPartProvides:
      return "provides";
    case kPartOptionalMembers:
      return "optional members";
    case kPartKeptImage:
      return "kept image";
    case kPartText23:
      return "text (23)";
    case kPartText24:
      return "text (24)";
    default:
      return "unknown";
  }
}

std::string printableText(const std::string& text) {
  std::string out;
  // The unsigned type keeps bytes from 0x80 up out of the printable range, where a signed char
  // would be negative. The backslash is escaped as well, so an escape in the output can't be
  // confused with the same characters in the text: a newline gives \x0a and a backslash \x5c.
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    }
  }
  return out;
}

}  // namespace qv
