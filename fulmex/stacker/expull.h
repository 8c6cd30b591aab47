// `ExpUnrolledLinkedList`: a growing byte list stored in a `MemoryArena`,
// used for postings while a segment is built.
//
// Block k (k = 3, 4, ...) holds 2^min(k, 15) bytes: 8, 16, 32, ... up to
// 32,768, and every block after that 32,768. Each block is followed in the
// arena by 4 bytes holding the address of the next block (u32,
// little-endian), written when that block is allocated. `tail` points just
// past the last byte written, so once a block is full it points at that
// block's next-block field.
//
// The list is a plain trivially copyable record, so it can be stored as an
// arena hash map value. `num_blocks` is 32 bits wide: a list in a full arena
// has up to about 131,000 blocks, which a 16-bit counter would wrap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "fulmex/common/vint.h"
#include "fulmex/stacker/addr.h"
#include "fulmex/stacker/memory_arena.h"

namespace fulmex::stacker {

struct ExpUnrolledLinkedList {
  Addr head;                       // null until the first byte is written
  Addr tail;                       // just past the last byte written
  std::uint16_t remaining_cap = 0;  // free bytes in the current block
  std::uint32_t num_blocks = 2;     // the first block allocated is block 3

  // Appends every byte written so far, in order, to `out`. Requires the arena
  // the list was written into.
  void read_to_end(const MemoryArena& arena, std::vector<std::uint8_t>& out) const;
};

// Data bytes of block k.
constexpr std::uint32_t expull_block_len(std::uint32_t k) {
  return std::uint32_t{1} << (k < 15 ? k : 15);
}

// Appends to a list; borrows both for its lifetime.
class ExpUnrolledLinkedListWriter {
 public:
  ExpUnrolledLinkedListWriter(ExpUnrolledLinkedList& list, MemoryArena& arena)
      : list_(list), arena_(arena) {}

  void extend_from_slice(std::span<const std::uint8_t> bytes);
  // Appends `value` as an engine VInt (7-bit groups, least significant
  // first, high bit on the last byte). Inline: the recorders write one to
  // three per token, nearly always into room the block still has.
  void write_u32_vint(std::uint32_t value) {
    std::uint8_t buf[common::VInt::kMaxLen];
    const std::size_t n = common::VInt::serialize_into(value, buf);
    if (n <= list_.remaining_cap) [[likely]] {
      std::uint8_t* p = arena_.ptr_mut(list_.tail);
      if (n == 1) {
        p[0] = buf[0];
      } else {
        std::memcpy(p, buf, n);
      }
      list_.tail = list_.tail.offset(static_cast<std::uint32_t>(n));
      list_.remaining_cap = static_cast<std::uint16_t>(list_.remaining_cap - n);
      return;
    }
    extend_from_slice(std::span<const std::uint8_t>(buf, n));
  }

 private:
  // Starts the next block and links it from the current one (or from head).
  void add_block();

  ExpUnrolledLinkedList& list_;
  MemoryArena& arena_;
};

}  // namespace fulmex::stacker
