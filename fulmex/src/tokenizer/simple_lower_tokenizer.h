// `SimpleLowerTokenizer`: `SimpleTokenizer`, then `RemoveLongFilter` with a
// limit, then `LowerCaser`, in one stream. It gives exactly the tokens of
// that chain (texts, offsets, positions with the gaps of dropped tokens,
// the token's state at the end), but tests a token's length before any copy
// and lowercases an ASCII token while copying it out of the input. Its
// `advance_into` writes the lowercased text straight into the caller's
// buffer, with no `Token::text` in between.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fulmex/src/tokenizer/simple_scan.h"
#include "fulmex/tokenizer-api/tokenizer.h"

namespace fulmex::tokenizer {

class SimpleLowerTokenizer final : public tokenizer_api::Tokenizer {
 public:
  // Keeps tokens shorter than `limit` bytes (before lowercasing).
  explicit SimpleLowerTokenizer(std::size_t limit) : limit_(limit) {}
  SimpleLowerTokenizer(const SimpleLowerTokenizer& other) : limit_(other.limit_) {}
  SimpleLowerTokenizer& operator=(const SimpleLowerTokenizer& other) {
    limit_ = other.limit_;
    return *this;
  }

  std::size_t token_length_limit() const { return limit_; }

  class Stream final : public tokenizer_api::TokenStream {
   public:
    void start(std::string_view text, std::size_t limit);
    bool advance() override;
    std::size_t advance_into(std::vector<std::uint8_t>& out, std::size_t at, std::size_t max_len) override;

   private:
    // Moves to the next token shorter than the limit, counting a position
    // for every token passed over; false at the end.
    [[gnu::always_inline]] bool next_kept(detail::TokenSpan& span) {
      while (true) {
        token_.position += 1;  // wraps from the reset value to 0
        if (!scanner_.next_fast(span)) [[unlikely]] {
          token_.text.clear();
          return false;
        }
        token_.offset_from = span.from;
        token_.offset_to = span.to;
        if (span.to - span.from < limit_) [[likely]] return true;
      }
    }
    // `advance_into` past its inline case.
    [[gnu::noinline]] std::size_t advance_into_general(std::vector<std::uint8_t>& out, std::size_t at,
                                                       std::size_t max_len);
    // `advance_into` for a token with non-ASCII characters.
    [[gnu::noinline]] std::size_t write_lowercase_unicode(const detail::TokenSpan& span,
                                                          std::vector<std::uint8_t>& out, std::size_t at,
                                                          std::size_t max_len);

    detail::SimpleScanner scanner_;
    std::size_t limit_ = 0;
    tokenizer_api::Token token_;
    // The lowercase form of a non-ASCII token for `advance_into`.
    std::string buffer_;
  };

  using StreamType = Stream;

  Stream& token_stream(std::string_view text) override;
  std::unique_ptr<tokenizer_api::Tokenizer> box_clone() const override;

 private:
  std::size_t limit_;
  Stream stream_;
};

}  // namespace fulmex::tokenizer
