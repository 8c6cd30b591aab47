// The token finder of the simple tokenizer, shared by its own stream and by
// the one-pass default chain (simple_lower_tokenizer.h): the byte spans of
// the maximal runs of token characters, and whether a run is all ASCII.
// Internal to the tokenizer library.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fulmex/src/tokenizer/ascii_scan.h"

namespace fulmex::tokenizer::detail {

// Length of the non-ASCII character at `pos` and whether it belongs to
// tokens; an ill-formed byte is a one-byte separator.
struct Wide {
  std::size_t len;
  bool token_char;
};
Wide wide_at(std::string_view text, std::size_t pos);

struct TokenSpan {
  std::size_t from;
  std::size_t to;
  bool ascii;  // no byte >= 0x80 in [from, to)
};

class SimpleScanner {
 public:
  void start(std::string_view text) {
    text_ = text;
    cursor_ = 0;
    block_end_ = 0;
  }

  // The span of the next token, without moving past it, when it is the
  // common case: an ASCII token that starts and ends inside the cached
  // block, found with two counts of trailing zeros. False for anything else
  // (a block edge, a non-ASCII byte, the end), which `next` handles.
  [[gnu::always_inline]] bool peek_fast(std::size_t& from, std::size_t& to) const {
    const std::size_t pos = cursor_;
    if (pos >= block_end_) [[unlikely]] return false;
    const std::uint64_t m = sep_free_bits_ >> (pos - block_base_);
    if (m == 0) [[unlikely]] return false;
    from = pos + static_cast<std::size_t>(std::countr_zero(m));
    const std::uint64_t run = tok_bits_ >> (from - block_base_);
    if ((run & 1) == 0) [[unlikely]] return false;
    // A run of ones to the block's end gives `to` == block_end_.
    to = from + static_cast<std::size_t>(std::countr_zero(~run));
    // Bytes past the text's end read as separators, so `to` is at most n.
    return to < block_end_ && ((sep_free_bits_ >> (to - block_base_)) & 1) == 0;
  }
  // Moves past the token `peek_fast` gave, which ends at `to`.
  void move_to(std::size_t to) { cursor_ = to; }

  // The next token after the previous one, or false at the end of the text.
  [[gnu::always_inline]] bool next_fast(TokenSpan& span) {
    std::size_t from;
    std::size_t to;
    if (peek_fast(from, to)) [[likely]] {
      cursor_ = to;
      span.from = from;
      span.to = to;
      span.ascii = true;
      return true;
    }
    return next(span);
  }

  // The general case of `next_fast`: block edges, non-ASCII characters
  // (decoded and classified) and the end of the text.
  [[gnu::noinline]] bool next(TokenSpan& span) {
    const std::size_t n = text_.size();
    std::size_t pos = cursor_;
    bool ascii = true;
    while (true) {
      if (pos >= n) {
        cursor_ = n;
        return false;
      }
      ensure_block(pos);
      const std::uint64_t m = sep_free_bits_ >> (pos - block_base_);
      if (m == 0) {
        pos = block_end_;
        continue;
      }
      pos += static_cast<std::size_t>(std::countr_zero(m));
      if ((tok_bits_ >> (pos - block_base_)) & 1) break;
      const Wide w = wide_at(text_, pos);
      if (w.token_char) {
        ascii = false;
        break;
      }
      pos += w.len;
    }
    span.from = pos;
    while (true) {
      if (pos >= n) {
        pos = n;
        break;
      }
      ensure_block(pos);
      // Bits shifted in from the top read as "not a token byte": a result at
      // or past the block's end means the run goes on into the next block.
      const std::size_t found =
          pos + static_cast<std::size_t>(std::countr_zero(~(tok_bits_ >> (pos - block_base_))));
      if (found >= block_end_) {
        pos = block_end_;
        continue;
      }
      // Bytes past the text's end read as separators, so `found` is at most n.
      pos = found;
      if (pos >= n || ((sep_free_bits_ >> (pos - block_base_)) & 1) == 0) break;
      const Wide w = wide_at(text_, pos);
      if (!w.token_char) break;
      ascii = false;
      pos += w.len;
    }
    cursor_ = pos;
    span.to = pos;
    span.ascii = ascii;
    return true;
  }

  std::string_view text() const { return text_; }

 private:
  void ensure_block(std::size_t pos) {
    if (pos >= block_end_) load_block(pos);
  }

  // Makes the cached block the 64 bytes from `pos` rounded down (pos < n).
  void load_block(std::size_t pos) {
    block_base_ = pos & ~std::size_t{63};
    block_end_ = block_base_ + 64;
    const BlockMasks m =
        classify_block(reinterpret_cast<const std::uint8_t*>(text_.data()), block_base_, text_.size());
    tok_bits_ = m.tok;
    sep_free_bits_ = m.tok | m.wide;
  }

  std::string_view text_;
  std::size_t cursor_ = 0;
  // Byte classes of the 64 bytes [block_base_, block_end_); block_end_ 0
  // before the first block.
  std::size_t block_base_ = 0;
  std::size_t block_end_ = 0;
  std::uint64_t tok_bits_ = 0;
  std::uint64_t sep_free_bits_ = 0;  // tok | wide
};

}  // namespace fulmex::tokenizer::detail
