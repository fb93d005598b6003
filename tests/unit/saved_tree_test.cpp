/*
 * Saves directory trees, made by shell commands in a temporary directory, into a chain of blocks,
 * deletes them, restores them and compares listings from before and after. A chain is used in a
 * fixed order: start, append or saveTree through current, seal, then read from first. restoreTree
 * is given no path, so a tree returns to where it was saved from, and it is deleted beforehand
 * because restoring over an existing directory fails. The last two tests leave the disk out and
 * check how bytes and texts are laid out over blocks.
 */
#include "disk/saved_tree.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "disk/chain_buffer.h"
#include "test_support.h"

namespace qv {
namespace {

using test::runCommand;
using test::TempDir;

// Mode, size and, for files, the modification time of everything below dir.
std::string listing(const std::string& dir) {
  // Directories show only path, type and mode; other entries add size, modification time and
  // access time. Sorting removes the order in which find happens to meet them.
  std::string out;
  EXPECT_EQ(runCommand("cd '" + dir + "' && find . \\( -type d -printf '%p %y %m\\n' \\) -o "
                       "\\( -printf '%p %y %m %s %T@ %A@\\n' \\) | sort", &out), 0);
  return out;
}

// Also checks that each block is rewound to position 0, as a sealed chain must be before it is
// read.
std::vector<int32_t> blockSizes(const ChainBuffer& chain) {
  std::vector<int32_t> sizes;
  for (ChainBlock* b = chain.first(); b; b = b->next) {
    EXPECT_EQ(b->magic, kChainBlockMagic);
    EXPECT_EQ(b->position, 0);
    sizes.push_back(b->capacity);
  }
  return sizes;
}

TEST(SavedTree, RoundTripOfFilesDirectoriesAndTimes) {
  TempDir dir;
  const std::string store = dir.file("store");
  ASSERT_EQ(runCommand("cd '" + dir.path() + "' && mkdir -p store/sub/deeper && head -c 40000 /dev/urandom >"
                       " store/sub/big && : > store/empty && echo text > store/sub/deeper/small && "
                       "chmod 0640 store/empty && chmod 0750 store/sub && chmod 4755 store/sub/deeper/small && "
                       "touch -d '2001-02-03 04:05:06.5' store/empty && mkfifo store/fifo && "
                       "ln -s sub/big store/link-to-file"),
            0);
  const std::vector<uint8_t> big = test::readFile(store + "/sub/big");  // (sets its access time first)
  // Taken after the read above, which may itself move the access time that the listing prints.
  const std::string before = listing(store);

  ChainBuffer chain;
  ASSERT_TRUE(chain.start());
  ASSERT_TRUE(saveTree(chain.current(), store));
  chain.seal();
  ASSERT_EQ(runCommand("rm -rf '" + store + "'"), 0);
  ASSERT_TRUE(restoreTree(chain.first()));

  // The FIFO is left out, the link comes back as a copy of its file.
  std::string expected;
  for (size_t at = 0, end; at < before.size(); at = end + 1) {
    end = before.find('\n', at);
    std::string line = before.substr(at, end - at);
    if (line.rfind("./fifo ", 0) == 0) continue;
    if (line.rfind("./link-to-file ", 0) == 0) continue;
    expected += line + "\n";
  }
  std::string after = listing(store);
  std::string link = after.substr(after.find("./link-to-file "));
  // Cuts the link's line out together with its newline, so that the rest can be compared with
  // expected as a whole.
  after.erase(after.find("./link-to-file "), link.find('\n') + 1);
  EXPECT_EQ(after, expected);
  // The 27 characters cover path, type, mode and size and stop before the times. Mode 644 is what
  // head's new file gets under a umask of 022.
  EXPECT_EQ(link.substr(0, 27), "./link-to-file f 644 40000 ");
  EXPECT_EQ(test::readFile(store + "/sub/big"), big);
  EXPECT_EQ(test::readFile(store + "/link-to-file"), big);
  EXPECT_EQ(test::readFile(store + "/sub/deeper/small"), std::vector<uint8_t>({'t', 'e', 'x', 't', '\n'}));
}

// Directories come back with their own modification times, although their
// entries are written back into them after they are made; an empty one, a
// deep one and one that holds only directories alike.
TEST(SavedTree, DirectoriesKeepTheirModificationTimes) {
  TempDir dir;
  const std::string store = dir.file("store");
  // All entries are made before the first touch, because making an entry changes the modification
  // time of its directory.
  ASSERT_EQ(runCommand("cd '" + dir.path() + "' && mkdir -p store/a/b/c store/empty store/only/inner && "
                       "echo x > store/a/file && echo y > store/a/b/c/deep && "
                       "touch -d '2001-02-03 04:05:06' store/a/b/c && touch -d '2002-03-04 05:06:07' store/a/b && "
                       "touch -d '2003-04-05 06:07:08' store/a && touch -d '2004-05-06 07:08:09' store/empty && "
                       "touch -d '2005-06-07 08:09:10' store/only/inner store/only && "
                       "touch -d '2006-07-08 09:10:11' store"),
            0);
  auto directoryTimes = [&] {
    std::string out;
    EXPECT_EQ(runCommand("cd '" + store + "' && find . -type d -printf '%p %TY-%Tm-%Td %TT\\n' | sort", &out), 0);
    return out;
  };
  const std::string before = directoryTimes();
  // Makes sure the dates took hold before saving; otherwise the comparison at the end could pass
  // without old dates having been restored.
  ASSERT_EQ(before,
            ". 2006-07-08 09:10:11.0000000000\n./a 2003-04-05 06:07:08.0000000000\n"
            "./a/b 2002-03-04 05:06:07.0000000000\n./a/b/c 2001-02-03 04:05:06.0000000000\n"
            "./empty 2004-05-06 07:08:09.0000000000\n./only 2005-06-07 08:09:10.0000000000\n"
            "./only/inner 2005-06-07 08:09:10.0000000000\n");
  ChainBuffer chain;
  ASSERT_TRUE(chain.start());
  ASSERT_TRUE(saveTree(chain.current(), store));
  chain.seal();
  ASSERT_EQ(runCommand("rm -rf '" + store + "'"), 0);
  ASSERT_TRUE(restoreTree(chain.first()));
  EXPECT_EQ(directoryTimes(), before);
}

TEST(SavedTree, LinkBackIntoTheTreeIsSkipped) {
  TempDir dir;
  const std::string store = dir.file("store");
  // sub/up is relative to sub and self is absolute, but both name store, which is being saved when
  // they are met. Following either would nest the tree in itself.
  ASSERT_EQ(runCommand("mkdir -p '" + store + "/sub' && echo x > '" + store + "/sub/file' && "
                       "ln -s .. '" + store + "/sub/up' && ln -s '" + store + "' '" + store + "/self'"),
            0);
  ChainBuffer chain;
  ASSERT_TRUE(chain.start());
  ASSERT_TRUE(saveTree(chain.current(), store));
  chain.seal();
  ASSERT_EQ(runCommand("rm -rf '" + store + "'"), 0);
  ASSERT_TRUE(restoreTree(chain.first()));
  std::string out;
  runCommand("cd '" + store + "' && find . | sort", &out);
  EXPECT_EQ(out, ".\n./sub\n./sub/file\n");
}

TEST(SavedTree, DanglingLinkIsLeftOutAndTheRestKept) {
  TempDir dir;
  const std::string store = dir.file("store");
  // Saving still has to succeed: a link that leads nowhere is dropped without failing the whole
  // tree.
  ASSERT_EQ(runCommand("mkdir '" + store + "' && ln -s nowhere '" + store + "/dangling' && echo x > '" + store +
                       "/kept'"),
            0);
  ChainBuffer chain;
  ASSERT_TRUE(chain.start());
  ASSERT_TRUE(saveTree(chain.current(), store));
  chain.seal();
  ASSERT_EQ(runCommand("rm -rf '" + store + "'"), 0);
  ASSERT_TRUE(restoreTree(chain.first()));
  std::string out;
  runCommand("cd '" + store + "' && find . | sort", &out);
  EXPECT_EQ(out, ".\n./kept\n");
}

TEST(SavedTree, FailuresOfSavingAndRestoring) {
  TempDir dir;
  const std::string store = dir.file("store");
  ASSERT_EQ(runCommand("mkdir '" + store + "'"), 0);
  ChainBuffer chain;
  ASSERT_TRUE(chain.start());
  EXPECT_FALSE(saveTree(chain.current(), dir.file("missing")));

  // A directory that exists already is not overwritten.
  ASSERT_TRUE(chain.start());
  // store is left in place this time, so restoring meets the directory it would have to make.
  ASSERT_TRUE(saveTree(chain.current(), store));
  chain.seal();
  EXPECT_FALSE(restoreTree(chain.first()));

  // Not a chain.
  ChainBlock* first = chain.first();
  first->magic = 0;
  EXPECT_FALSE(restoreTree(first));
  // Put back before chain is destroyed, so that the buffer ends as it was sealed.
  first->magic = kChainBlockMagic;
}

TEST(ChainBuffer, SealingAndReadingBack) {
  ChainBuffer chain;
  ASSERT_TRUE(chain.start());
  std::vector<uint8_t> bytes(40000);
  // The pattern repeats every 256 bytes and 16000 is no multiple of that, so a lost or repeated
  // block would show.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  ASSERT_TRUE(appendTextToChain(chain.current(), "/flash/lume/store"));
  ASSERT_TRUE(appendToChain(chain.current(), bytes.data(), bytes.size()));
  chain.seal();
  // The path takes 17 characters and a terminator, so 40018 bytes fill two blocks of 16000 and
  // leave 8018 for the last, whose capacity is cut to what it holds.
  EXPECT_EQ(blockSizes(chain), (std::vector<int32_t>{16000, 16000, 40000 + 18 - 32000}));

  ChainBlock* at = chain.first();
  std::string_view text;
  ASSERT_TRUE(takeTextFromChain(at, text));
  EXPECT_EQ(text, "/flash/lume/store");
  std::vector<uint8_t> back(bytes.size());
  // Crosses all three blocks in one call: 15982 bytes behind the text, then 16000, then 8018.
  ASSERT_TRUE(takeFromChain(at, back.data(), back.size()));
  EXPECT_EQ(back, bytes);
  uint8_t more;
  EXPECT_FALSE(takeFromChain(at, &more, 1));
  EXPECT_EQ(skipExhausted(chain.first()), nullptr);
}

// Plain bytes may be split over blocks, but a text is handed back as a string_view and so has to
// lie in one piece. Here 10 bytes are left of 16000 and the path needs 119, so the first block
// ends at 15990 and the path gets a block of exactly its size. The 5 bytes and "/x" with its
// terminator then share a third block of 8.
TEST(ChainBuffer, TextThatDoesNotFitGetsABlockOfItsOwn) {
  ChainBuffer chain;
  ASSERT_TRUE(chain.start());
  std::vector<uint8_t> filler(15990, 1);
  ASSERT_TRUE(appendToChain(chain.current(), filler.data(), filler.size()));
  const std::string path = "/flash/lume/store/" + std::string(100, 'n');
  ASSERT_TRUE(appendTextToChain(chain.current(), path));
  ASSERT_TRUE(appendToChain(chain.current(), filler.data(), 5));
  ASSERT_TRUE(appendTextToChain(chain.current(), "/x"));  // fits behind
  chain.seal();
  EXPECT_EQ(blockSizes(chain), (std::vector<int32_t>{15990, static_cast<int32_t>(path.size() + 1), 8}));

  // Takes have to mirror the appends in kind, order and length; filler serves again as the
  // destination.
  ChainBlock* at = chain.first();
  ASSERT_TRUE(takeFromChain(at, filler.data(), filler.size()));
  std::string_view text;
  ASSERT_TRUE(takeTextFromChain(at, text));
  EXPECT_EQ(text, path);
  ASSERT_TRUE(takeFromChain(at, filler.data(), 5));
  ASSERT_TRUE(takeTextFromChain(at, text));
  EXPECT_EQ(text, "/x");
  EXPECT_FALSE(takeTextFromChain(at, text));
}

}  // namespace
}  // namespace qv
