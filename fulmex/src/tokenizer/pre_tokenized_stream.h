// `PreTokenizedStream`: the token stream of a `PreTokenizedString`, giving
// its listed tokens unchanged, in list order.
#pragma once

#include <cstddef>
#include <utility>

#include "fulmex/tokenizer-api/pre_tokenized_string.h"
#include "fulmex/tokenizer-api/token_stream.h"

namespace fulmex::tokenizer {

class PreTokenizedStream final : public tokenizer_api::TokenStream {
 public:
  // Takes the string; the cursor starts before its first token.
  explicit PreTokenizedStream(tokenizer_api::PreTokenizedString value) : value_(std::move(value)) {}
  PreTokenizedStream(const PreTokenizedStream&) = delete;
  PreTokenizedStream& operator=(const PreTokenizedStream&) = delete;

  // Afterwards `token` and `token_mut` require that it answered true;
  // otherwise the process stops ("TokenStream not initialized. You should
  // call advance() at least once." before the first advance).
  bool advance() override;

 private:
  [[noreturn]] void no_current_token() const override;

  tokenizer_api::PreTokenizedString value_;
  // Index of the current token plus one; 0 before the first advance.
  std::size_t next_ = 0;
};

}  // namespace fulmex::tokenizer
