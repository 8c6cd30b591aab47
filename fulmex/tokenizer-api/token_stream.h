// `TokenStream`: a cursor over the tokens of one text.
//
// `advance` moves to the next token; `token`/`token_mut` then give it. The
// token is owned by the stream (or by the tokenizer behind it) and reused:
// a reference stays valid, with changing contents, until the stream is
// dropped or restarted.
//
// `token` and `token_mut` read a pointer that each stream keeps current, so
// a chain of filters costs one virtual call per token (`advance`) and not one
// per layer and access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fulmex/tokenizer-api/token.h"

namespace fulmex::tokenizer_api {

class TokenStream {
 public:
  virtual ~TokenStream() = default;

  // Moves to the next token; false when there is none.
  virtual bool advance() = 0;

  // The current token. Streams of a tokenizer have one from the start (the
  // reset token); a filter's stream and a pre-tokenized stream only after an
  // `advance`. Without one the process stops (see `no_current_token`).
  const Token& token() const {
    if (current_ == nullptr) [[unlikely]] no_current_token();
    return *current_;
  }
  Token& token_mut() {
    if (current_ == nullptr) [[unlikely]] no_current_token();
    return *current_;
  }

  // What `advance_into` gives at the end of the stream.
  static constexpr std::size_t kNoToken = ~std::size_t{0};

  // `advance`, and the token's text (after filters) also written to `out`
  // from index `at` on, growing `out` as needed (never shrinking it): the
  // text's length, or kNoToken at the end. A text longer than `max_len`
  // bytes is not written, only its length given. Bytes of `out` before `at`
  // are kept; those past the text may change. Streams that can make the
  // text straight into `out` do so and leave `Token::text` unspecified; the
  // other fields of the token are always those `advance` would give. This
  // saves the indexer a copy per token.
  virtual std::size_t advance_into(std::vector<std::uint8_t>& out, std::size_t at, std::size_t max_len);

  // `advance`, then the current token, or nullptr at the end.
  const Token* next() { return advance() ? &token() : nullptr; }

  // Calls `sink(const Token&)` with every remaining token.
  template <typename Sink>
  void process(Sink&& sink) {
    while (advance()) sink(token());
  }

 protected:
  TokenStream() = default;
  TokenStream(const TokenStream&) = default;
  TokenStream& operator=(const TokenStream&) = default;

  // Makes `out` at least `size` bytes long, doubling it at the least, so a
  // buffer reused from token to token is grown only a few times.
  static void grow_to(std::vector<std::uint8_t>& out, std::size_t size);

  // What `token` and `token_mut` give from now on; nullptr for none.
  void set_current(Token* token) { current_ = token; }

  // Stops the process: a caller asked for a token the stream does not have.
  // The default text is "TokenStream not initialized. You should call
  // advance() at least once.".
  [[noreturn]] virtual void no_current_token() const;

 private:
  Token* current_ = nullptr;
};

}  // namespace fulmex::tokenizer_api
