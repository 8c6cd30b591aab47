// The block scans of the simple tokenizer and the word-wise ASCII lower
// caser against plain character-by-character versions, on texts built to
// put token edges, multi-byte characters and broken bytes at every offset
// around the 8-, 16- and 64-byte steps; and the one-pass default chain
// against the chain of its three parts.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fulmex/src/tokenizer/lower_caser.h"
#include "fulmex/src/tokenizer/remove_long.h"
#include "fulmex/src/tokenizer/simple_lower_tokenizer.h"
#include "fulmex/src/tokenizer/simple_tokenizer.h"
#include "fulmex/src/tokenizer/stemmer.h"
#include "fulmex/src/tokenizer/text_analyzer.h"
#include "fulmex/src/tokenizer/tokenizer_manager.h"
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


// Texts for the one-pass chain: the pieces above plus capitals whose
// lowercase form is longer or shorter than they are, so lengths before and
// after lowercasing differ around the limits.
std::string random_case_text(std::mt19937& rng) {
  static const char* const kPieces[] = {
      "a", "Q", "Zz", "09", " ", ",", "\n", "ABCDEFGH", "abcdefghIJKLMNOP",
      "\xC3\x89",          // É
      "\xC4\xB0",          // İ: its lowercase is three bytes
      "\xC8\xBA",          // Ⱥ: its lowercase is three bytes
      "\xE1\xBA\x9E",      // ẞ: its lowercase is two bytes
      "\xCE\xA3",          // Σ
      "\xEF\xBC\xA1",      // fullwidth A
      "\xC2\xA0",          // no-break space
      "\xF0\x9F\x98\x80",  // emoji, separator
      "\xFF", "\xE6\x97", "\x80",
  };
  constexpr std::size_t kNum = sizeof(kPieces) / sizeof(kPieces[0]);
  std::string s;
  const std::size_t pieces = rng() % 40;
  if (rng() % 4 == 0) {
    // Raw bytes, any value.
    for (std::size_t i = 0; i < pieces * 2; ++i) s += static_cast<char>(rng() % 256);
  } else {
    for (std::size_t i = 0; i < pieces; ++i) s += kPieces[rng() % kNum];
  }
  s.insert(0, static_cast<std::size_t>(rng() % 70), rng() % 2 ? 'X' : ' ');
  return s;
}

// Every step of both streams over `text`: the answer of advance, and the
// whole token whenever the chain has one (also after its end).
void expect_same_streams(std::string_view text, std::size_t limit) {
  TextAnalyzer chain =
      TextAnalyzer::builder(SimpleTokenizer()).filter(RemoveLongFilter::limit(limit)).filter(LowerCaser()).build();
  SimpleLowerTokenizer fused_tokenizer(limit);
  tokenizer_api::TokenStream& want = chain.token_stream(text);
  tokenizer_api::TokenStream& got = fused_tokenizer.token_stream(text);
  bool any = false;
  for (int step = 0; step < 200; ++step) {
    const bool more = want.advance();
    ASSERT_EQ(got.advance(), more) << step;
    any = any || more;
    if (any) {
      const tokenizer_api::Token& g = got.token();
      const tokenizer_api::Token& w = want.token();
      ASSERT_EQ(g.text, w.text) << step;
      ASSERT_EQ(g, w) << step << " at " << w.offset_from << ".." << w.offset_to << " @" << w.position;
    }
    if (!more) return;
  }
  FAIL() << "too many tokens";
}

