/*
 * Runs analyzers over short texts and compares the resulting tokens with the expected text, byte
 * span and position. The main test is a table: analyzer_named turns a row's name into an analyzer
 * and run collects its tokens as Tok values. Other tests hold streams open to check what the table
 * cannot show, such as the state after the last token, reuse of one analyzer and interleaved
 * copies.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fulmex/src/tokenizer/lower_caser.h"
#include "fulmex/src/tokenizer/raw_tokenizer.h"
#include "fulmex/src/tokenizer/remove_long.h"
#include "fulmex/src/tokenizer/simple_tokenizer.h"
#include "fulmex/src/tokenizer/stemmer.h"
#include "fulmex/src/tokenizer/text_analyzer.h"
#include "fulmex/src/tokenizer/tokenizer_manager.h"
#include "fulmex/src/tokenizer/whitespace_tokenizer.h"

namespace fulmex::tokenizer {
namespace {

using tokenizer_api::Token;

// One expected token: text, byte span [from, to) in the input, and position. Equality and
// operator<< serve gtest, which compares vectors of Tok and prints the elements on failure.
struct Tok {
  std::string text;
  std::uint64_t from;
  std::uint64_t to;
  std::uint64_t position;
  friend bool operator==(const Tok&, const Tok&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Tok& t) {
    return os << "{\"" << t.text << "\" " << t.from << ".." << t.to << " @" << t.position << "}";
  }
};

std::vector<Tok> run(TextAnalyzer& analyzer, std::string_view text) {
  std::vector<Tok> out;
  analyzer.token_stream(text).process([&](const Token& t) {
    EXPECT_EQ(t.position_length, 1u);
    out.push_back({t.text, t.offset_from, t.offset_to, t.position});
  });
  return out;
}

// "simple" and "lower" are built here since the default registry has no such names; other names
// come from a fresh registry. The copy from get is independent of it, so the temporary may die at
// once.
TextAnalyzer analyzer_named(const std::string& name) {
  if (name == "simple") return TextAnalyzer::from(SimpleTokenizer());
  if (name == "lower") return TextAnalyzer::builder(WhitespaceTokenizer()).filter(LowerCaser()).build();
  std::optional<TextAnalyzer> a = TokenizerManager().get(name);
  EXPECT_TRUE(a.has_value()) << name;
  return std::move(*a);
}

struct Case {
  const char* analyzer;
  std::string text;
  std::vector<Tok> tokens;
};

TEST(TokenizerTest, AnalyzersCutTextsIntoTheirTokens) {
  // These two sit on either side of the limit of 40: a token of 40 bytes is dropped and one of 39
  // is kept.
  const std::string l40(40, 'x');
  const std::string l39(39, 'Y');
  // Cutting one character from this and adding "e" gives 38 + 1 = 39 bytes, which passes although
  // it also has 20 characters.
  const std::string e20 = [] {
    std::string s;
    for (int i = 0; i < 20; ++i) s += "\xC3\xA9";  // é: 20 characters, 40 bytes
    return s;
  }();
  // A dropped token still takes up a position: after "a" and two 40-byte words, "b" sits at byte 1
  // + 1 + 40 + 1 + 40 + 1 = 84 and position 3. Literals are split after some hex escapes because
  // an escape swallows every hex digit that follows, such as the "e" after 9F.
  const std::vector<Case> cases = {
      {"default", "Hello, WORLD! 42x", {{"hello", 0, 5, 0}, {"world", 7, 12, 1}, {"42x", 14, 17, 2}}},
      {"default", "Stra\xC3\x9F" "e \xC3\x89" "COLE", {{"stra\xC3\x9F" "e", 0, 7, 0}, {"\xC3\xA9" "cole", 8, 14, 1}}},
      // Too long tokens leave a gap in the positions.
      {"default", l40 + " ok", {{"ok", 41, 43, 1}}},
      {"default", l39 + " ok", {{std::string(39, 'y'), 0, 39, 0}, {"ok", 40, 42, 1}}},
      {"default", "a " + l40 + " " + l40 + " b", {{"a", 0, 1, 0}, {"b", 84, 85, 3}}},
      // The limit counts bytes, not characters.
      {"default", e20 + " " + e20.substr(2) + "e", {{e20.substr(2) + "e", 41, 80, 1}}},
      {"en_stem", "Running dogs", {{"run", 0, 7, 0}, {"dog", 8, 12, 1}}},
      {"en_stem", "connection caresses ponies", {{"connect", 0, 10, 0}, {"caress", 11, 19, 1}, {"poni", 20, 26, 2}}},
      // Separators are exactly tab, LF, FF, CR and space.
      {"whitespace", "a\xC2\xA0" "b c", {{"a\xC2\xA0" "b", 0, 4, 0}, {"c", 5, 6, 1}}},
      {"whitespace", "a\vb", {{"a\vb", 0, 3, 0}}},
      {"whitespace", "\t\n\f\r x  Y-z ", {{"x", 5, 6, 0}, {"Y-z", 8, 11, 1}}},
      {"whitespace", " \t ", {}},
      {"raw", "", {{"", 0, 0, 0}}},
      {"raw", "Hello World!", {{"Hello World!", 0, 12, 0}}},
      {"simple", "", {}},
      {"simple", "!!!", {}},
      {"simple", "a_b\xE2\x80\x94" "c", {{"a", 0, 1, 0}, {"b", 2, 3, 1}, {"c", 6, 7, 2}}},
      // Nd (Arabic-Indic three), Alphabetic (CJK), No (one half), Nl (roman twelve).
      {"simple", "\xD9\xA3\xE6\x97\xA5\xE6\x9C\xAC \xC2\xBD+\xE2\x85\xAB",
       {{"\xD9\xA3\xE6\x97\xA5\xE6\x9C\xAC", 0, 8, 0}, {"\xC2\xBD", 9, 11, 1}, {"\xE2\x85\xAB", 12, 15, 2}}},
      // Ill-formed UTF-8 bytes separate and are never read past.
      {"simple", "ab\xFF" "cd\xE6\x97", {{"ab", 0, 2, 0}, {"cd", 3, 5, 1}}},
      {"simple", "MiXeD", {{"MiXeD", 0, 5, 0}}},
      // Lowercasing: each character alone, full mapping, no context rules.
      {"lower", "\xCE\xA3\xCE\x91\xCE\xA3", {{"\xCF\x83\xCE\xB1\xCF\x83", 0, 6, 0}}},
      {"lower", "\xC4\xB0Z", {{"i\xCC\x87z", 0, 3, 0}}},
      {"lower", "\xE1\xBA\x9E \xC3\x89T\xC3\x89 ABC \xC3\x89t\xC3\xA9",
       {{"\xC3\x9F", 0, 3, 0}, {"\xC3\xA9t\xC3\xA9", 4, 9, 1}, {"abc", 10, 13, 2}, {"\xC3\xA9t\xC3\xA9", 14, 19, 3}}},
      {"lower", "A\xFF", {{"a\xFF", 0, 2, 0}}},
  };
  for (const Case& c : cases) {
    TextAnalyzer a = analyzer_named(c.analyzer);
    EXPECT_EQ(run(a, c.text), c.tokens) << c.analyzer << " on \"" << c.text << "\"";
  }
}

// The position goes up on the failing advance as well and starts one below 0, so "a b" ends at 2
// and an empty text at 0.
TEST(TokenizerTest, PositionAdvancesOnTheFinalAdvanceToo) {
  TextAnalyzer simple = TextAnalyzer::from(SimpleTokenizer());
  tokenizer_api::TokenStream& s = simple.token_stream("a b");
  ASSERT_TRUE(s.advance());
  ASSERT_TRUE(s.advance());
  ASSERT_FALSE(s.advance());
  EXPECT_EQ(s.token().position, 2u);
  EXPECT_EQ(s.token().text, "");

  TextAnalyzer ws = TextAnalyzer::from(WhitespaceTokenizer());
  tokenizer_api::TokenStream& w = ws.token_stream("");
  ASSERT_FALSE(w.advance());
  EXPECT_EQ(w.token().position, 0u);

  TextAnalyzer raw = TextAnalyzer::from(RawTokenizer());
  tokenizer_api::TokenStream& r = raw.token_stream("x");
  // raw yields the whole text once; next and advance must both report the end after that.
  EXPECT_NE(r.next(), nullptr);
  EXPECT_EQ(r.next(), nullptr);
  EXPECT_FALSE(r.advance());
}

TEST(TokenizerTest, ANewStreamStartsFromAResetTokenAndEmptyBuffers) {
  TextAnalyzer a = analyzer_named("default");
  // The first text is the longest and needs non-ASCII lowercasing, so leftovers in the token or
  // buffers would show in the short runs after it.
  EXPECT_EQ(run(a, "\xC3\x89T\xC3\x89 one two"), (std::vector<Tok>{{"\xC3\xA9t\xC3\xA9", 0, 5, 0}, {"one", 6, 9, 1}, {"two", 10, 13, 2}}));
  EXPECT_EQ(run(a, "THREE"), (std::vector<Tok>{{"three", 0, 5, 0}}));
  // A stream abandoned half way does not leak into the next one.
  a.token_stream("alpha beta gamma").advance();
  EXPECT_EQ(run(a, "Z"), (std::vector<Tok>{{"z", 0, 1, 0}}));
}

// The two streams are advanced in turn; a shared token or Snowball handle would mix their texts.
TEST(TokenizerTest, ClonesRunIndependently) {
  TextAnalyzer a = analyzer_named("en_stem");
  TextAnalyzer b = a;
  tokenizer_api::TokenStream& sa = a.token_stream("Jumping cats");
  tokenizer_api::TokenStream& sb = b.token_stream("Flies");
  ASSERT_TRUE(sa.advance());
  ASSERT_TRUE(sb.advance());
  EXPECT_EQ(sa.token().text, "jump");
  EXPECT_EQ(sb.token().text, "fli");
  ASSERT_TRUE(sa.advance());
  EXPECT_EQ(sa.token().text, "cat");
  EXPECT_FALSE(sb.advance());
}

TEST(TokenizerTest, EveryStemmerLanguageIsAvailable) {
  // The cast relies on the enumerators being consecutive from kArabic to kTurkish. Constructing
  // the Stemmer is itself the check, as a missing algorithm panics.
  for (int l = static_cast<int>(Language::kArabic); l <= static_cast<int>(Language::kTurkish); ++l) {
    Stemmer stemmer(static_cast<Language>(l));
    EXPECT_EQ(stemmer.language(), static_cast<Language>(l));
  }
  TextAnalyzer french = TextAnalyzer::builder(SimpleTokenizer()).filter(Stemmer(Language::kFrench)).build();
  // The offsets keep the source word's 15 bytes although the stem has 9, as the filter changes the
  // text alone.
  EXPECT_EQ(run(french, "continuellement"), (std::vector<Tok>{{"continuel", 0, 15, 0}}));
}

TEST(TokenizerTest, TokenCharactersFollowUnicodeClasses) {
  // Digits and numerals of other scripts count as token characters and the underscore does not,
  // which is why "a_b" splits in the table above.
  const std::pair<char32_t, bool> cases[] = {
      {U'a', true},    {U'Z', true},     {U'7', true},      {U'_', false},   {U' ', false},
      {U'\u00E9', true}, {U'\u0663', true}, {U'\u00BD', true}, {U'\u216B', true},
      {U'\u00A0', false}, {U'\u2014', false}, {U'\u3002', false}, {U'\U0001F600', false},
      {U'\u0345', true},  // combining, but Other_Alphabetic
  };
  for (auto [c, want] : cases) EXPECT_EQ(is_token_char(c), want) << std::hex << static_cast<std::uint32_t>(c);
}

}  // namespace
}  // namespace fulmex::tokenizer
