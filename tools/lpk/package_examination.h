#pragma once
// Reads a whole package or bundle file the way the installer would and tells
// what it holds and, for each package, whether and why its signature fails.
#include <memory>
#include <string>
#include <vector>

#include "pkg/package.h"
#include "pkgfile/sha1.h"
#include "tree_archive.h"

namespace qv {

struct PartInfo {
  int type;
  uint64_t start;  // offset of the content
  uint32_t length;
};

// What an entry of the files part holds, when asked for.
struct FileContent {
  bool installed = false;  // a regular file without the skip mark
  Sha1::Digest digest{};   // SHA-1 of its data
};

struct InspectedPackage {
  std::unique_ptr<Package> record;
  std::vector<ArchivedEntry> files;
  std::vector<FileContent> contents;  // with withContents: one per listed file
  uint64_t unlistedFiles = 0;  // entries beyond the listing limit
  bool hasFilesPart = false;
  bool verified = false;
  std::string fault;  // why it does not verify; empty when it does
};

struct Inspection {
  bool isPackageFile = false;
  bool secondKind = false;
  uint64_t statedLength = 0;
  uint64_t fileSize = 0;
  std::vector<PartInfo> parts;
  std::unique_ptr<Package> bundle;  // the bundle's own header, when a bundle
  std::vector<PackageRef> optionalMembers;
  std::vector<InspectedPackage> packages;
  std::string fileFault;  // a fault of the file as a whole; empty when none

  bool allVerified() const;
};

// Never fails in the sense of a crash: every damage ends up in the faults.
// withContents: the digest of every listed entry's data too.
Inspection inspectPackageFile(const std::string& path, const uint8_t publicKey[32], bool withContents = false);
// The same on bytes in memory (fuzzing, tests).
Inspection inspectPackageBytes(const uint8_t* data, size_t size, const uint8_t publicKey[32]);

const char* partTypeName(int type);
// Text from a package file with control and non-ASCII bytes escaped.
std::string printableText(const std::string& text);

}  // namespace qv
