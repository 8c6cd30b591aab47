#include "fulmex/src/tokenizer/whitespace_tokenizer.h"

namespace fulmex::tokenizer {

namespace {

// Separators are ASCII, and UTF-8 never uses ASCII byte values inside a
// multi-byte character, so scanning bytes cuts only between characters.
inline bool is_separator(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

}  // namespace

WhitespaceTokenizer::Stream& WhitespaceTokenizer::token_stream(std::string_view text) {
  stream_.start(text);
  return stream_;
}

std::unique_ptr<tokenizer_api::Tokenizer> WhitespaceTokenizer::box_clone() const {
  return std::make_unique<WhitespaceTokenizer>();
}

void WhitespaceTokenizer::Stream::start(std::string_view text) {
  text_ = text;
  set_current(&token_);
  cursor_ = 0;
  token_.reset();
}

bool WhitespaceTokenizer::Stream::advance() {
  token_.text.clear();
  token_.position += 1;  // wraps from the reset value to 0
  const std::size_t n = text_.size();
  std::size_t pos = cursor_;
  while (pos < n && is_separator(text_[pos])) ++pos;
  if (pos >= n) {
    cursor_ = n;
    return false;
  }
  const std::size_t start = pos;
  while (pos < n && !is_separator(text_[pos])) ++pos;
  cursor_ = pos;
  token_.offset_from = start;
  token_.offset_to = pos;
  token_.text.assign(text_.data() + start, pos - start);
  return true;
}

}  // namespace fulmex::tokenizer
