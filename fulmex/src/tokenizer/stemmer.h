// `Stemmer`: replaces every token's text with its Snowball stem in the
// filter's language. Token texts are expected in lowercase UTF-8 (the
// stemmers are defined on lowercase words), so the filter comes after
// `LowerCaser`.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "fulmex/tokenizer-api/tokenizer.h"

struct sb_stemmer;

namespace fulmex::tokenizer {

enum class Language {
  kArabic,
  kDanish,
  kDutch,
  kEnglish,
  kFinnish,
  kFrench,
  kGerman,
  kGreek,
  kHungarian,
  kItalian,
  kNorwegian,
  kPortuguese,
  kRomanian,
  kRussian,
  kSpanish,
  kSwedish,
  kTamil,
  kTurkish,
};

// The Snowball algorithm name of a language ("english").
std::string_view snowball_name(Language language);

// Stems one word in place with `stemmer`; leaves it as it is when the
// library cannot (a word beyond its int length, or no memory).
void stem_in_place(sb_stemmer* stemmer, std::string& word);

class Stemmer final : public tokenizer_api::TokenFilter {
 public:
  // A stemmer for `language`. Every language above ships with the platform's
  // Snowball library; one missing there stops the process, as a broken
  // installation.
  explicit Stemmer(Language language = Language::kEnglish);
  ~Stemmer() override;
  // A copy gets a Snowball stemmer of its own (they keep per-word state).
  Stemmer(const Stemmer& other) : Stemmer(other.language_) {}
  Stemmer& operator=(const Stemmer& other);
  Stemmer(Stemmer&&) noexcept = default;
  Stemmer& operator=(Stemmer&&) noexcept = default;

  Language language() const { return language_; }

  // The filter's stream over an inner stream of type `Inner` (a concrete
  // final stream type, or TokenStream for any).
  template <typename Inner>
  class Stream final : public tokenizer_api::TokenStream {
   public:
    void start(Inner& inner, const Stemmer& filter) {
      inner_ = &inner;
      stemmer_ = filter.stemmer_.get();
      set_current(nullptr);
    }
    bool advance() override {
      if (!inner_->advance()) return false;
      tokenizer_api::Token& token = inner_->token_mut();
      set_current(&token);
      stem_in_place(stemmer_, token.text);
      return true;
    }

   private:
    Inner* inner_ = nullptr;
    sb_stemmer* stemmer_ = nullptr;
  };

  tokenizer_api::TokenStream& filter(tokenizer_api::TokenStream& inner) override;
  std::unique_ptr<tokenizer_api::TokenFilter> box_clone() const override;

 private:
  struct Deleter {
    void operator()(sb_stemmer* s) const;
  };

  Language language_;
  std::unique_ptr<sb_stemmer, Deleter> stemmer_;
  Stream<tokenizer_api::TokenStream> dynamic_;
};

}  // namespace fulmex::tokenizer
