// The block scans of the simple tokenizer and the word-wise ASCII lower
// caser against plain character-by-character versions, on texts built to
// put token edges, multi-byte characters and broken bytes at every offset
// around the 8-, 16- and 64-byte steps.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fulmex/src/tokenizer/lower_caser.h"
#include "fulmex/src/tokenizer/remove_long.h"
#include "fulmex/src/tokenizer/simple_tokenizer.h"
#include "fulmex/src/tokenizer/text_analyzer.h"
#include "text/utf8.h"

namespace fulmex::tokenizer {
namespace {

struct Span {
  std::uint64_t from;
  std::uint64_t to;
  friend bool operator==(const Span&, const Span&) = default;
};

std::vector<Span> reference_spans(std::string_view text) {
  std::vector<Span> out;
  std::size_t pos = 0;
  bool in_token = false;
  std::size_t start = 0;
  while (pos < text.size()) {
    const auto ch = vorn::system::text::decode_utf8(text, pos);
    const bool tok = ch.valid && is_token_char(ch.code_point);
    if (tok && !in_token) start = pos;
    if (!tok && in_token) out.push_back({start, pos});
    in_token = tok;
    pos += ch.length;
  }
  if (in_token) out.push_back({start, text.size()});
  return out;
}

std::string random_text(std::mt19937& rng, std::size_t pieces) {
  static const char* const kPieces[] = {
      "a", "Z", "7", " ", ".", "\t", "-", "_", "@", "[", "`", "{", "/", ":", "\x7f",
      "\xC3\xA9",          // é, letter
      "\xC2\xA0",          // no-break space, separator
      "\xE2\x80\x94",      // em dash, separator
      "\xE6\x97\xA5",      // CJK letter
      "\xF0\x9F\x98\x80",  // emoji, separator
      "\xFF",              // never valid
      "\xE6\x97",          // truncated
      "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ",  // long run
  };
  constexpr std::size_t kNum = sizeof(kPieces) / sizeof(kPieces[0]);
  std::string s;
  for (std::size_t i = 0; i < pieces; ++i) s += kPieces[rng() % kNum];
  return s;
}

TEST(SimpleTokenizerBlocksTest, AgreesWithACharacterByCharacterScan) {
  std::mt19937 rng(7);
  SimpleTokenizer tokenizer;
  for (int round = 0; round < 3000; ++round) {
    std::string text = random_text(rng, rng() % 60);
    // Shift the content against the block grid.
    text.insert(0, static_cast<std::size_t>(rng() % 70), round % 2 ? 'x' : ' ');
    std::vector<Span> got;
    tokenizer.token_stream(text).process([&](const tokenizer_api::Token& t) {
      ASSERT_EQ(t.text, text.substr(t.offset_from, t.offset_to - t.offset_from));
      got.push_back({t.offset_from, t.offset_to});
    });
    ASSERT_EQ(got, reference_spans(text)) << text;
  }
}

TEST(SimpleTokenizerBlocksTest, RunsAcrossAndExactlyOnBlockEdges) {
  SimpleTokenizer tokenizer;
  for (std::size_t len : {1u, 15u, 16u, 17u, 63u, 64u, 65u, 127u, 128u, 129u, 300u}) {
    const std::string word(len, 'k');
    for (const std::string& text : {word, " " + word, word + " ", std::string(64, ' ') + word,
                                    word + "\xC3\xA9" + word}) {
      std::vector<Span> got;
      tokenizer.token_stream(text).process(
          [&](const tokenizer_api::Token& t) { got.push_back({t.offset_from, t.offset_to}); });
      EXPECT_EQ(got, reference_spans(text)) << len << " in " << text.size();
    }
  }
}

TEST(LowerCaserWordsTest, AsciiFastPathAgreesWithThePerCharacterMapping) {
  std::mt19937 rng(11);
  TextAnalyzer lower = TextAnalyzer::builder(SimpleTokenizer()).filter(LowerCaser()).build();
  for (int round = 0; round < 2000; ++round) {
    // One token: letters of both cases, sometimes one non-ASCII letter.
    const std::size_t len = 1 + rng() % 40;
    std::string text;
    for (std::size_t i = 0; i < len; ++i) text += static_cast<char>((rng() % 2 ? 'A' : 'a') + rng() % 26);
    if (rng() % 3 == 0) text.insert(rng() % text.size(), "\xC3\x89");
    std::string want;
    to_lowercase_unicode(text, want);
    tokenizer_api::TokenStream& s = lower.token_stream(text);
    ASSERT_TRUE(s.advance()) << text;
    ASSERT_EQ(s.token().text, want) << text;
  }
}

TEST(DynamicChainTest, BoxedFiltersGiveTheSameTokensAsTheTypedChain) {
  std::vector<std::unique_ptr<tokenizer_api::TokenFilter>> filters;
  filters.push_back(RemoveLongFilter::limit(6).box_clone());
  filters.push_back(std::make_unique<LowerCaser>());
  TextAnalyzer boxed = TextAnalyzer::from_boxed(std::make_unique<SimpleTokenizer>(), std::move(filters));
  TextAnalyzer typed =
      TextAnalyzer::builder(SimpleTokenizer()).filter(RemoveLongFilter::limit(6)).filter(LowerCaser()).build();
  TextAnalyzer boxed_copy = boxed;
  const std::string text = "AB Toolong CD \xC3\x89T\xC3\x89 x";
  auto collect = [&](TextAnalyzer& a) {
    std::vector<std::pair<std::string, std::uint64_t>> out;
    a.token_stream(text).process([&](const tokenizer_api::Token& t) { out.emplace_back(t.text, t.position); });
    return out;
  };
  const auto want = collect(typed);
  EXPECT_EQ(want, (std::vector<std::pair<std::string, std::uint64_t>>{{"ab", 0}, {"cd", 2}, {"\xC3\xA9t\xC3\xA9", 3}, {"x", 4}}));
  EXPECT_EQ(collect(boxed), want);
  EXPECT_EQ(collect(boxed_copy), want);
}

}  // namespace
}  // namespace fulmex::tokenizer
