#pragma once
// A chain of memory blocks that holds a saved directory tree while the drive
// it came from is partitioned and formatted. Blocks are filled one after the
// other; a block is sealed (its capacity cut to what it holds, its position
// set back to 0 for reading) when the next one is linked behind it, and the
// last one when saving ends.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qv {

constexpr uint32_t kChainBlockMagic = 0x5A0937EB;
constexpr int32_t kChainBlockSize = 16000;

struct ChainBlock {
  uint32_t magic;
  int32_t capacity;  // filling: data size; sealed: bytes held
  int32_t position;  // filling: bytes used; sealed: bytes read back
  ChainBlock* next;

  // The data lies directly behind the header, in the same allocation.
  uint8_t* data() { return reinterpret_cast<uint8_t*>(this + 1); }
  size_t room() const { return static_cast<size_t>(capacity - position); }
  bool exhausted() const { return position == capacity; }
};

// Owns a chain from its first block.
class ChainBuffer {
 public:
  ChainBuffer() = default;
  ~ChainBuffer() { clear(); }
  ChainBuffer(const ChainBuffer&) = delete;
  ChainBuffer& operator=(const ChainBuffer&) = delete;

  // Makes the first block; false when memory is exhausted.
  bool start();
  ChainBlock* first() const { return first_; }
  // The block being filled; appending moves it on.
  ChainBlock*& current() { return current_; }
  // Seals the last block: the chain is ready to be read.
  void seal();
  // Frees every block, clearing its header first.
  void clear();
  bool empty() const { return first_ == nullptr; }

 private:
  ChainBlock* first_ = nullptr;
  ChainBlock* current_ = nullptr;
};

// Seals current and links a new block of that capacity behind it; false when
// memory is exhausted.
bool linkChainBlock(ChainBlock*& current, int32_t capacity);
// Appends bytes, continuing into new blocks of kChainBlockSize.
bool appendToChain(ChainBlock*& current, const void* bytes, size_t n);
// Appends text and a zero byte, always inside one block: a block of exactly
// that size is linked when the current one has too little room.
bool appendTextToChain(ChainBlock*& current, std::string_view text);

// Reading a sealed chain: the first block from current on that is not
// exhausted, or null at the end of the chain.
ChainBlock* skipExhausted(ChainBlock* current);
// Takes n bytes, continuing over blocks; false when the chain ends first.
bool takeFromChain(ChainBlock*& current, void* bytes, size_t n);
// Takes a zero-terminated text that lies in one block; false at the end of
// the chain or when the block holds no terminator.
bool takeTextFromChain(ChainBlock*& current, std::string_view& text);

}  // namespace qv
