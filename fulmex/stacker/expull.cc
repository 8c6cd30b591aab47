/*
 * Appends bytes to a chain of arena blocks and reads them back. Appending fills the current block
 * until `remaining_cap` is zero, then links a new one. Reading follows the links from `head` and
 * works out block lengths from block numbers, so none is stored.
 */
#include "fulmex/stacker/expull.h"

#include <algorithm>
#include <cstring>

#include "fulmex/common/vint.h"

namespace fulmex::stacker {

void ExpUnrolledLinkedListWriter::add_block() {
  list_.num_blocks += 1;
  const std::uint32_t len = expull_block_len(list_.num_blocks);
  // The four extra bytes for the link are left out of `remaining_cap`, so data cannot run over
  // them.
  const Addr block = arena_.allocate_space(len + sizeof(std::uint32_t));
  if (list_.head.is_null()) {
    list_.head = block;
  } else {
    // The full block's tail sits on its next-block field.
    const std::uint32_t raw = block.raw();
    const std::uint8_t le[4] = {static_cast<std::uint8_t>(raw), static_cast<std::uint8_t>(raw >> 8),
                                static_cast<std::uint8_t>(raw >> 16),
                                static_cast<std::uint8_t>(raw >> 24)};
    // This must come before `tail` moves, since the old `tail` is the only record of where the
    // link goes.
    arena_.write_bytes(list_.tail, le);
  }
  list_.tail = block;
  list_.remaining_cap = static_cast<std::uint16_t>(len);
}

void ExpUnrolledLinkedListWriter::extend_from_slice(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    if (list_.remaining_cap == 0) add_block();
    const std::size_t n = std::min<std::size_t>(list_.remaining_cap, bytes.size());
    std::memcpy(arena_.ptr_mut(list_.tail), bytes.data(), n);
    list_.tail = list_.tail.offset(static_cast<std::uint32_t>(n));
    list_.remaining_cap = static_cast<std::uint16_t>(list_.remaining_cap - n);
    bytes = bytes.subspan(n);
  }
}

// An encoding may straddle two blocks: with one byte free, a three-byte one puts its other two
// bytes in the new block.
void ExpUnrolledLinkedListWriter::write_vint_word_slow(std::uint64_t word, std::size_t n) {
  std::uint8_t buf[8];
  for (std::size_t i = 0; i < n; ++i) buf[i] = static_cast<std::uint8_t>(word >> (8 * i));
  extend_from_slice(std::span<const std::uint8_t>(buf, n));
}

void append_u32_vint_at_slow(std::uint8_t* record, std::uint32_t value, MemoryArena& arena) {
  ExpUnrolledLinkedList list;
  std::memcpy(&list, record, sizeof(list));
  ExpUnrolledLinkedListWriter(list, arena).write_u32_vint(value);
  std::memcpy(record, &list, sizeof(list));
}

void ExpUnrolledLinkedList::read_to_end(const MemoryArena& arena, std::vector<std::uint8_t>& out) const {
  if (head.is_null()) return;
  Addr addr = head;
  for (std::uint32_t k = 3; k < num_blocks; ++k) {
    const std::uint32_t len = expull_block_len(k);
    const std::uint8_t* block = arena.ptr(addr);
    out.insert(out.end(), block, block + len);
    addr = expull_next_block(block, k);
  }
  const std::uint8_t* last = arena.ptr(addr);
  // The last block may be part full: for a 9-byte list the loop copies 8 bytes and this copies 16
  // - 15 = 1.
  out.insert(out.end(), last, last + (expull_block_len(num_blocks) - remaining_cap));
}

}  // namespace fulmex::stacker
