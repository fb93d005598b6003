// The saved configuration: a tree read into a chain of memory blocks while
// the drive is wiped, then written back. The first byte of the input chooses
// what is fuzzed.
//
// Even: records. The rest describes up to 24 records (directories, files and
// records of other types, with permissions, owners, times, sizes up to
// several blocks) laid out in the chain as saving lays them out, with blocks
// of fuzzed sizes cutting paths, status records and contents at any point,
// and the chain cut off at a fuzzed byte. restoreTree must recreate exactly
// the records that are whole (and return true only when the cut falls
// between records); "wild" inputs carry times of any value and are only
// required to be survived.
//
// Odd: trees. The rest describes a small tree (directories, files, links to
// any of its entries or to nothing, links in loops, FIFOs), made on disk,
// saved by saveTree, moved aside and restored: what comes back must be what
// saving keeps of it (saved_tree_model.h).
//
// Everything lies in a directory of the target's own, made by mkdtemp under
// $TMPDIR; the paths of records are made here, below it, never taken from the
// input. As root, owners are fuzzed too; otherwise the owner keeps read and
// write permission (and search permission on directories), so that the tree
// can be read and written back. Set-user and set-group bits are not made.
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "disk/chain_buffer.h"
#include "disk/saved_tree.h"
#include "saved_tree_model.h"

namespace {

using qv::ChainBlock;
using qv::test::TreeNode;
using Kind = TreeNode::Kind;

std::string scratch;  // the target's own directory
std::string root;     // scratch + "/t", made and removed for each input
bool asRoot = false;

// The status record as saving lays it out in the chain; checked against
// saveTree itself when the target starts.
constexpr size_t kStatusSize = 44;
void encodeStatus(uint8_t* record, uint32_t mode, uint32_t owner, uint32_t group, uint64_t size,
                  const timespec& accessed, const timespec& modified) {
  qv::storeLe32(record, mode);
  qv::storeLe32(record + 4, owner);
  qv::storeLe32(record + 8, group);
  qv::storeLe64(record + 12, size);
  qv::storeLe64(record + 20, static_cast<uint64_t>(accessed.tv_sec));
  qv::storeLe32(record + 28, static_cast<uint32_t>(accessed.tv_nsec));
  qv::storeLe64(record + 32, static_cast<uint64_t>(modified.tv_sec));
  qv::storeLe32(record + 40, static_cast<uint32_t>(modified.tv_nsec));
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "fuzz_saved_tree: %s\n", what.c_str());
  std::abort();
}

void checkRecordLayout() {
  const std::string file = scratch + "/layout";
  FILE* f = std::fopen(file.c_str(), "w");
  if (!f || std::fputs("abc", f) < 0 || std::fclose(f) != 0) fail("cannot make " + file);
  const timespec times[2] = {{1000000001, 2}, {1000000003, 4}};
  if (::utimensat(AT_FDCWD, file.c_str(), times, 0) != 0) fail("utimensat");
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) fail("stat");
  qv::ChainBuffer chain;
  if (!chain.start() || !qv::saveTree(chain.current(), file)) fail("saveTree of one file");
  chain.seal();
  std::vector<uint8_t> expected(file.begin(), file.end());
  expected.push_back(0);
  uint8_t status[kStatusSize];
  encodeStatus(status, st.st_mode, st.st_uid, st.st_gid, 3, st.st_atim, st.st_mtim);
  expected.insert(expected.end(), status, status + sizeof status);
  expected.insert(expected.end(), {'a', 'b', 'c'});
  ChainBlock* first = chain.first();
  if (first->next || static_cast<size_t>(first->capacity) != expected.size() ||
      std::memcmp(first->data(), expected.data(), expected.size()) != 0)
    fail("the saved record no longer has the layout this target writes");
  ::unlink(file.c_str());
}

std::string nameFor(FuzzedDataProvider& in, const std::vector<TreeNode>& nodes, int parent) {
  std::string name = in.ConsumeRandomLengthString(8);
  for (char& c : name)
    if (c == '/' || c == '\0') c = '_';
  if (name.empty() || name == "." || name == "..") name = "n";
  for (;;) {
    bool taken = false;
    for (const TreeNode& n : nodes) taken |= n.parent == parent && n.name == name;
    if (!taken) return name;
    name += '~';
  }
}

uint32_t permissions(FuzzedDataProvider& in, Kind kind) {
  uint32_t mode = in.ConsumeIntegral<uint16_t>() & 01777;
  if (!asRoot) mode |= kind == Kind::Directory ? 0700 : 0600;
  return mode;
}

timespec tameTime(FuzzedDataProvider& in) {
  timespec t{};
  t.tv_sec = in.ConsumeIntegralInRange<int64_t>(0, 0x7fffffff);
  t.tv_nsec = in.ConsumeIntegralInRange<long>(0, 999999999);
  return t;
}

