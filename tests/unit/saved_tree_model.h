#pragma once
// A small directory tree described as data, for the saved-tree round trips
// (the system test and the fuzz target): made on disk, and compared, after
// it was saved and restored, with what saving keeps of it. Saving follows
// symbolic links (a link to a file comes back as a copy of the file, a link
// to a directory as a copy of the directory, unless the directory is being
// saved around it), leaves out FIFOs and links that lead nowhere, and keeps
// types, permissions, owners, sizes, contents and times to the nanosecond.
#include <sys/stat.h>
#include <time.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qv::test {

struct TreeNode {
  enum class Kind { Directory, File, Link, Fifo };
  Kind kind = Kind::Directory;
  int parent = -1;    // index of a Directory node; -1 only for node 0, the root
  std::string name;   // one path component; unique among its parent's entries
  uint32_t mode = 0;  // permission bits
  uint32_t owner = 0, group = 0;
  timespec accessed{}, modified{};
  std::string content;  // File
  // Link: the node it names (by its absolute path), or -1 for a name that
  // does not exist; throughFile makes it name an entry below that node,
  // which is a file, so that it leads nowhere either.
  int target = -1;
  bool throughFile = false;
};

// The absolute path of a node below root (node 0 is root itself).
std::string nodePath(const std::string& root, const std::vector<TreeNode>& nodes, int index);

// Makes the tree at root (which must not exist), owners only when asked,
// times last (deepest first, so that making entries does not change them).
// False with the reason in error.
bool makeTree(const std::string& root, const std::vector<TreeNode>& nodes, bool withOwners,
              std::string& error);

// The tree as saving keeps it, one line per directory or file, sorted:
// the relative path, type, permissions, owner and group (when asked), size,
// modification time, access time (when it can be told: not for what a link
// reaches, which reading through the link touches) and content. included,
// when not empty, leaves out the nodes marked false and what lies below them
// (records cut off).
std::string expectedListing(const std::vector<TreeNode>& nodes, bool withOwners,
                            const std::vector<bool>& included = {});
// The same listing of what is on disk below root. A path named in
// tolerated (relative, "" for none) is left out: a record being written
// when restoring stopped.
std::string actualListing(const std::string& root, const std::vector<TreeNode>& nodes, bool withOwners,
                          const std::string& tolerated = "");

// Removes root and everything below it, also directories without write
// permission; never follows a link or enters another file system.
void removeWholeTree(const std::string& root);

}  // namespace qv::test
