// The saved configuration round-tripped: random trees (directories, files of
// up to several blocks, links to files, to directories beside them, to a
// directory around them, to nothing and in loops, FIFOs; any permissions,
// owners and group, times to the nanosecond) saved by saveTree, moved aside
// and restored by restoreTree, as root inside the sandbox so that owners can
// be given. What comes back must be what saving keeps (saved_tree_model.h).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "disk/chain_buffer.h"
#include "disk/saved_tree.h"
#include "engine_sandbox.h"
#include "round_trip_cases.h"
#include "sandbox.h"
#include "saved_tree_model.h"
#include "test_support.h"

namespace qv::test {
namespace {

using Kind = TreeNode::Kind;

std::vector<TreeNode> randomTree(CaseRandom& random) {
  auto times = [&](TreeNode& n) {
    n.accessed = {static_cast<time_t>(random.below(0x7fffffff)), static_cast<long>(random.below(1000000000))};
    n.modified = {static_cast<time_t>(random.below(0x7fffffff)), static_cast<long>(random.below(1000000000))};
  };
  std::vector<TreeNode> nodes(1);
  nodes[0].mode = static_cast<uint32_t>(random.below(010000));
  times(nodes[0]);
  const size_t count = random.below(20);
  for (size_t i = 1; i <= count; ++i) {
    std::vector<int> directories;
    for (size_t j = 0; j < nodes.size(); ++j)
      if (nodes[j].kind == Kind::Directory) directories.push_back(static_cast<int>(j));
    TreeNode n;
    const uint64_t kind = random.below(10);
    n.kind = kind < 3 ? Kind::Directory : kind < 7 ? Kind::File : kind < 9 ? Kind::Link : Kind::Fifo;
    n.parent = directories[random.below(directories.size())];
    for (;;) {
      n.name = random.textOf(CaseRandom::range(1, 46) + CaseRandom::range(48, 255), random.between(1, 10));
      if (n.name == "." || n.name == "..") continue;
      bool taken = false;
      for (const TreeNode& other : nodes) taken |= other.parent == n.parent && other.name == n.name;
      if (!taken) break;
    }
    n.mode = static_cast<uint32_t>(random.below(010000));
    n.owner = static_cast<uint32_t>(random.chance(30) ? 0 : random.below(70000));
    n.group = static_cast<uint32_t>(random.chance(30) ? 0 : random.below(70000));
    times(n);
    if (n.kind == Kind::File) {
      // Now and then several blocks of the chain.
      const size_t size = random.chance(20) ? random.below(70000) : random.chance(20) ? 0 : random.below(600);
      n.content = random.bytes(size);
    }
    if (n.kind == Kind::Link) {
      n.target = static_cast<int>(random.below(count + 2)) - 1;  // -1: nothing
      n.throughFile = random.chance(10);
    }
    nodes.push_back(n);
  }
  for (TreeNode& n : nodes)
    if (n.kind == Kind::Link && n.target >= static_cast<int>(nodes.size())) n.target = -1;
  return nodes;
}

TEST(SavedTreeRoundTrip, RestoredTreesAreWhatSavingKeeps) {
  QV_REQUIRE_SANDBOX();
  TempDir shared;
  SandboxOptions o;
  o.sharedDirectory = shared.path();
  o.directories = {"/store"};
  int rc = runInSandbox(o, [&] {
    SandboxReport r;
    ::umask(0);
    for (uint64_t seed : roundTripSeeds(300)) {
      CaseRandom random(seed);
      const std::vector<TreeNode> nodes = randomTree(random);
      const std::string expected = expectedListing(nodes, true);
      const std::string root = "/store/tree", aside = "/store/aside";
      std::string error;
      if (!makeTree(root, nodes, true, error)) {
        r.check(false, replayHint(seed) + ": cannot make the tree: " + error);
        break;
      }
      ChainBuffer chain;
      bool saved = chain.start() && saveTree(chain.current(), root);
      const int why = errno;
      chain.seal();
      if (!saved) {
        r.check(false, replayHint(seed) + ": saveTree failed: " + std::strerror(why));
        break;
      }
      if (::rename(root.c_str(), aside.c_str()) != 0 || !restoreTree(chain.first())) {
        r.check(false, replayHint(seed) + ": restoreTree failed");
        break;
      }
      const std::string actual = actualListing(root, nodes, true);
      r.equal(actual, expected, replayHint(seed));
      removeWholeTree(root);
      removeWholeTree(aside);
      if (actual != expected) break;
    }
    return r.finish();
  });
  EXPECT_EQ(rc, 0) << fileText(shared.file("report"));
}

}  // namespace
}  // namespace qv::test
