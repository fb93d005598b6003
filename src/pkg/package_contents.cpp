#include "pkg/package_contents.h"

#include <algorithm>
#include <cstdint>
#include <memory>

#include "pkg/engine_output.h"
#include "pkgfile/file_entry.h"
#include "pkgfile/inflate_stream.h"

namespace qv {

namespace {

constexpr size_t kCopyPiece = 16 * 1024;

enum class PathCheck { Fine, LeavesRoot, NamesNoFile };

// Lexical check of the part of a target below the install root.
PathCheck checkBelowRoot(std::string_view path) {
  bool named = false;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = std::min(path.find('/', pos), path.size());
    std::string_view component = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (component == "..") return PathCheck::LeavesRoot;
    if (!component.empty() && component != ".") named = true;
  }
  // The database lists installed files one a line: a newline in a path
  // would make it name other files, which a removal would then take away.
  if (!named || path.find('\0') != std::string_view::npos || path.find('\n') != std::string_view::npos)
    return PathCheck::NamesNoFile;
  return PathCheck::Fine;
}

std::string belowRoot(const InstalledPackage& package, std::string_view entryPath) {
  std::string path;
  if (package.disabled) path = "/x/" + package.name;
  if (entryPath.empty() || entryPath[0] != '/') path += '/';
  path += entryPath;
  return path;
}

}  // namespace

std::string contentTarget(const InstalledPackage& package, std::string_view entryPath,
                          bool relative) {
  return (relative ? "." : "/flash") + belowRoot(package, entryPath);
}

bool unpackFiles(InstalledPackage& package, FilePlan& plan, PackageFileReader& reader,
                 bool relative) {
  InflateStream stream(reader);
  std::unique_ptr<uint8_t[]> piece(new uint8_t[kCopyPiece]);
  std::string path;
  for (;;) {
    uint8_t header[kFileEntryHeaderSize];
    if (!stream.readExact(header, sizeof header)) break;  // the end of the entries
    FileEntryHeader entry = decodeFileEntryHeader(header);
    path.resize(entry.pathLength);
    if (!stream.readExact(reinterpret_cast<uint8_t*>(path.data()), path.size())) {
      reportBrokenPackage(package);
      return false;
    }
    // A package is outside input: nothing of it may land outside the root.
    std::string tail = belowRoot(package, path);
    PathCheck check = checkBelowRoot(tail);
    if (check == PathCheck::LeavesRoot) {
      reportBrokenPackage(package);
      return false;
    }
    if (!entry.isRegular() || entry.skip != 0) {
      // Data that ends inside a passed-over entry ends the entries.
      if (!stream.skip(entry.size)) break;
      continue;
    }
    if (check != PathCheck::Fine) {
      reportBrokenPackage(package);
      return false;
    }
    std::string target = (relative ? "." : "/flash") + tail;
    StagedOutput out = plan.stageFile(target, entry.size, entry.mode);
    if (!out.good()) {
      reportWriteFailure(package, path, out.error());
      return false;
    }
    package.files.insert(target);
    for (uint32_t left = entry.size; left > 0;) {
      size_t n = std::min<size_t>(left, kCopyPiece);
      if (!stream.readExact(piece.get(), n)) {
        reportBrokenPackage(package);
        return false;
      }
      out.write(piece.get(), n);
      if (!out.good()) {
        reportWriteFailure(package, path, out.error());
        return false;
      }
      left -= static_cast<uint32_t>(n);
    }
    if (!out.close()) {
      reportWriteFailure(package, path, out.error());
      return false;
    }
    showInstalling(package, reader);
  }
  return true;
}

}  // namespace qv