// The same with the text written into a buffer: each token's bytes at the
// asked place, nothing else changed, and the token's other fields.
void expect_same_direct(std::string_view text_in, std::size_t limit, std::size_t max_len) {
  // An exact-size copy, so that a read past the text's end is an overflow
  // the address sanitizer sees.
  const std::unique_ptr<char[]> exact(new char[text_in.size()]);
  std::copy(text_in.begin(), text_in.end(), exact.get());
  const std::string_view text(exact.get(), text_in.size());
  TextAnalyzer chain =
      TextAnalyzer::builder(SimpleTokenizer()).filter(RemoveLongFilter::limit(limit)).filter(LowerCaser()).build();
  SimpleLowerTokenizer fused_tokenizer(limit);
  tokenizer_api::TokenStream& want = chain.token_stream(text);
  tokenizer_api::TokenStream& got = fused_tokenizer.token_stream(text);
  std::vector<std::uint8_t> out(3, 0xEE);
  std::size_t at = 3;
  for (int step = 0; step < 200; ++step) {
    out.shrink_to_fit();  // a write past the end is then an overflow too
    const std::vector<std::uint8_t> before = out;
    const std::size_t n = got.advance_into(out, at, max_len);
    if (!want.advance()) {
      ASSERT_EQ(n, tokenizer_api::TokenStream::kNoToken);
      ASSERT_EQ(out, before);
      return;
    }
    const tokenizer_api::Token& w = want.token();
    ASSERT_EQ(n, w.text.size());
    const tokenizer_api::Token& g = got.token();
    ASSERT_EQ(g.offset_from, w.offset_from);
    ASSERT_EQ(g.offset_to, w.offset_to);
    ASSERT_EQ(g.position, w.position);
    ASSERT_EQ(g.position_length, w.position_length);
    if (n > max_len) {
      ASSERT_EQ(out, before) << step;
      continue;
    }
    // The bytes before `at` kept, the text at `at`; what the buffer gained
    // past the text is not the stream's to fill.
    ASSERT_GE(out.size(), at + n);
    ASSERT_TRUE(std::equal(before.begin(), before.begin() + at, out.begin())) << step;
    ASSERT_EQ(std::string(out.begin() + at, out.begin() + at + n), w.text) << step;
    at += n + step % 3;  // sometimes a gap, as between keys
  }
  FAIL() << "too many tokens";
}

TEST(SimpleLowerTokenizerTest, GivesTheTokensOfTheThreePartChain) {
  const std::string l40(40, 'Q');
  const std::vector<std::string> texts = {
      "",
      "!!!",
      "Hello, WORLD! 42x",
      "Stra\xC3\x9F" "e \xC3\x89" "COLE",
      l40 + " ok " + l40,
      l40,
      "ok " + l40,
      std::string(39, 'Y') + "\xC3\x89",       // 41 bytes: dropped at 40
      std::string(37, 'y') + "\xC4\xB0",       // 39 bytes, 40 after lowercasing: kept
      "\xC4\xB0\xC4\xB0 \xC8\xBA\xE1\xBA\x9E",
      "a\xFF" "b\xE6\x97" "c\x80" "D",         // broken bytes separate
      "\xE6\x97\xA5\xE6\x9C\xAC" "ABC",       // CJK then ASCII in one token
      std::string(63, ' ') + "AbCdEfGhIjKlMnOp",  // across the first block edge
      std::string(64, 'a'),
      std::string(65, 'B') + " c",
      // Runs into the next block, then a non-ASCII letter or the text's end.
      std::string(60, ' ') + "abcd\xC3\x89xyz" + std::string(70, '.'),
      std::string(60, ' ') + "abcdEFGH",
      std::string(50, ' ') + std::string(100, 'k') + " z",  // through a whole block
      std::string(62, '-') + "Ab" + std::string(62, '-') + "Cd" + std::string(64, '-'),
  };
  for (const std::string& text : texts) {
    for (std::size_t limit : {1u, 2u, 5u, 40u, 1000u}) {
      SCOPED_TRACE(testing::Message() << "limit " << limit << " text " << text);
      expect_same_streams(text, limit);
      expect_same_direct(text, limit, 1000);
      expect_same_direct(text, limit, 3);
    }
  }
  std::mt19937 rng(23);
  for (int round = 0; round < 3000; ++round) {
    const std::string text = random_case_text(rng);
    const std::size_t limit = 1 + rng() % 45;
    SCOPED_TRACE(testing::Message() << "round " << round << " limit " << limit);
    expect_same_streams(text, limit);
    expect_same_direct(text, limit, round % 5 == 0 ? rng() % 8 : 1000);
  }
}

