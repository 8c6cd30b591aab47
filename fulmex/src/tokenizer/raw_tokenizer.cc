/*
 * Gives the whole text as one unchanged token, with offsets from 0 to its size in bytes.
 */
#include "fulmex/src/tokenizer/raw_tokenizer.h"

namespace fulmex::tokenizer {

RawTokenizer::Stream& RawTokenizer::token_stream(std::string_view text) {
  stream_.start(text);
  return stream_;
}

std::unique_ptr<tokenizer_api::Tokenizer> RawTokenizer::box_clone() const {
  return std::make_unique<RawTokenizer>();
}

void RawTokenizer::Stream::start(std::string_view text) {
  set_current(&token_);
  token_.reset();
  token_.offset_from = 0;
  token_.offset_to = text.size();
  token_.position = 0;
  token_.text.assign(text.data(), text.size());
  token_.position_length = 1;
  has_token_ = true;
}

// The flag is cleared on the first call, so each start yields exactly one token, even for an empty
// text.
bool RawTokenizer::Stream::advance() {
  const bool result = has_token_;
  has_token_ = false;
  return result;
}

}  // namespace fulmex::tokenizer
