/*
 * Checks that the facet tokenizer gives the root, each ancestor and then the facet itself, and
 * that a tokenizer used again carries nothing over from its previous text.
 */
#include "fulmex/src/tokenizer/facet_tokenizer.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace fulmex::tokenizer {
namespace {

TEST(FacetTokenizerTest, EmitsEveryAncestorRootFirst) {
  using namespace std::string_literals;
  struct Case {
    std::string encoded;
    std::vector<std::string> tokens;
  };
  // The s suffix keeps the zero bytes: "a\0b"s has three bytes, while a plain literal would end at
  // "a".
  const Case cases[] = {
      {"", {""}},
      {"a", {"", "a"}},
      {"a\0b"s, {"", "a", "a\0b"s}},
      {"top\0mid\0leaf"s, {"", "top", "top\0mid"s, "top\0mid\0leaf"s}},
      {"\xC3\xA9t\xC3\xA9\0x"s, {"", "\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9\0x"s}},
  };
  FacetTokenizer tokenizer;
  for (const Case& c : cases) {
    std::vector<std::string> got;
    tokenizer.token_stream(c.encoded).process([&](const tokenizer_api::Token& t) {
      EXPECT_EQ(t.position, 0u);
      EXPECT_EQ(t.offset_from, 0u);
      EXPECT_EQ(t.offset_to, 0u);
      EXPECT_EQ(t.position_length, 1u);
      got.push_back(t.text);
    });
    EXPECT_EQ(got, c.tokens) << c.encoded.size();
  }
}

TEST(FacetTokenizerTest, RestartsWithAFreshToken) {
  FacetTokenizer tokenizer;
  tokenizer_api::TokenStream& s = tokenizer.token_stream("a");
  while (s.advance()) {
  }
  tokenizer_api::TokenStream& again = tokenizer.token_stream(std::string_view("b\0c", 3));
  ASSERT_TRUE(again.advance());
  // The first walk left "a" in the token, and text is only ever appended, so without a reset this
  // would be "a".
  EXPECT_EQ(again.token().text, "");
  ASSERT_TRUE(again.advance());
  EXPECT_EQ(again.token().text, "b");
}

}  // namespace
}  // namespace fulmex::tokenizer
