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
