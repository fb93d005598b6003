/*
 * Predicts from a list of nodes what a saved and restored tree should look like, and reads back
 * what is on disk in the same text form, so that two strings can be compared. expectedListing
 * walks the nodes alone, while actualListing walks the disk and asks the same prediction which
 * access times can be told. Both fill maps keyed by relative path and print through one line
 * format. Parents must precede their children in the list, as makeTree makes entries in that order
 * and finishes them in reverse.
 */
#include "saved_tree_model.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

namespace qv::test {

namespace {

using Kind = TreeNode::Kind;

// The kernel follows at most 40 links in one lookup.
constexpr int kMostLinkHops = 40;
// The name throughFile appends; generated names are never this long.
const char kNoSuchEntry[] = "no-such-entry-below-a-file";

// One row of a listing, filled either from a node or from lstat. Size and contentHash stay 0 for
// everything but files.
struct Entry {
  char type = '?';
  uint32_t mode = 0, owner = 0, group = 0;
  uint64_t size = 0;
  timespec accessed{}, modified{};
  bool accessKnown = true;
  uint64_t contentHash = 0;
};

// Order matters, as each byte is mixed in by an xor and a multiplication that wraps modulo 2^64.
// Empty content gives the start value, which sets an empty file apart from the 0 of a directory.
uint64_t hashOf(const std::string& bytes) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
  return h;
}

// Escapes blanks, control bytes, backslashes and all bytes from 0x7f up, so that a name cannot
// break the space-separated fields or the lines: "a b" becomes "a\x20b".
std::string printable(const std::string& path) {
  std::string out;
  for (unsigned char c : path) {
    if (c > ' ' && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    }
  }
  return out;
}

std::string line(const std::string& path, const Entry& e, bool withOwners) {
  char text[256];
  std::snprintf(text, sizeof text, " %c %04o", e.type, e.mode);
  std::string out = printable(path.empty() ? "." : path) + text;
  if (withOwners) out += " " + std::to_string(e.owner) + ":" + std::to_string(e.group);
  std::snprintf(text, sizeof text, " %llu %lld.%09ld", static_cast<unsigned long long>(e.size),
                static_cast<long long>(e.modified.tv_sec), e.modified.tv_nsec);
  out += text;
  if (e.accessKnown) {
    std::snprintf(text, sizeof text, " %lld.%09ld", static_cast<long long>(e.accessed.tv_sec),
                  e.accessed.tv_nsec);
    out += text;
  } else {
    out += " -";
  }
  std::snprintf(text, sizeof text, " %016llx", static_cast<unsigned long long>(e.contentHash));
  return out + text;
}

// What saving keeps, by relative path, as the walk of saveTree meets it.
class Expectation {
 public:
  // Both vectors are kept by reference and must outlive this object. Node 0 has no parent, so
  // children_ starts with node 1.
  Expectation(const std::vector<TreeNode>& nodes, const std::vector<bool>& included)
      : nodes_(nodes), included_(included) {
    for (size_t i = 1; i < nodes.size(); ++i) children_[nodes[i].parent].push_back(static_cast<int>(i));
    // Reading a file or a directory through a link changes its access time
    // (and that of everything below it) before or after its own record is
    // made: first find what links reach, then walk.
    std::vector<int> open;
    // With a file a before a link b to it, this pass records a while reached_ is still empty and
    // takes its access time as known; the second pass, with reached_ filled, corrects that.
    walk(0, "", open, false);
    entries_.clear();
    open.clear();
    walk(0, "", open, false);
  }
  const std::map<std::string, Entry>& entries() const { return entries_; }

 private:
  bool included(int i) const { return included_.empty() || included_[static_cast<size_t>(i)]; }

  // The node a link leads to, or -1 when it leads nowhere.
  int resolve(int link) const {
    // A chain of 40 links that ends at a file still resolves, in the last round; a 41st link, or
    // links in a circle, use up the rounds and give -1.
    int at = link;
    for (int hops = 0; hops < kMostLinkHops; ++hops) {
      const TreeNode& n = nodes_[static_cast<size_t>(at)];
      if (n.target < 0 || n.throughFile) return -1;
      at = n.target;
      if (nodes_[static_cast<size_t>(at)].kind != Kind::Link) return at;
    }
    return -1;
  }

