#pragma once
// Fills a package record from the header part a reader stands at (type 1, or
// 18 for a bundle) and the optional parts that follow it in their fixed
// order: text 24, architecture 16, description 2, text 23, dependencies 3,
// provides 19, conflicts 17, kept image 21. Only parts the reader accepts are
// seen. On success the reader is left at the first part after them (at the
// kept-image part when there is one).
#include <cstdint>
#include <vector>

#include "pkg/package.h"
#include "pkgfile/package_file_reader.h"

namespace qv {

constexpr size_t kHeaderRecordSize = 32;
constexpr size_t kRefEntrySize = 32;
// Header record fields.
constexpr size_t kHeaderNameOffset = 0;
constexpr size_t kHeaderVersionOffset = 16;
constexpr size_t kHeaderBuildTimeOffset = 20;
// Reference-list entry fields.
constexpr size_t kRefNameOffset = 0;
constexpr size_t kRefMinOffset = 16;
constexpr size_t kRefMaxOffset = 24;
constexpr size_t kRefWeightOffset = 28;

bool parsePackageHeader(PackageFileReader& reader, Package& package);
// Count and entries of a reference list part; false when a read fails.
bool readRefList(PackageFileReader& reader, std::vector<PackageRef>& refs);
// A zero-padded name field of up to 16 bytes.
std::string readNameField(const uint8_t* field);
// Accepts every part type the header parser looks at.
void acceptHeaderParts(PackageFileReader& reader);

}  // namespace qv
