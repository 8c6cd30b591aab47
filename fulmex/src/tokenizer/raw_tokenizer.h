// `RawTokenizer`: the whole text as one token (also when it is empty), at
// position 0 with offsets 0 to the text's byte length.
#pragma once

#include <memory>
#include <string_view>

#include "fulmex/tokenizer-api/tokenizer.h"

namespace fulmex::tokenizer {

class RawTokenizer final : public tokenizer_api::Tokenizer {
 public:
  // The stream type, named so that filters can wrap it without virtual
  // calls (see text_analyzer.h).
  class Stream final : public tokenizer_api::TokenStream {
   public:
    void start(std::string_view text);
    bool advance() override;

   private:
    bool has_token_ = false;
    tokenizer_api::Token token_;
  };

  using StreamType = Stream;

  Stream& token_stream(std::string_view text) override;
  std::unique_ptr<tokenizer_api::Tokenizer> box_clone() const override;

 private:
  Stream stream_;
};

}  // namespace fulmex::tokenizer
