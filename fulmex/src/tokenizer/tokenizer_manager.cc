/*
 * Fills and serves the map of named analyzers. The default constructor first delegates to the
 * empty one, which allocates the shared map, and then registers the built-in analyzers through the
 * same method callers use. Registration holds the mutex exclusively, while get holds it shared and
 * clones the analyzer before letting go.
 */
#include "fulmex/src/tokenizer/tokenizer_manager.h"

#include <mutex>
#include <utility>

#include "fulmex/src/tokenizer/raw_tokenizer.h"
#include "fulmex/src/tokenizer/simple_lower_tokenizer.h"
#include "fulmex/src/tokenizer/stemmer.h"
#include "fulmex/src/tokenizer/whitespace_tokenizer.h"

namespace fulmex::tokenizer {

namespace {
// Longer tokens are noise (hashes, base64, glued words) and bloat the terms.
constexpr std::size_t kDefaultMaxTokenLen = 40;
}  // namespace

TextAnalyzer default_analyzer() {
  // SimpleTokenizer, RemoveLongFilter and LowerCaser in one pass.
  return TextAnalyzer::from(SimpleLowerTokenizer(kDefaultMaxTokenLen));
}

TextAnalyzer en_stem_analyzer() {
  // The tokenizer already lowercases, which the stemmer relies on, so no LowerCaser stands between
  // them.
  return TextAnalyzer::builder(SimpleLowerTokenizer(kDefaultMaxTokenLen))
      .filter(Stemmer(Language::kEnglish))
      .build();
}

TokenizerManager::TokenizerManager() : TokenizerManager(Empty{}) {
  register_tokenizer("raw", TextAnalyzer::from(RawTokenizer()));
  register_tokenizer("default", default_analyzer());
  register_tokenizer("en_stem", en_stem_analyzer());
  register_tokenizer("whitespace", TextAnalyzer::from(WhitespaceTokenizer()));
}

TokenizerManager TokenizerManager::new_empty() { return TokenizerManager(Empty{}); }

void TokenizerManager::register_tokenizer(std::string_view name, TextAnalyzer analyzer) {
  // Declared before the inner scope so that it outlives the lock; destroying an old chain then
  // does not hold up other threads.
  std::optional<TextAnalyzer> replaced;
  {
    std::unique_lock lock(shared_->mutex);
    auto it = shared_->analyzers.find(name);
    if (it == shared_->analyzers.end()) {
      shared_->analyzers.emplace(std::string(name), std::move(analyzer));
    } else {
      replaced.emplace(std::move(it->second));
      it->second = std::move(analyzer);
    }
  }
  // `replaced` is released here, outside the lock.
}

std::optional<TextAnalyzer> TokenizerManager::get(std::string_view name) const {
  // The lock must last through the return, since the clone reads the registered analyzer, which a
  // concurrent registration could replace.
  std::shared_lock lock(shared_->mutex);
  auto it = shared_->analyzers.find(name);
  if (it == shared_->analyzers.end()) return std::nullopt;
  return it->second;  // a box_clone, never the registered instance
}

}  // namespace fulmex::tokenizer
