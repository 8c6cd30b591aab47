// `LowerCaser`: lowercases every token. An all-ASCII text is changed in
// place (A-Z to a-z); any other text gets the full Unicode lowercase mapping
// of each character on its own (one character may become up to three; no
// context rules, so a final capital sigma also becomes σ).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "fulmex/src/tokenizer/ascii_scan.h"
#include "fulmex/tokenizer-api/tokenizer.h"

namespace fulmex::tokenizer {

// Appends the lowercase form of `text` to `out`, character by character.
// Bytes of ill-formed UTF-8 are copied unchanged.
void to_lowercase_unicode(std::string_view text, std::string& out);

class LowerCaser final : public tokenizer_api::TokenFilter {
 public:
  // The filter's stream over an inner stream of type `Inner` (a concrete
  // final stream type, or TokenStream for any).
  template <typename Inner>
  class Stream final : public tokenizer_api::TokenStream {
   public:
    void start(Inner& inner, const LowerCaser&) {
      inner_ = &inner;
      buffer_.clear();
      set_current(nullptr);
    }
    bool advance() override {
      if (!inner_->advance()) return false;
      tokenizer_api::Token& token = inner_->token_mut();
      set_current(&token);
      // A non-ASCII text may come back with its ASCII part lowercased;
      // lowercasing is per character, so the full pass maps it the same.
      if (!detail::lowercase_ascii_in_place(token.text)) {
        buffer_.clear();
        buffer_.reserve(50);
        to_lowercase_unicode(token.text, buffer_);
        std::swap(token.text, buffer_);
      }
      return true;
    }

   private:
    Inner* inner_ = nullptr;
    std::string buffer_;
  };

  tokenizer_api::TokenStream& filter(tokenizer_api::TokenStream& inner) override;
  std::unique_ptr<tokenizer_api::TokenFilter> box_clone() const override;

 private:
  Stream<tokenizer_api::TokenStream> dynamic_;
};

}  // namespace fulmex::tokenizer
