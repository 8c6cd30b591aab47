// `TextAnalyzer`: one tokenizer followed by its token filters, behind one
// pointer.
//
//   TextAnalyzer a = TextAnalyzer::builder(SimpleTokenizer())
//                        .filter(RemoveLongFilter::limit(40))
//                        .filter(LowerCaser())
//                        .build();
//   TokenStream& s = a.token_stream("Hello World");
//   while (s.advance()) use(s.token());
//
// The builder composes the chain by type (`FilteredTokenizer`), so inside it
// every layer calls the next directly and only the outermost `advance` is a
// virtual call. Filters used this way provide `template <class Inner> class
// Stream` with `start(Inner&, const Filter&)`; tokenizers name their stream
// type `StreamType` and return it from `token_stream`. Chains of filters
// known only at run time use `from_boxed`.
//
// The stream lives inside the analyzer: it is valid until the next
// `token_stream` call or the analyzer's destruction, so one analyzer serves
// one stream at a time. Copying an analyzer copies the whole chain with its
// own token and buffers (`box_clone`).
#pragma once

#include <concepts>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "fulmex/tokenizer-api/tokenizer.h"

namespace fulmex::tokenizer {

// What an analyzer holds: any tokenizer, a filtered chain included.
using BoxableTokenizer = tokenizer_api::Tokenizer;

// Tokenizer `T` followed by filter `F`, as one tokenizer.
template <typename T, typename F>
class FilteredTokenizer final : public tokenizer_api::Tokenizer {
 public:
  using StreamType = typename F::template Stream<typename T::StreamType>;

  FilteredTokenizer(T inner, F filter) : inner_(std::move(inner)), filter_(std::move(filter)) {}
  FilteredTokenizer(const FilteredTokenizer&) = default;

  StreamType& token_stream(std::string_view text) override {
    stream_.start(inner_.token_stream(text), filter_);
    return stream_;
  }
  std::unique_ptr<tokenizer_api::Tokenizer> box_clone() const override {
    return std::make_unique<FilteredTokenizer>(*this);
  }

 private:
  T inner_;
  F filter_;
  StreamType stream_;
};

template <typename T>
class TextAnalyzerBuilder;

class TextAnalyzer {
 public:
  // An analyzer of `tokenizer` alone. Requires a non-null tokenizer.
  explicit TextAnalyzer(std::unique_ptr<BoxableTokenizer> tokenizer) : analyzer_(std::move(tokenizer)) {}
  template <std::derived_from<tokenizer_api::Tokenizer> T>
  static TextAnalyzer from(T tokenizer) {
    return TextAnalyzer(std::make_unique<T>(std::move(tokenizer)));
  }
  // A chain assembled at run time; each layer is a virtual call.
  static TextAnalyzer from_boxed(std::unique_ptr<tokenizer_api::Tokenizer> tokenizer,
                                 std::vector<std::unique_ptr<tokenizer_api::TokenFilter>> filters);

  template <std::derived_from<tokenizer_api::Tokenizer> T>
  static TextAnalyzerBuilder<T> builder(T tokenizer) {
    return TextAnalyzerBuilder<T>(std::move(tokenizer));
  }

  TextAnalyzer(const TextAnalyzer& other) : analyzer_(other.analyzer_->box_clone()) {}
  TextAnalyzer& operator=(const TextAnalyzer& other) {
    if (this != &other) analyzer_ = other.analyzer_->box_clone();
    return *this;
  }
  TextAnalyzer(TextAnalyzer&&) noexcept = default;
  TextAnalyzer& operator=(TextAnalyzer&&) noexcept = default;

  // Resets the token and the filters' buffers and starts the chained stream
  // over `text`. Valid until the next call or the analyzer's destruction;
  // `text` must outlive its use.
  tokenizer_api::TokenStream& token_stream(std::string_view text) { return analyzer_->token_stream(text); }

 private:
  std::unique_ptr<BoxableTokenizer> analyzer_;
};

template <typename T>
class TextAnalyzerBuilder {
 public:
  explicit TextAnalyzerBuilder(T tokenizer) : tokenizer_(std::move(tokenizer)) {}

  // Appends a filter; filters see tokens in the order they were added.
  template <typename F>
  TextAnalyzerBuilder<FilteredTokenizer<T, F>> filter(F f) && {
    return TextAnalyzerBuilder<FilteredTokenizer<T, F>>(FilteredTokenizer<T, F>(std::move(tokenizer_), std::move(f)));
  }

  TextAnalyzer build() && { return TextAnalyzer(std::make_unique<T>(std::move(tokenizer_))); }

 private:
  T tokenizer_;
};

}  // namespace fulmex::tokenizer
