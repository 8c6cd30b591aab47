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

bool SimpleLowerTokenizer::Stream::next_kept(detail::TokenSpan& span) {
  while (true) {
    token_.position += 1;  // wraps from the reset value to 0
    if (!scanner_.next(span)) {
      token_.text.clear();
      return false;
    }
    token_.offset_from = span.from;
    token_.offset_to = span.to;
    if (span.to - span.from < limit_) return true;
  }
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
  detail::TokenSpan span;
  if (!next_kept(span)) return kNoToken;
  set_current(&token_);
  const std::size_t len = span.to - span.from;
  const auto* src = reinterpret_cast<const std::uint8_t*>(scanner_.text().data()) + span.from;
  if (span.ascii) [[likely]] {
    // ASCII lowercasing keeps the length: test it before writing anything.
    if (len > max_len) return len;
    if (out.size() < at + len) grow_to(out, at + len);
    detail::lowercase_ascii_copy(out.data() + at, src, len);
    return len;
  }
  buffer_.clear();
  to_lowercase_unicode(scanner_.text().substr(span.from, len), buffer_);
  const std::size_t n = buffer_.size();
  if (n > max_len) return n;
  if (out.size() < at + n) grow_to(out, at + n);
  common::copy_short(out.data() + at, reinterpret_cast<const std::uint8_t*>(buffer_.data()), n);
  return n;
}

}  // namespace fulmex::tokenizer
