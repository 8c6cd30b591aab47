// `Token`: the record every token stream fills in and hands out.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

namespace fulmex::tokenizer_api {

struct Token {
  // Byte offsets into the input text: first byte, and one past the last.
  std::uint64_t offset_from = 0;
  std::uint64_t offset_to = 0;
  // Position in the token sequence. A reset token holds the largest value so
  // that a tokenizer's first (wrapping) increment gives 0.
  std::uint64_t position = std::numeric_limits<std::uint64_t>::max();
  // The token's text after filters. Streams reuse one buffer for all tokens.
  std::string text;
  // Number of positions the token spans.
  std::uint64_t position_length = 1;

  // Back to the reset state; keeps the text's buffer.
  void reset() {
    offset_from = 0;
    offset_to = 0;
    position = std::numeric_limits<std::uint64_t>::max();
    text.clear();
    position_length = 1;
  }

  friend bool operator==(const Token&, const Token&) = default;
};

}  // namespace fulmex::tokenizer_api
