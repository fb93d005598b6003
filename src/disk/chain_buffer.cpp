/*
 * Stores a byte stream in a linked list of separately allocated blocks and hands it back in order.
 * Appending writes at the current block's position and links another block when room runs out;
 * taking uses the same field as its read cursor. seal() must come between the two phases, since it
 * switches the last block from filling to reading. Because reading moves the cursors in the blocks
 * themselves, nothing here rewinds a chain for a second pass.
 */
#include "disk/chain_buffer.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace qv {

namespace {

ChainBlock* allocateBlock(int32_t capacity) {
  void* memory = ::operator new(sizeof(ChainBlock) + static_cast<size_t>(capacity), std::nothrow);
  if (!memory) return nullptr;
  return new (memory) ChainBlock{kChainBlockMagic, capacity, 0, nullptr};
}

// A block of 16000 filled to 9000 gets capacity 9000 and position 0, so room() now counts unread
// bytes. Sealing it again before reading would set its capacity to 0 and hide the data.
void sealBlock(ChainBlock* block) {
  block->capacity = block->position;
  block->position = 0;
}

}  // namespace

bool ChainBuffer::start() {
  clear();
  first_ = current_ = allocateBlock(kChainBlockSize);
  return first_ != nullptr;
}

void ChainBuffer::seal() {
  if (current_) sealBlock(current_);
}

void ChainBuffer::clear() {
  for (ChainBlock* block = first_; block;) {
    // Saved first, because the link is wiped and the block freed below.
    ChainBlock* next = block->next;
    block->magic = 0;
    block->capacity = 0;
    block->position = 0;
    block->next = nullptr;
    ::operator delete(block);
    block = next;
  }
  first_ = current_ = nullptr;
}

bool linkChainBlock(ChainBlock*& current, int32_t capacity) {
  ChainBlock* block = allocateBlock(capacity);
  if (!block) return false;
  sealBlock(current);
  current->next = block;
  current = block;
  return true;
}

bool appendToChain(ChainBlock*& current, const void* bytes, size_t n) {
  const auto* from = static_cast<const uint8_t*>(bytes);
  while (n > 0) {
    // A new block is linked only when more bytes are waiting, so an exact fill leaves no empty
    // block behind.
    if (current->room() == 0 && !linkChainBlock(current, kChainBlockSize)) return false;
    const size_t part = std::min(n, current->room());
    std::memcpy(current->data() + current->position, from, part);
    current->position += static_cast<int32_t>(part);
    from += part;
    n -= part;
  }
  return true;
}

bool appendTextToChain(ChainBlock*& current, std::string_view text) {
  const size_t size = text.size() + 1;
  // The size, terminator included, has to fit the int32_t capacity and position.
  if (size > static_cast<size_t>(INT32_MAX - 1)) return false;
  if (current->room() < size && !linkChainBlock(current, static_cast<int32_t>(size))) return false;
  uint8_t* at = current->data() + current->position;
  std::memcpy(at, text.data(), text.size());
  at[text.size()] = 0;
  current->position += static_cast<int32_t>(size);
  return true;
}

ChainBlock* skipExhausted(ChainBlock* current) {
  while (current && current->exhausted()) current = current->next;
  return current;
}

bool takeFromChain(ChainBlock*& current, void* bytes, size_t n) {
  auto* to = static_cast<uint8_t*>(bytes);
  while (n > 0) {
    current = skipExhausted(current);
    // Bytes copied before the chain ran out stay consumed.
    if (!current) return false;
    const size_t part = std::min(n, current->room());
    std::memcpy(to, current->data() + current->position, part);
    current->position += static_cast<int32_t>(part);
    to += part;
    n -= part;
  }
  return true;
}

bool takeTextFromChain(ChainBlock*& current, std::string_view& text) {
  current = skipExhausted(current);
  if (!current) return false;
  const auto* start = reinterpret_cast<const char*>(current->data() + current->position);
  // The search stops at the block's held bytes, so a missing terminator cannot lead it past them.
  const void* end = std::memchr(start, 0, current->room());
  if (!end) return false;
  // The view points into the block and is valid only until the chain is cleared.
  text = std::string_view(start, static_cast<size_t>(static_cast<const char*>(end) - start));
  current->position += static_cast<int32_t>(text.size() + 1);
  return true;
}

}  // namespace qv
