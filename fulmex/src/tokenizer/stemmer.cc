/*
 * Stems token text through libstemmer, with one sb_stemmer owned by each Stemmer. The constructor
 * maps the language to an algorithm name and opens it for UTF-8; filter then points the member
 * stream at that handle, and the stream passes each token's text to stem_in_place as it advances.
 * Copies and clones are rebuilt from the language alone, so no handle or half-read stream is
 * shared.
 */
#include "fulmex/src/tokenizer/stemmer.h"

#include <climits>
#include <string>

#include <libstemmer.h>

#include "fulmex/common/panic.h"

namespace fulmex::tokenizer {

std::string_view snowball_name(Language language) {
  switch (language) {
    case Language::kArabic: return "arabic";
    case Language::kDanish: return "danish";
    case Language::kDutch: return "dutch";
    case Language::kEnglish: return "english";
    case Language::kFinnish: return "finnish";
    case Language::kFrench: return "french";
    case Language::kGerman: return "german";
    case Language::kGreek: return "greek";
    case Language::kHungarian: return "hungarian";
    case Language::kItalian: return "italian";
    case Language::kNorwegian: return "norwegian";
    case Language::kPortuguese: return "portuguese";
    case Language::kRomanian: return "romanian";
    case Language::kRussian: return "russian";
    case Language::kSpanish: return "spanish";
    case Language::kSwedish: return "swedish";
    case Language::kTamil: return "tamil";
    case Language::kTurkish: return "turkish";
  }
  return "english";
}

void Stemmer::Deleter::operator()(sb_stemmer* s) const { sb_stemmer_delete(s); }

Stemmer::Stemmer(Language language) : language_(language) {
  // sb_stemmer_new takes a NUL-terminated string, which a string_view does not promise, hence the
  // copy.
  const std::string name(snowball_name(language));
  stemmer_.reset(sb_stemmer_new(name.c_str(), "UTF_8"));
  if (stemmer_ == nullptr) common::panic("no Snowball stemmer available for " + name);
}

Stemmer::~Stemmer() = default;

Stemmer& Stemmer::operator=(const Stemmer& other) {
  // Assigning from a temporary selects the move assignment, so the old handle is freed once the
  // new one exists.
  if (this != &other) *this = Stemmer(other.language_);
  return *this;
}

tokenizer_api::TokenStream& Stemmer::filter(tokenizer_api::TokenStream& inner) {
  dynamic_.start(inner, *this);
  return dynamic_;
}

std::unique_ptr<tokenizer_api::TokenFilter> Stemmer::box_clone() const {
  return std::make_unique<Stemmer>(language_);
}

void stem_in_place(sb_stemmer* stemmer, std::string& word) {
  if (word.size() > static_cast<std::size_t>(INT_MAX)) return;
  const sb_symbol* stem =
      sb_stemmer_stem(stemmer, reinterpret_cast<const sb_symbol*>(word.data()), static_cast<int>(word.size()));
  if (stem == nullptr) return;
  // The stem sits in the stemmer's own buffer and the length belongs to the latest call, so both
  // are taken before the stemmer is used again.
  const int len = sb_stemmer_length(stemmer);
  word.assign(reinterpret_cast<const char*>(stem), static_cast<std::size_t>(len));
}

}  // namespace fulmex::tokenizer