// The registered "default" and "en_stem" analyzers stand on the one-pass
// stream; they must cut exactly as their chains of parts.
TEST(SimpleLowerTokenizerTest, RegisteredAnalyzersMatchTheirChainsOfParts) {
  TokenizerManager manager;
  std::optional<TextAnalyzer> fused_default = manager.get("default");
  std::optional<TextAnalyzer> fused_stem = manager.get("en_stem");
  ASSERT_TRUE(fused_default && fused_stem);
  TextAnalyzer chain_default =
      TextAnalyzer::builder(SimpleTokenizer()).filter(RemoveLongFilter::limit(40)).filter(LowerCaser()).build();
  TextAnalyzer chain_stem = TextAnalyzer::builder(SimpleTokenizer())
                                .filter(RemoveLongFilter::limit(40))
                                .filter(LowerCaser())
                                .filter(Stemmer(Language::kEnglish))
                                .build();
  auto collect = [](TextAnalyzer& a, std::string_view text) {
    std::vector<tokenizer_api::Token> out;
    a.token_stream(text).process([&](const tokenizer_api::Token& t) { out.push_back(t); });
    return out;
  };
  std::mt19937 rng(31);
  for (int round = 0; round < 1000; ++round) {
    std::string text = random_case_text(rng);
    if (round % 3 == 0) text += " Running DOGS connected " + std::string(39 + round % 3, 'W');
    ASSERT_EQ(collect(*fused_default, text), collect(chain_default, text)) << text;
    ASSERT_EQ(collect(*fused_stem, text), collect(chain_stem, text)) << text;
  }
}

TEST(SimpleLowerTokenizerTest, TheDefaultBufferCopyMatchesTheTokenText) {
  // A stream without its own `advance_into` copies the token text.
  SimpleTokenizer tokenizer;
  const std::string text = "Ab " + std::string(300, 'C') + " d";
  tokenizer_api::TokenStream& s = tokenizer.token_stream(text);
  std::vector<std::uint8_t> out;
  EXPECT_EQ(s.advance_into(out, 5, 1000), 2u);
  ASSERT_GE(out.size(), 7u);
  EXPECT_EQ(std::string(out.begin() + 5, out.begin() + 7), "Ab");
  EXPECT_EQ(s.advance_into(out, 7, 100), 300u);  // too long: not written
  EXPECT_EQ(s.advance_into(out, 7, 1000), 1u);
  EXPECT_EQ(std::string(out.begin() + 5, out.begin() + 8), "Abd");
  EXPECT_EQ(s.token().position, 2u);
  EXPECT_EQ(s.advance_into(out, 8, 1000), tokenizer_api::TokenStream::kNoToken);
}

TEST(LowerCaserWordsTest, AsciiCopyAtEveryLengthTouchesOnlyItsBytes) {
  for (std::size_t n = 0; n <= 40; ++n) {
    std::string src;
    for (std::size_t i = 0; i < n; ++i) src += static_cast<char>("AZaz09@[`{"[i % 10]);
    std::string want = src;
    for (char& c : want) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    // Into a separate buffer with guard bytes on both sides.
    std::vector<std::uint8_t> dst(n + 16, 0xEE);
    detail::lowercase_ascii_copy(dst.data() + 8, reinterpret_cast<const std::uint8_t*>(src.data()), n);
    EXPECT_EQ(std::string(dst.begin() + 8, dst.begin() + 8 + n), want) << n;
    for (std::size_t i = 0; i < 8; ++i) {
      EXPECT_EQ(dst[i], 0xEE) << n;
      EXPECT_EQ(dst[n + 8 + i], 0xEE) << n;
    }
    // In place.
    std::string same = src;
    auto* p = reinterpret_cast<std::uint8_t*>(same.data());
    detail::lowercase_ascii_copy(p, p, n);
    EXPECT_EQ(same, want) << n;
  }
}

}  // namespace
}  // namespace fulmex::tokenizer