  // Marks the whole subtree, whatever included_ says. Links inside it are not followed here; walk
  // does that when it meets them.
  void markReached(int i) {
    reached_.insert(i);
    auto it = children_.find(i);
    if (it != children_.end())
      for (int c : it->second) markReached(c);
  }

  // open holds the directories being walked by index rather than by path, since a link can bring
  // one in under a second path. throughLink stays true for everything below a followed link.
  void walk(int i, const std::string& path, std::vector<int>& open, bool throughLink) {
    if (!included(i)) return;
    const TreeNode& n = nodes_[static_cast<size_t>(i)];
    if (n.kind == Kind::Link) {
      const int target = resolve(i);
      if (target < 0) return;
      // A directory being saved around the link is not read again.
      if (std::find(open.begin(), open.end(), target) != open.end()) return;
      markReached(target);
      walk(target, path, open, true);
      return;
    }
    if (n.kind == Kind::Fifo) return;
    // Happens when a link enters in the middle: c/l leads to a/b, a link in b leads to a, and
    // going down from a meets b while it is still open. Without this test b would be listed again
    // below itself.
    if (n.kind == Kind::Directory && std::find(open.begin(), open.end(), i) != open.end()) return;
    Entry e;
    e.type = n.kind == Kind::Directory ? 'd' : 'f';
    e.mode = n.mode & 07777;
    e.owner = n.owner;
    e.group = n.group;
    e.modified = n.modified;
    e.accessed = n.accessed;
    // The copy below the link and the original both lose their access time, as both are read from
    // the same file or directory.
    e.accessKnown = !throughLink && !reached_.count(i);
    if (n.kind == Kind::File) {
      e.size = n.content.size();
      e.contentHash = hashOf(n.content);
    }
    entries_[path] = e;
    if (n.kind != Kind::Directory) return;
    open.push_back(i);
    auto it = children_.find(i);
    if (it != children_.end())
      for (int c : it->second)
        walk(c, (path.empty() ? "" : path + "/") + nodes_[static_cast<size_t>(c)].name, open, throughLink);
    open.pop_back();
  }

  const std::vector<TreeNode>& nodes_;
  const std::vector<bool>& included_;
  std::map<int, std::vector<int>> children_;
  std::set<int> reached_;
  std::map<std::string, Entry> entries_;
};

// O_NOATIME keeps the comparison from changing access times, but the kernel refuses it to a caller
// who neither owns the file nor is privileged, hence the second open. A read that fails midway
// also gives false.
bool readContent(const std::string& path, std::string& content) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOATIME);
  if (fd < 0) fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  char chunk[65536];
  ssize_t n;
  while ((n = ::read(fd, chunk, sizeof chunk)) > 0) content.append(chunk, static_cast<size_t>(n));
  ::close(fd);
  return n == 0;
}

void listActual(const std::string& full, const std::string& path, std::map<std::string, Entry>& out) {
  // Comes before any reading, so that the times are those found on arrival. A link left on disk is
  // not followed and shows as type l, which no expectation contains.
  struct stat st;
  if (::lstat(full.c_str(), &st) != 0) return;
  Entry e;
  e.type = S_ISDIR(st.st_mode) ? 'd' : S_ISREG(st.st_mode) ? 'f' : S_ISLNK(st.st_mode) ? 'l'
           : S_ISFIFO(st.st_mode) ? 'p' : '?';
  e.mode = st.st_mode & 07777;
  e.owner = st.st_uid;
  e.group = st.st_gid;
  e.modified = st.st_mtim;
  e.accessed = st.st_atim;
  if (S_ISREG(st.st_mode)) {
    std::string content;
    if (!readContent(full, content)) content = "(unreadable)";
    e.size = static_cast<uint64_t>(st.st_size);
    e.contentHash = hashOf(content);
  }
  out[path] = e;
  if (!S_ISDIR(st.st_mode)) return;
  DIR* dir = ::opendir(full.c_str());
  if (!dir) return;
  std::vector<std::string> names;
  while (dirent* d = ::readdir(dir))
    if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0) names.push_back(d->d_name);
  ::closedir(dir);
  for (const std::string& name : names) listActual(full + "/" + name, (path.empty() ? "" : path + "/") + name, out);
}

// Removing entries needs write and search permission on their directory, so the owner gets both:
// 0555 becomes 0755. Returning 0 lets nftw go on.
int makeWritable(const char* path, const struct stat* st, int type, struct FTW*) {
  if (type == FTW_D || type == FTW_DNR) ::chmod(path, (st->st_mode & 07777) | 0700);
  return 0;
}

