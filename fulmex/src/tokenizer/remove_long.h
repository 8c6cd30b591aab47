// `RemoveLongFilter`: drops tokens whose text is `limit` bytes or longer
// (UTF-8 length after earlier filters). The dropped tokens' positions are not
// reused, so the positions of the kept tokens show the gaps.
#pragma once

#include <cstddef>
#include <memory>

#include "fulmex/tokenizer-api/tokenizer.h"

namespace fulmex::tokenizer {

class RemoveLongFilter final : public tokenizer_api::TokenFilter {
 public:
  // Keeps tokens shorter than `limit` bytes.
  static RemoveLongFilter limit(std::size_t limit) { return RemoveLongFilter(limit); }

  std::size_t token_length_limit() const { return limit_; }

  // The filter's stream over an inner stream of type `Inner` (a concrete
  // final stream type, or TokenStream for any).
  template <typename Inner>
  class Stream final : public tokenizer_api::TokenStream {
   public:
    void start(Inner& inner, const RemoveLongFilter& filter) {
      inner_ = &inner;
      limit_ = filter.limit_;
      set_current(nullptr);
    }
    bool advance() override {
      while (inner_->advance()) {
        tokenizer_api::Token& t = inner_->token_mut();
        if (t.text.size() < limit_) {
          set_current(&t);
          return true;
        }
      }
      return false;
    }

   private:
    Inner* inner_ = nullptr;
    std::size_t limit_ = 0;
  };

  tokenizer_api::TokenStream& filter(tokenizer_api::TokenStream& inner) override;
  std::unique_ptr<tokenizer_api::TokenFilter> box_clone() const override;

 private:
  explicit RemoveLongFilter(std::size_t limit) : limit_(limit) {}

  std::size_t limit_;
  Stream<tokenizer_api::TokenStream> dynamic_;
};

}  // namespace fulmex::tokenizer
