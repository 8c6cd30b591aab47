// `FacetTokenizer`: the tokens of a facet value are its ancestors' encoded
// texts, root first, then the facet itself. A facet's encoded text is its
// path segments separated by the byte 0x00; the root facet's is empty.
//
// For the encoded text "a" 00 "b" the tokens are "", "a" and "a" 00 "b"; for
// the root only "". The token text is extended, never cleared, between
// tokens, and every token keeps position 0 with offsets 0.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "fulmex/tokenizer-api/tokenizer.h"

namespace fulmex::tokenizer {

class FacetTokenizer final : public tokenizer_api::Tokenizer {
 public:
  // The stream type, named so that filters can wrap it without virtual
  // calls (see text_analyzer.h).
  class Stream final : public tokenizer_api::TokenStream {
   public:
    void start(std::string_view encoded);
    bool advance() override;

   private:
    enum class State { kRootFacet, kUpToPosition, kTerminated };

    std::string_view text_;
    State state_ = State::kTerminated;
    std::size_t cursor_ = 0;
    tokenizer_api::Token token_;
  };

  using StreamType = Stream;

  // `encoded` is the facet's encoded text (bytes, segments split by 0x00).
  Stream& token_stream(std::string_view encoded) override;
  std::unique_ptr<tokenizer_api::Tokenizer> box_clone() const override;

 private:
  Stream stream_;
};

}  // namespace fulmex::tokenizer
