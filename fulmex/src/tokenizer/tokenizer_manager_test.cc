/*
 * Checks the registry through its public calls: the built-in analyzers, exact name matching,
 * independence of the copies that get returns, and the map shared by manager copies. The texts
 * helper runs an analyzer over a string and gathers the token texts for comparison.
 */
#include "fulmex/src/tokenizer/tokenizer_manager.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fulmex/src/tokenizer/raw_tokenizer.h"
#include "fulmex/src/tokenizer/whitespace_tokenizer.h"

namespace fulmex::tokenizer {
namespace {

std::vector<std::string> texts(TextAnalyzer& a, std::string_view text) {
  std::vector<std::string> out;
  a.token_stream(text).process([&](const tokenizer_api::Token& t) { out.push_back(t.text); });
  return out;
}

TEST(TokenizerManagerTest, DefaultRegistryHasTheFourAnalyzers) {
  const TokenizerManager manager;
  struct Case {
    const char* name;
    std::vector<std::string> tokens;
  };
  // One input tells the four apart: raw keeps it whole, whitespace keeps the hyphen and comma,
  // default splits on them and lowercases, and en_stem also turns "running" into "run".
  const Case cases[] = {
      {"raw", {"Running-Dogs, OK"}},
      {"default", {"running", "dogs", "ok"}},
      {"en_stem", {"run", "dog", "ok"}},
      {"whitespace", {"Running-Dogs,", "OK"}},
  };
  for (const Case& c : cases) {
    std::optional<TextAnalyzer> a = manager.get(c.name);
    ASSERT_TRUE(a.has_value()) << c.name;
    EXPECT_EQ(texts(*a, "Running-Dogs, OK"), c.tokens) << c.name;
  }
}

TEST(TokenizerManagerTest, NamesCompareAsExactBytes) {
  const TokenizerManager manager;
  // Near misses in case, trailing space and hyphen for underscore have to fail, as does the empty
  // name.
  for (const char* name : {"unknown", "Default", "default ", "", "en-stem"}) {
    EXPECT_FALSE(manager.get(name).has_value()) << name;
  }
  EXPECT_FALSE(TokenizerManager::new_empty().get("default").has_value());
}

TEST(TokenizerManagerTest, GetReturnsIndependentCopies) {
  const TokenizerManager manager;
  std::optional<TextAnalyzer> a = manager.get("default");
  std::optional<TextAnalyzer> b = manager.get("default");
  tokenizer_api::TokenStream& sa = a->token_stream("One Two");
  ASSERT_TRUE(sa.advance());
  // Runs b to its end while a is halfway; with shared state this would restart a's stream, and the
  // next advance would not give "two" at position 1.
  EXPECT_EQ(texts(*b, "Three"), std::vector<std::string>{"three"});
  ASSERT_TRUE(sa.advance());
  EXPECT_EQ(sa.token().text, "two");
  EXPECT_EQ(sa.token().position, 1u);
}

TEST(TokenizerManagerTest, RegisterReplacesAndCopiesShareTheMap) {
  TokenizerManager manager;
  TokenizerManager copy = manager;
  copy.register_tokenizer("default", TextAnalyzer::from(RawTokenizer()));
  copy.register_tokenizer("custom", TextAnalyzer::from(WhitespaceTokenizer()));
  std::optional<TextAnalyzer> a = manager.get("default");
  ASSERT_TRUE(a.has_value());
  // The built-in default would give "a" and "b" here; one unsplit token shows that manager sees
  // the replacement made through copy.
  EXPECT_EQ(texts(*a, "A B"), std::vector<std::string>{"A B"});
  std::optional<TextAnalyzer> c = manager.get("custom");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(texts(*c, "A B"), (std::vector<std::string>{"A", "B"}));
  // The other defaults are untouched.
  std::optional<TextAnalyzer> en = manager.get("en_stem");
  EXPECT_EQ(texts(*en, "Dogs"), std::vector<std::string>{"dog"});
}

}  // namespace
}  // namespace fulmex::tokenizer
