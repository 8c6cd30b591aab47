#include "fulmex/src/tokenizer/simple_lower_tokenizer.h"

#include "fulmex/common/short_bytes.h"
#include "fulmex/src/tokenizer/ascii_scan.h"
#include "fulmex/src/tokenizer/lower_caser.h"

namespace fulmex::tokenizer {

SimpleLowerTokenizer::Stream& SimpleLowerTokenizer::token_stream(std::string_view text) {
  stream_.start(text, limit_);
  return stream_;
}

std::unique_ptr<tokenizer_api::Tokenizer> SimpleLowerTokenizer::box_clone() const {
  return std::make_unique<SimpleLowerTokenizer>(limit_);
}

void SimpleLowerTokenizer::Stream::start(std::string_view text, std::size_t limit) {
  scanner_.start(text);
  limit_ = limit;
  token_.reset();
  // As the filters of the chain: no current token before the first kept one.
  set_current(nullptr);
}

bool SimpleLowerTokenizer::Stream::advance() {
  detail::TokenSpan span;
  if (!next_kept(span)) return false;
  set_current(&token_);
  const std::string_view text = scanner_.text().substr(span.from, span.to - span.from);
  if (span.ascii) {
    token_.text.assign(text);
    auto* p = reinterpret_cast<std::uint8_t*>(token_.text.data());
    detail::lowercase_ascii_copy(p, p, text.size());
  } else {
    token_.text.clear();
    to_lowercase_unicode(text, token_.text);
  }
  return true;
}

std::size_t SimpleLowerTokenizer::Stream::advance_into(std::vector<std::uint8_t>& out, std::size_t at,
                                                       std::size_t max_len) {
  // Most tokens: ASCII, inside the cached block, short enough, with room in
  // `out` and 16 bytes of text from their start. They take no call and no
  // saved register; everything else goes on to the general case, which
  // starts over from the same place.
  std::size_t from;
  std::size_t to;
  if (scanner_.peek_fast(from, to)) [[likely]] {
    const std::size_t len = to - from;
    const std::size_t rounded = (len + 15) & ~std::size_t{15};
    const std::string_view text = scanner_.text();
    if (len < limit_ && len <= max_len && out.size() >= at + rounded && from + rounded <= text.size()) [[likely]] {
      scanner_.move_to(to);
      token_.position += 1;
      token_.offset_from = from;
      token_.offset_to = to;
      set_current(&token_);
      // The bytes read past the token are the text's; those written past it
      // are the caller's to overwrite.
      detail::lowercase_ascii_copy_rounded(out.data() + at, reinterpret_cast<const std::uint8_t*>(text.data()) + from,
                                           len);
      return len;
    }
  }
  return advance_into_general(out, at, max_len);
}

std::size_t SimpleLowerTokenizer::Stream::advance_into_general(std::vector<std::uint8_t>& out, std::size_t at,
                                                               std::size_t max_len) {
  detail::TokenSpan span;
  if (!next_kept(span)) return kNoToken;
  set_current(&token_);
  if (!span.ascii) return write_lowercase_unicode(span, out, at, max_len);
  // ASCII lowercasing keeps the length: test it before writing anything.
  const std::size_t len = span.to - span.from;
  if (len > max_len) return len;
  const std::size_t rounded = (len + 15) & ~std::size_t{15};
  if (out.size() < at + rounded) grow_to(out, at + rounded);
  const std::string_view text = scanner_.text();
  const auto* src = reinterpret_cast<const std::uint8_t*>(text.data()) + span.from;
  if (span.from + rounded <= text.size()) {
    detail::lowercase_ascii_copy_rounded(out.data() + at, src, len);
  } else {
    detail::lowercase_ascii_copy(out.data() + at, src, len);
  }
  return len;
}

std::size_t SimpleLowerTokenizer::Stream::write_lowercase_unicode(const detail::TokenSpan& span,
                                                                  std::vector<std::uint8_t>& out, std::size_t at,
                                                                  std::size_t max_len) {
  buffer_.clear();
  to_lowercase_unicode(scanner_.text().substr(span.from, span.to - span.from), buffer_);
  const std::size_t n = buffer_.size();
  if (n > max_len) return n;
  if (out.size() < at + n) grow_to(out, at + n);
  common::copy_short(out.data() + at, reinterpret_cast<const std::uint8_t*>(buffer_.data()), n);
  return n;
}

}  // namespace fulmex::tokenizer
