// `WhitespaceTokenizer`: tokens are the maximal runs of bytes other than the
// five ASCII separators tab, line feed, form feed, carriage return and space.
// Vertical tab and all non-ASCII white space belong to tokens.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "fulmex/tokenizer-api/tokenizer.h"

namespace fulmex::tokenizer {

class WhitespaceTokenizer final : public tokenizer_api::Tokenizer {
 public:
  // The stream type, named so that filters can wrap it without virtual
  // calls (see text_analyzer.h).
  class Stream final : public tokenizer_api::TokenStream {
   public:
    void start(std::string_view text);
    bool advance() override;

   private:
    std::string_view text_;
    std::size_t cursor_ = 0;
    tokenizer_api::Token token_;
  };

  using StreamType = Stream;

  Stream& token_stream(std::string_view text) override;
  std::unique_ptr<tokenizer_api::Tokenizer> box_clone() const override;

 private:
  Stream stream_;
};

}  // namespace fulmex::tokenizer
