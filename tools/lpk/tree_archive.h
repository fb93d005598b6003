#pragma once
// The files part of a package built from a directory tree: one zlib stream of
// entries (header, path, data) for every directory, regular file and symbolic
// link below the root, in sorted order, parents before their contents. A
// regular file whose path holds a newline is refused: the installed system
// lists its files one a line.
#include <string>
#include <vector>

#include "package_writer.h"

namespace qv {

struct ArchivedEntry {
  uint16_t mode;
  uint32_t size;
  std::string path;  // relative to the root, no leading "/"
};

// A file that is none of the three (a device, a socket, a pipe) fails the
// archive, unless specialFiles is given: then it is left out and its path
// listed there.
bool archiveTree(const std::string& root, Bytes& compressed, std::vector<ArchivedEntry>& entries,
                 std::string& error, std::vector<std::string>* specialFiles = nullptr);

}  // namespace qv
