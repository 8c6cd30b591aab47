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

#include <bit>
#include <cstddef>
#include <type_traits>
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
  // Every byte written so far: read in place while they all sit in the
  // first block (most lists of a segment are that short), else copied by
  // read_to_end into `scratch`, which is cleared first. The span is valid
  // while the arena and `scratch` are left alone.
  std::span<const std::uint8_t> bytes(const MemoryArena& arena, std::vector<std::uint8_t>& scratch) const;
};

// Data bytes of block k.
constexpr std::uint32_t expull_block_len(std::uint32_t k) {
  return std::uint32_t{1} << (k < 15 ? k : 15);
}

// The address of the block after block `k`, which starts at `block`: the
// link stored, little-endian, right after the block's data.
inline Addr expull_next_block(const std::uint8_t* block, std::uint32_t k) {
  std::uint32_t next;
  std::memcpy(&next, block + expull_block_len(k), sizeof(next));
  if constexpr (std::endian::native == std::endian::big) next = __builtin_bswap32(next);
  return Addr::from_raw(next);
}

inline std::span<const std::uint8_t> ExpUnrolledLinkedList::bytes(const MemoryArena& arena,
                                                                std::vector<std::uint8_t>& scratch) const {
  if (head.is_null()) return {};
  if (num_blocks == 3) return {arena.ptr(head), expull_block_len(3) - remaining_cap};
  scratch.clear();
  read_to_end(arena, scratch);
  return scratch;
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
    std::size_t n;
    const std::uint64_t word = vint_u32_word(value, n);
    if (n <= list_.remaining_cap) [[likely]] {
      put_vint_word(arena_.ptr_mut(list_.tail), word, n, list_.remaining_cap);
      list_.tail = list_.tail.offset(static_cast<std::uint32_t>(n));
      list_.remaining_cap = static_cast<std::uint16_t>(list_.remaining_cap - n);
      return;
    }
    write_vint_word_slow(word, n);
  }

  // The VInt encoding of `value` in the low `n` (1 to 5) bytes of a word,
  // first byte lowest: built in a register, not in a byte buffer that the
  // copy would then read back.
  static std::uint64_t vint_u32_word(std::uint32_t value, std::size_t& n) {
    if (value < (1u << 7)) {
      n = 1;
      return value | 0x80u;
    }
    if (value < (1u << 14)) {
      n = 2;
      return (value & 0x7Fu) | (((value >> 7) | 0x80u) << 8);
    }
    n = common::VInt::encoded_len(value);
    const std::uint64_t x = value;
    const std::uint64_t groups = (x & 0x7F) | ((x >> 7) & 0x7F) << 8 | ((x >> 14) & 0x7F) << 16 |
                                 ((x >> 21) & 0x7F) << 24 | (x >> 28) << 32;
    return groups | std::uint64_t{0x80} << (8 * (n - 1));
  }
  // Stores the low `n` bytes of `word` at `dst`, which has `room` (>= n)
  // free bytes. A copy of a variable 1 to 5 bytes would be a call into the
  // library's memcpy; with 8 bytes of room one fixed 8-byte store does it
  // (the bytes past the encoding land on free room of the block, which the
  // next writes cover before anything reads it).
  static void put_vint_word(std::uint8_t* dst, std::uint64_t word, std::size_t n, std::size_t room) {
    if constexpr (std::endian::native == std::endian::little) {
      if (room >= 8) [[likely]] {
        std::memcpy(dst, &word, 8);
        return;
      }
    }
    for (std::size_t i = 0; i < n; ++i) dst[i] = static_cast<std::uint8_t>(word >> (8 * i));
  }

 private:
  // Starts the next block and links it from the current one (or from head).
  void add_block();
  // write_u32_vint when the current block has no room for the encoding.
  void write_vint_word_slow(std::uint64_t word, std::size_t n);

  ExpUnrolledLinkedList& list_;
  MemoryArena& arena_;
};

// The rare case of `append_u32_vint_at`: the block is full.
void append_u32_vint_at_slow(std::uint8_t* record, std::uint32_t value, MemoryArena& arena);

// `ExpUnrolledLinkedListWriter::write_u32_vint` on a list whose record is
// stored, unaligned, at `record` (an arena hash map value). When the block
// has room, only the record's `tail` and `remaining_cap` are read and
// written, each in place: copying the whole record out, changing two of its
// fields on the stack and copying it back makes the processor wait for
// stores it cannot forward to the wide load of the copy back, and this runs
// once or more per indexed token.
inline void append_u32_vint_at(std::uint8_t* record, std::uint32_t value, MemoryArena& arena) {
  constexpr std::size_t kTail = offsetof(ExpUnrolledLinkedList, tail);
  constexpr std::size_t kCap = offsetof(ExpUnrolledLinkedList, remaining_cap);
  std::size_t n;
  const std::uint64_t word = ExpUnrolledLinkedListWriter::vint_u32_word(value, n);
  std::uint16_t cap;
  std::memcpy(&cap, record + kCap, sizeof(cap));
  if (n <= cap) [[likely]] {
    Addr tail;
    std::memcpy(&tail, record + kTail, sizeof(tail));
    ExpUnrolledLinkedListWriter::put_vint_word(arena.ptr_mut(tail), word, n, cap);
    tail = tail.offset(static_cast<std::uint32_t>(n));
    cap = static_cast<std::uint16_t>(cap - n);
    std::memcpy(record + kTail, &tail, sizeof(tail));
    std::memcpy(record + kCap, &cap, sizeof(cap));
    return;
  }
  append_u32_vint_at_slow(record, value, arena);
}

}  // namespace fulmex::stacker
