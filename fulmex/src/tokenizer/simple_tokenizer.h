// `SimpleTokenizer`: tokens are the maximal runs of alphanumeric characters
// (ASCII letters and digits, and any character with the Unicode Alphabetic
// property or in a Unicode number category Nd, Nl, No); everything else
// separates. Token texts are the input's bytes, unchanged.
//
// Input that is not valid UTF-8 is tolerated: each byte of an ill-formed
// sequence counts as one separator.
#pragma once

#include <memory>
#include <string_view>

#include "fulmex/src/tokenizer/simple_scan.h"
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
    detail::SimpleScanner scanner_;
    tokenizer_api::Token token_;
  };

  using StreamType = Stream;

  Stream& token_stream(std::string_view text) override;
  std::unique_ptr<tokenizer_api::Tokenizer> box_clone() const override;

 private:
  Stream stream_;
};

}  // namespace fulmex::tokenizer
