// `SimpleTokenizer`: tokens are the maximal runs of alphanumeric characters
// (ASCII letters and digits, and any character with the Unicode Alphabetic
// property or in a Unicode number category Nd, Nl, No); everything else
// separates. Token texts are the input's bytes, unchanged.
//
// Input that is not valid UTF-8 is tolerated: each byte of an ill-formed
// sequence counts as one separator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "fulmex/tokenizer-api/tokenizer.h"

namespace fulmex::tokenizer {

// True for the characters `SimpleTokenizer` keeps inside tokens.
bool is_token_char(char32_t c);

class SimpleTokenizer final : public tokenizer_api::Tokenizer {
 public:
  // The stream type, named so that filters can wrap it without virtual
  // calls (see text_analyzer.h).
  class Stream final : public tokenizer_api::TokenStream {
   public:
    void start(std::string_view text);
    bool advance() override;

   private:
    // The first index >= pos that is not an ASCII separator, or n.
    std::size_t find_non_separator(std::size_t pos);
    // The first index >= pos that is not an ASCII letter or digit, or n.
    std::size_t find_non_ascii_token(std::size_t pos);
    // Makes the cached block the one holding `pos` (< n).
    void ensure_block(std::size_t pos) {
      if (!block_loaded_ || pos >= block_base_ + 64) load_block(pos);
    }
    void load_block(std::size_t pos);

    std::string_view text_;
    std::size_t cursor_ = 0;
    tokenizer_api::Token token_;
    // Byte classes of the 64 bytes from block_base_ (see ascii_scan.h).
    bool block_loaded_ = false;
    std::size_t block_base_ = 0;
    std::uint64_t tok_bits_ = 0;
    std::uint64_t sep_free_bits_ = 0;  // tok | wide
  };

  using StreamType = Stream;

  Stream& token_stream(std::string_view text) override;
  std::unique_ptr<tokenizer_api::Tokenizer> box_clone() const override;

 private:
  Stream stream_;
};

}  // namespace fulmex::tokenizer
