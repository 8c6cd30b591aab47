#include "fulmex/src/tokenizer/simple_tokenizer.h"

#include <bit>
#include <cstdint>

#include <unicode/uchar.h>

#include "fulmex/src/tokenizer/ascii_scan.h"
#include "text/utf8.h"

namespace fulmex::tokenizer {

namespace {

using detail::kClass;
using detail::kSep;
using detail::kTok;

// Length of the non-ASCII character at `pos` and whether it belongs to
// tokens; an ill-formed byte is a one-byte separator.
struct Wide {
  std::size_t len;
  bool token_char;
};

Wide wide_at(std::string_view text, std::size_t pos) {
  const vorn::system::text::Utf8Char ch = vorn::system::text::decode_utf8(text, pos);
  if (!ch.valid) return {1, false};
  return {ch.length, is_token_char(ch.code_point)};
}

}  // namespace

bool is_token_char(char32_t c) {
  if (c < 0x80) return kClass[c] == kTok;
  const auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  const std::int8_t type = u_charType(cp);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

SimpleTokenizer::Stream& SimpleTokenizer::token_stream(std::string_view text) {
  stream_.start(text);
  return stream_;
}

std::unique_ptr<tokenizer_api::Tokenizer> SimpleTokenizer::box_clone() const {
  return std::make_unique<SimpleTokenizer>();
}

void SimpleTokenizer::Stream::start(std::string_view text) {
  text_ = text;
  set_current(&token_);
  cursor_ = 0;
  block_loaded_ = false;
  token_.reset();
}

void SimpleTokenizer::Stream::load_block(std::size_t pos) {
  block_base_ = pos & ~std::size_t{63};
  const detail::BlockMasks m =
      detail::classify_block(reinterpret_cast<const std::uint8_t*>(text_.data()), block_base_, text_.size());
  tok_bits_ = m.tok;
  sep_free_bits_ = m.tok | m.wide;
  block_loaded_ = true;
}

std::size_t SimpleTokenizer::Stream::find_non_separator(std::size_t pos) {
  const std::size_t n = text_.size();
  while (pos < n) {
    ensure_block(pos);
    const std::uint64_t m = sep_free_bits_ >> (pos - block_base_);
    if (m != 0) return pos + static_cast<std::size_t>(std::countr_zero(m));
    pos = block_base_ + 64;
  }
  return n;
}

std::size_t SimpleTokenizer::Stream::find_non_ascii_token(std::size_t pos) {
  const std::size_t n = text_.size();
  while (pos < n) {
    ensure_block(pos);
    const std::size_t shift = pos - block_base_;
    // Bits shifted in from the top read as "not a token byte": a result at
    // or past the block's end means the run goes on into the next block.
    const std::uint64_t m = ~(tok_bits_ >> shift);
    const std::size_t found = pos + static_cast<std::size_t>(std::countr_zero(m));
    if (found < block_base_ + 64) return found < n ? found : n;
    pos = block_base_ + 64;
  }
  return n;
}

bool SimpleTokenizer::Stream::advance() {
  token_.text.clear();
  token_.position += 1;  // wraps from the reset value to 0
  const auto* p = reinterpret_cast<const std::uint8_t*>(text_.data());
  const std::size_t n = text_.size();
  std::size_t pos = cursor_;
  while (true) {
    pos = find_non_separator(pos);
    if (pos >= n) {
      cursor_ = n;
      return false;
    }
    if (kClass[p[pos]] == kTok) break;
    const Wide w = wide_at(text_, pos);
    if (w.token_char) break;
    pos += w.len;
  }
  const std::size_t start = pos;
  while (true) {
    pos = find_non_ascii_token(pos);
    if (pos >= n || kClass[p[pos]] == kSep) break;
    const Wide w = wide_at(text_, pos);
    if (!w.token_char) break;
    pos += w.len;
  }
  cursor_ = pos;
  token_.offset_from = start;
  token_.offset_to = pos;
  token_.text.assign(text_.data() + start, pos - start);
  return true;
}

}  // namespace fulmex::tokenizer
