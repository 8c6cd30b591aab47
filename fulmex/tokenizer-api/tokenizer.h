// The interfaces of tokenizers and token filters.
//
// A tokenizer owns the stream it hands out, with its token and buffers, and
// restarts it on every `token_stream` call: one tokenizer serves one stream
// at a time, and a caller that needs two streams at once clones the
// tokenizer. This keeps indexing free of an allocation per text value.
#pragma once

#include <memory>
#include <string_view>

#include "fulmex/tokenizer-api/token_stream.h"

namespace fulmex::tokenizer_api {

class Tokenizer {
 public:
  virtual ~Tokenizer() = default;

  // Restarts this tokenizer's stream over `text`, with a reset token. The
  // stream borrows `text` and this tokenizer: it is valid until the next
  // `token_stream` call or the tokenizer's destruction, and `text` must
  // outlive its use.
  virtual TokenStream& token_stream(std::string_view text) = 0;

  // A deep copy with its own token and buffers.
  virtual std::unique_ptr<Tokenizer> box_clone() const = 0;
};

class TokenFilter {
 public:
  virtual ~TokenFilter() = default;

  // Restarts this filter's stream over `inner`, clearing the filter's
  // buffers. The returned stream borrows `inner` and this filter: valid until
  // the next `filter` call or the filter's destruction.
  virtual TokenStream& filter(TokenStream& inner) = 0;

  // A deep copy with its own buffers.
  virtual std::unique_ptr<TokenFilter> box_clone() const = 0;
};

}  // namespace fulmex::tokenizer_api
