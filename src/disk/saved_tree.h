#pragma once
// A directory tree held in a ChainBuffer: one record per directory or
// regular file, depth first with every directory before its entries. A
// record is the absolute path (zero-terminated, inside one block), the
// file's status (type and permissions, owner, group, size, access and
// modification times) and, for a regular file, its content.
#include <string>

#include "disk/chain_buffer.h"

namespace qv {

// Appends path and everything below it, following symbolic links. Devices,
// FIFOs, sockets and links that lead nowhere are left out, and so is a
// directory reached again through a link while it is being saved. False when a file cannot be read
// whole or memory is exhausted.
bool saveTree(ChainBlock*& current, const std::string& path);

// Recreates every record of the sealed chain at its path; a directory gets
// its saved times once its entries are back. False at the first file or
// directory that cannot be created or written completely; what was
// recreated before stays.
bool restoreTree(ChainBlock* first);

}  // namespace qv