int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
  ::remove(path);
  return 0;
}

}  // namespace

std::string nodePath(const std::string& root, const std::vector<TreeNode>& nodes, int index) {
  std::vector<const std::string*> names;
  for (int i = index; i > 0; i = nodes[static_cast<size_t>(i)].parent) names.push_back(&nodes[static_cast<size_t>(i)].name);
  std::string path = root;
  for (auto it = names.rbegin(); it != names.rend(); ++it) path += "/" + **it;
  return path;
}

bool makeTree(const std::string& root, const std::vector<TreeNode>& nodes, bool withOwners,
              std::string& error) {
  auto fail = [&](const std::string& what, const std::string& path) {
    error = what + " " + printable(path) + ": " + std::strerror(errno);
    return false;
  };
  for (size_t i = 0; i < nodes.size(); ++i) {
    const TreeNode& n = nodes[i];
    const std::string path = nodePath(root, nodes, static_cast<int>(i));
    switch (n.kind) {
      case Kind::Directory:
        // 0700 whatever the node's mode, so that entries can be made inside; the second loop sets
        // the real mode.
        if (::mkdir(path.c_str(), 0700) != 0) return fail("mkdir", path);
        break;
      case Kind::File: {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) return fail("create", path);
        bool written = ::write(fd, n.content.data(), n.content.size()) ==
                       static_cast<ssize_t>(n.content.size());
        ::close(fd);
        if (!written) return fail("write", path);
        break;
      }
      case Kind::Link: {
        // symlink does not look its text up, so a link may come before its target in the list.
        std::string text = n.target < 0 ? root + "/" + kNoSuchEntry : nodePath(root, nodes, n.target);
        if (n.throughFile) text += std::string("/") + kNoSuchEntry;
        if (::symlink(text.c_str(), path.c_str()) != 0) return fail("symlink", path);
        break;
      }
      case Kind::Fifo:
        if (::mkfifo(path.c_str(), 0600) != 0) return fail("mkfifo", path);
        break;
    }
  }
  // Every entry comes after its directory, so backwards is deepest first.
  for (size_t i = nodes.size(); i-- > 0;) {
    // A directory gets its mode after its entries, since one without search permission could block
    // the lookup of their paths.
    const TreeNode& n = nodes[i];
    // The calls below follow links and would change the target instead.
    if (n.kind == Kind::Link || n.kind == Kind::Fifo) continue;
    const std::string path = nodePath(root, nodes, static_cast<int>(i));
    // Must precede chmod, because a change of owner can clear the set-user-ID and set-group-ID
    // bits.
    if (withOwners && ::chown(path.c_str(), n.owner, n.group) != 0) return fail("chown", path);
    if (::chmod(path.c_str(), n.mode & 07777) != 0) return fail("chmod", path);
    const timespec times[2] = {n.accessed, n.modified};
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) return fail("utimensat", path);
  }
  return true;
}

std::string expectedListing(const std::vector<TreeNode>& nodes, bool withOwners,
                            const std::vector<bool>& included) {
  Expectation expected(nodes, included);
  std::string out;
  for (const auto& [path, e] : expected.entries()) out += line(path, e, withOwners) + "\n";
  return out;
}

std::string actualListing(const std::string& root, const std::vector<TreeNode>& nodes, bool withOwners,
                          const std::string& tolerated) {
  // Empty, so the full tree is predicted even if restoring stopped early; the prediction only
  // tells here which access times to blank.
  const std::vector<bool> all;
  Expectation expected(nodes, all);
  std::map<std::string, Entry> actual;
  listActual(root, "", actual);
  std::string out;
  for (auto& [path, e] : actual) {
    if (!tolerated.empty() && path == tolerated) continue;
    auto it = expected.entries().find(path);
    if (it != expected.entries().end() && !it->second.accessKnown) e.accessKnown = false;
    if (e.type == 'd') e.size = 0;
    out += line(path, e, withOwners) + "\n";
  }
  return out;
}

// The first pass opens up directories, so that the second can unlink what they hold. FTW_DEPTH
// then hands over a directory after its contents, when remove can delete it.
void removeWholeTree(const std::string& root) {
  ::nftw(root.c_str(), makeWritable, 32, FTW_PHYS | FTW_MOUNT);
  ::nftw(root.c_str(), removeEntry, 32, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

}  // namespace qv::test