std::string contentFor(FuzzedDataProvider& in) {
  const size_t length = in.ConsumeIntegralInRange<size_t>(0, 40000);
  std::string pattern = in.ConsumeRandomLengthString(32);
  if (pattern.empty()) pattern = "x";
  std::string content(length, '\0');
  for (size_t i = 0; i < length; ++i) content[i] = static_cast<char>(pattern[i % pattern.size()] + i / pattern.size());
  return content;
}

void fillCommon(FuzzedDataProvider& in, TreeNode& n) {
  n.mode = permissions(in, n.kind);
  if (asRoot) {
    n.owner = in.ConsumeIntegralInRange<uint32_t>(0, 70000);
    n.group = in.ConsumeIntegralInRange<uint32_t>(0, 70000);
  } else {
    n.owner = ::geteuid();
    n.group = ::getegid();
  }
  n.accessed = tameTime(in);
  n.modified = tameTime(in);
  if (n.kind == Kind::File) n.content = contentFor(in);
}

// The depth-first order saving writes records in: each directory before its
// entries, entries in node order.
void depthFirst(const std::vector<TreeNode>& nodes, int at, std::vector<int>& order) {
  order.push_back(at);
  for (size_t i = 1; i < nodes.size(); ++i)
    if (nodes[i].parent == at) depthFirst(nodes, static_cast<int>(i), order);
}

uint64_t chainOffset(const qv::ChainBuffer& chain, const ChainBlock* current) {
  uint64_t offset = 0;
  for (const ChainBlock* b = chain.first(); b != current; b = b->next) offset += static_cast<uint64_t>(b->capacity);
  return offset + static_cast<uint64_t>(current->position);
}

void splitBlock(FuzzedDataProvider& in, ChainBlock*& current) {
  if (in.ConsumeBool() && !qv::linkChainBlock(current, in.ConsumeIntegralInRange<int32_t>(1, 64)))
    fail("out of memory");
}

// Cuts a sealed chain after cut bytes.
void cutChain(qv::ChainBuffer& chain, uint64_t cut) {
  uint64_t before = 0;
  for (ChainBlock* b = chain.first(); b; b = b->next) {
    const uint64_t held = static_cast<uint64_t>(b->capacity);
    if (before + held >= cut) {
      b->capacity = static_cast<int32_t>(cut - before);
      for (ChainBlock* rest = b->next; rest;) {
        ChainBlock* next = rest->next;
        ::operator delete(rest);
        rest = next;
      }
      b->next = nullptr;
      return;
    }
    before += held;
  }
}

std::string relative(const std::string& path) { return path.size() > root.size() ? path.substr(root.size() + 1) : ""; }

void fuzzRecords(FuzzedDataProvider& in) {
  const bool wild = in.ConsumeIntegralInRange<int>(0, 7) == 0;
  std::vector<TreeNode> nodes(1);
  nodes[0].kind = Kind::Directory;
  fillCommon(in, nodes[0]);
  std::vector<uint32_t> types(1, S_IFDIR);
  static const uint32_t kOtherTypes[] = {S_IFIFO, S_IFCHR, S_IFBLK, S_IFSOCK, S_IFLNK, 0, 0xf000};
  const size_t count = in.ConsumeIntegralInRange<size_t>(0, 23);
  for (size_t i = 1; i <= count; ++i) {
    std::vector<int> directories;
    for (size_t j = 0; j < nodes.size(); ++j)
      if (nodes[j].kind == Kind::Directory) directories.push_back(static_cast<int>(j));
    TreeNode n;
    const int kind = in.ConsumeIntegralInRange<int>(0, 2);
    n.kind = kind == 0 ? Kind::Directory : kind == 1 ? Kind::File : Kind::Fifo;
    n.parent = directories[in.ConsumeIntegralInRange<size_t>(0, directories.size() - 1)];
    n.name = nameFor(in, nodes, n.parent);
    fillCommon(in, n);
    nodes.push_back(n);
    types.push_back(n.kind == Kind::Directory ? S_IFDIR
                    : n.kind == Kind::File    ? S_IFREG
                                              : in.PickValueInArray(kOtherTypes));
  }

  std::vector<int> order;
  depthFirst(nodes, 0, order);
  qv::ChainBuffer chain;
  if (!chain.start()) fail("out of memory");
  std::vector<uint64_t> ends(nodes.size());
  for (int i : order) {
    const TreeNode& n = nodes[static_cast<size_t>(i)];
    splitBlock(in, chain.current());
    if (!qv::appendTextToChain(chain.current(), qv::test::nodePath(root, nodes, i))) fail("out of memory");
    splitBlock(in, chain.current());
    timespec accessed = n.accessed, modified = n.modified;
    if (wild) {
      accessed.tv_sec = static_cast<time_t>(in.ConsumeIntegral<uint64_t>());
      accessed.tv_nsec = static_cast<long>(in.ConsumeIntegral<uint32_t>());
      modified.tv_sec = static_cast<time_t>(in.ConsumeIntegral<uint64_t>());
      modified.tv_nsec = static_cast<long>(in.ConsumeIntegral<uint32_t>());
    }
    const uint32_t type = types[static_cast<size_t>(i)];
    // Only a regular file's size says how much content follows.
    const uint64_t size = S_ISREG(type) ? n.content.size() : in.ConsumeIntegral<uint64_t>();
    uint8_t status[kStatusSize];
    encodeStatus(status, type | n.mode, n.owner, n.group, size, accessed, modified);
    if (!qv::appendToChain(chain.current(), status, sizeof status)) fail("out of memory");
    if (S_ISREG(type)) {
      splitBlock(in, chain.current());
      if (!qv::appendToChain(chain.current(), n.content.data(), n.content.size())) fail("out of memory");
    }
    ends[static_cast<size_t>(i)] = chainOffset(chain, chain.current());
  }
  const uint64_t total = chainOffset(chain, chain.current());
  chain.seal();
  const uint64_t cut = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint64_t>(0, total) : total;
  cutChain(chain, cut);

  // Records lie one after the other: a record is whole when it ends by the
  // cut, and the cut lies between records when it is where the last whole
  // one ends.
  std::vector<bool> whole(nodes.size());
  uint64_t lastEnd = 0;
  std::string partial;
  for (int i : order) {
    const uint64_t end = ends[static_cast<size_t>(i)];
    whole[static_cast<size_t>(i)] = end <= cut;
    if (end <= cut) lastEnd = end;
    else if (partial.empty()) partial = relative(qv::test::nodePath(root, nodes, i));
  }
  const bool betweenRecords = lastEnd == cut;
  const bool restored = qv::restoreTree(chain.first());
  if (wild) return;
  if (restored != betweenRecords) fail(std::string("restoreTree returned ") + (restored ? "true" : "false"));
  const std::string expected = qv::test::expectedListing(nodes, asRoot, whole);
  const std::string actual = qv::test::actualListing(root, nodes, asRoot, betweenRecords ? "" : partial);
  if (expected != actual) fail("restored records differ:\nexpected:\n" + expected + "restored:\n" + actual);
}

