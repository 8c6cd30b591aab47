/*
 * Checks that a pre-tokenized stream hands out its listed tokens as they are, lets the current one
 * be edited, and stops the process when a token is asked for without a current one.
 */
#include "fulmex/src/tokenizer/pre_tokenized_stream.h"

#include <gtest/gtest.h>

namespace fulmex::tokenizer {
namespace {

using tokenizer_api::PreTokenizedString;
using tokenizer_api::Token;

// The second token has position 7 and length 2, which counting words would not give, so recomputed
// values would show up.
PreTokenizedString sample() {
  return PreTokenizedString{"The Quick",
                            {Token{0, 3, 0, "The", 1}, Token{4, 9, 7, "Quick", 2}}};
}

TEST(PreTokenizedStreamTest, GivesTheListedTokensUnchanged) {
  PreTokenizedStream stream(sample());
  std::vector<Token> got;
  stream.process([&](const Token& t) { got.push_back(t); });
  EXPECT_EQ(got, sample().tokens);
  // The cursor rests one past the end, so repeated calls stay false.
  EXPECT_FALSE(stream.advance());
  EXPECT_FALSE(stream.advance());
}

TEST(PreTokenizedStreamTest, TokenMutChangesTheCurrentToken) {
  PreTokenizedStream stream(sample());
  ASSERT_TRUE(stream.advance());
  stream.token_mut().text = "the";
  EXPECT_EQ(stream.token().text, "the");
  ASSERT_TRUE(stream.advance());
  EXPECT_EQ(stream.token().position, 7u);
}

TEST(PreTokenizedStreamTest, EmptyListEndsAtOnce) {
  PreTokenizedStream stream(PreTokenizedString{"x", {}});
  EXPECT_EQ(stream.next(), nullptr);
}

TEST(PreTokenizedStreamDeathTest, TokenWithoutACurrentOneStops) {
  EXPECT_DEATH(
      {
        PreTokenizedStream stream(sample());
        (void)stream.token();
      },
      "TokenStream not initialized. You should call advance\\(\\) at least once.");
  // With no tokens, one advance moves the cursor from 0 to 1, which selects the exhausted message
  // instead of the uninitialized one.
  EXPECT_DEATH(
      {
        PreTokenizedStream stream(PreTokenizedString{"x", {}});
        (void)stream.advance();
        (void)stream.token_mut();
      },
      "advance\\(\\) answered false");
}

}  // namespace
}  // namespace fulmex::tokenizer
