#include "fulmex/src/tokenizer/pre_tokenized_stream.h"

#include "fulmex/common/panic.h"

namespace fulmex::tokenizer {

bool PreTokenizedStream::advance() {
  // Stays one past the end once there, so the stream keeps answering false.
  if (next_ <= value_.tokens.size()) ++next_;
  const bool has_token = next_ <= value_.tokens.size();
  set_current(has_token ? &value_.tokens[next_ - 1] : nullptr);
  return has_token;
}

void PreTokenizedStream::no_current_token() const {
  if (next_ == 0) common::panic("TokenStream not initialized. You should call advance() at least once.");
  common::panic("TokenStream exhausted: advance() answered false.");
}

}  // namespace fulmex::tokenizer