void fuzzTree(FuzzedDataProvider& in) {
  std::vector<TreeNode> nodes(1);
  nodes[0].kind = Kind::Directory;
  fillCommon(in, nodes[0]);
  const size_t count = in.ConsumeIntegralInRange<size_t>(0, 15);
  for (size_t i = 1; i <= count; ++i) {
    std::vector<int> directories;
    for (size_t j = 0; j < nodes.size(); ++j)
      if (nodes[j].kind == Kind::Directory) directories.push_back(static_cast<int>(j));
    TreeNode n;
    n.kind = static_cast<Kind>(in.ConsumeIntegralInRange<int>(0, 3));
    n.parent = directories[in.ConsumeIntegralInRange<size_t>(0, directories.size() - 1)];
    n.name = nameFor(in, nodes, n.parent);
    if (n.kind == Kind::Link) {
      n.target = in.ConsumeIntegralInRange<int>(-1, static_cast<int>(count));
      n.throughFile = in.ConsumeBool();
    } else {
      fillCommon(in, n);
    }
    nodes.push_back(n);
  }
  for (TreeNode& n : nodes)
    if (n.kind == Kind::Link && n.target >= static_cast<int>(nodes.size())) n.target = -1;
  const std::string expected = qv::test::expectedListing(nodes, asRoot);
  // Links into directories beside them copy whole subtrees: keep it small.
  if (std::count(expected.begin(), expected.end(), '\n') > 2000) return;

  std::string error;
  if (!qv::test::makeTree(root, nodes, asRoot, error)) fail("cannot make the tree: " + error);
  qv::ChainBuffer chain;
  if (!chain.start()) fail("out of memory");
  if (!qv::saveTree(chain.current(), root)) fail("saveTree failed: " + std::string(std::strerror(errno)));
  chain.seal();
  const std::string aside = scratch + "/saved";
  if (::rename(root.c_str(), aside.c_str()) != 0) fail("rename");
  if (!qv::restoreTree(chain.first())) fail("restoreTree failed");
  const std::string actual = qv::test::actualListing(root, nodes, asRoot);
  if (expected != actual) fail("restored tree differs:\nexpected:\n" + expected + "restored:\n" + actual);
  qv::test::removeWholeTree(aside);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base && base[0] == '/' ? base : "/tmp") + "/qvfuzz-tree.XXXXXX";
  if (!::mkdtemp(pattern.data())) fail("mkdtemp");
  scratch = pattern;
  root = scratch + "/t";
  asRoot = ::geteuid() == 0;
  ::umask(022);
  atexit([] { qv::test::removeWholeTree(scratch); });
  checkRecordLayout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  qv::test::removeWholeTree(root);
  qv::test::removeWholeTree(scratch + "/saved");
  FuzzedDataProvider in(data + 1, size - 1);
  if (data[0] & 1)
    fuzzTree(in);
  else
    fuzzRecords(in);
  qv::test::removeWholeTree(root);
  return 0;
}
