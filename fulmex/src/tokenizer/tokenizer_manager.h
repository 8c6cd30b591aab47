// `TokenizerManager`: the registry of analyzers by name.
//
// Copies of a manager share one map (behind a read-write lock), so an
// analyzer registered through one copy is seen by all. `get` hands out a
// private copy of the registered analyzer, which the caller owns and uses
// without any lock.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "fulmex/src/tokenizer/text_analyzer.h"

namespace fulmex::tokenizer {

class TokenizerManager {
 public:
  // A registry with the default analyzers:
  //   "raw"        RawTokenizer
  //   "default"    SimpleTokenizer, RemoveLongFilter(40), LowerCaser
  //   "en_stem"    SimpleTokenizer, RemoveLongFilter(40), LowerCaser, Stemmer(English)
  //   "whitespace" WhitespaceTokenizer
  TokenizerManager();
  // A registry without analyzers.
  static TokenizerManager new_empty();

  // Registers `analyzer` under `name`, replacing any analyzer of that name.
  void register_tokenizer(std::string_view name, TextAnalyzer analyzer);
  // A copy of the analyzer registered under `name` (exact bytes), or nullopt.
  std::optional<TextAnalyzer> get(std::string_view name) const;

 private:
  struct Shared {
    mutable std::shared_mutex mutex;
    std::map<std::string, TextAnalyzer, std::less<>> analyzers;
  };
  struct Empty {};
  explicit TokenizerManager(Empty) : shared_(std::make_shared<Shared>()) {}

  std::shared_ptr<Shared> shared_;
};

// The analyzers of the default registry, one by one.
TextAnalyzer default_analyzer();
TextAnalyzer en_stem_analyzer();

}  // namespace fulmex::tokenizer
