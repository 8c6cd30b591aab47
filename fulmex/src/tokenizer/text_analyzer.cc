/*
 * Joins a tokenizer and a list of filters chosen at run time into one tokenizer. from_boxed wraps
 * them in a FilterChain, whose token_stream threads the text's stream through the filters in list
 * order and whose box_clone copies every layer.
 */
#include "fulmex/src/tokenizer/text_analyzer.h"

namespace fulmex::tokenizer {

namespace {

// A tokenizer with its filters, as one tokenizer.
class FilterChain final : public tokenizer_api::Tokenizer {
 public:
  FilterChain(std::unique_ptr<tokenizer_api::Tokenizer> tokenizer,
              std::vector<std::unique_ptr<tokenizer_api::TokenFilter>> filters)
      : tokenizer_(std::move(tokenizer)), filters_(std::move(filters)) {}

  tokenizer_api::TokenStream& token_stream(std::string_view text) override {
    tokenizer_api::TokenStream* stream = &tokenizer_->token_stream(text);
    // Each filter wraps the stream built so far: with filters A then B the result is B over A over
    // the tokenizer.
    for (auto& f : filters_) stream = &f->filter(*stream);
    return *stream;
  }

  std::unique_ptr<tokenizer_api::Tokenizer> box_clone() const override {
    std::vector<std::unique_ptr<tokenizer_api::TokenFilter>> filters;
    filters.reserve(filters_.size());
    for (const auto& f : filters_) filters.push_back(f->box_clone());
    return std::make_unique<FilterChain>(tokenizer_->box_clone(), std::move(filters));
  }

 private:
  std::unique_ptr<tokenizer_api::Tokenizer> tokenizer_;
  std::vector<std::unique_ptr<tokenizer_api::TokenFilter>> filters_;
};

}  // namespace

TextAnalyzer TextAnalyzer::from_boxed(std::unique_ptr<tokenizer_api::Tokenizer> tokenizer,
                                      std::vector<std::unique_ptr<tokenizer_api::TokenFilter>> filters) {
  // Without filters the tokenizer is held directly, which saves a wrapper and its extra virtual
  // call.
  if (filters.empty()) return TextAnalyzer(std::move(tokenizer));
  return TextAnalyzer(std::make_unique<FilterChain>(std::move(tokenizer), std::move(filters)));
}

}  // namespace fulmex::tokenizer
