/*
 * Turns the scanner's byte spans into tokens: `token_stream` restarts the one member stream, and
 * each successful `advance` copies the next span's bytes into its token.
 */
#include "fulmex/src/tokenizer/simple_tokenizer.h"

#include <cstdint>

#include <unicode/uchar.h>

#include "fulmex/src/tokenizer/ascii_scan.h"
#include "text/utf8.h"

namespace fulmex::tokenizer {

using detail::kClass;
using detail::kTok;

namespace detail {

Wide wide_at(std::string_view text, std::size_t pos) {
  const vorn::system::text::Utf8Char ch = vorn::system::text::decode_utf8(text, pos);
  if (!ch.valid) return {1, false};
  return {ch.length, is_token_char(ch.code_point)};
}

}  // namespace detail

bool is_token_char(char32_t c) {
  if (c < 0x80) return kClass[c] == kTok;
  const auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  // Digits are not Alphabetic: U+0663, an Arabic digit, and U+00B2, superscript two, pass only
  // through their number category.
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
  scanner_.start(text);
  set_current(&token_);
  token_.reset();
}

bool SimpleTokenizer::Stream::advance() {
  // Cleared before the scan, so the step that finds no token leaves empty text, a position one
  // higher and the last offsets: after "a b", position 2 and offsets 2 to 3.
  token_.text.clear();
  token_.position += 1;  // wraps from the reset value to 0
  detail::TokenSpan span;
  if (!scanner_.next_fast(span)) return false;
  token_.offset_from = span.from;
  token_.offset_to = span.to;
  token_.text.assign(scanner_.text().data() + span.from, span.to - span.from);
  return true;
}

}  // namespace fulmex::tokenizer
