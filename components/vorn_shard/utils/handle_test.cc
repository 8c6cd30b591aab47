#include "vorn_shard/utils/handle.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/reader.h"

namespace vorn::shard::utils::handle {
namespace {

using namespace std::string_literals;

TEST(Handle, DisplayIsLowercaseHex) {
  const Handle h("\x00\xab\x10"s);
  EXPECT_EQ(h.to_string(), "00ab10");
  EXPECT_EQ(fmt::format("{}", h), "00ab10");
  EXPECT_EQ(fmt::format("{:?}", h), "00ab10");
  EXPECT_EQ(fmt::format("[{}]", Handle()), "[]");
}

TEST(Handle, OrderIsUnsignedBytewise) {
  // Ascending; 0x80 and above must sort after 0x7f, which a signed-char
  // comparison gets wrong.
  const std::vector<std::string> ascending = {
      "", "\x00"s, "\x00\x00"s, "\x01"s, "ab", "abc", "b", "\x7f"s, "\x80"s, "\xff"s, "\xff\x00"s,
  };
  for (size_t i = 0; i < ascending.size(); ++i) {
    for (size_t j = 0; j < ascending.size(); ++j) {
      SCOPED_TRACE(testing::Message() << i << " vs " << j);
      EXPECT_EQ(Handle(ascending[i]) <=> Handle(ascending[j]), i <=> j);
    }
  }
}

TEST(Handle, FromBase64Accepts) {
  struct Case {
    std::string text;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"q7w=", "\xab\xbc"s},   // two bytes: three symbols and one '='
      {"AKsQ", "\x00\xab\x10"s},
      {"/w==", "\xff"s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto h = Handle::from_base64(c.text);
    ASSERT_TRUE(h.ok()) << h.error().to_string();
    EXPECT_EQ(h->bytes(), c.bytes);
  }
}

TEST(Handle, FromBase64Refuses) {
  const std::vector<std::string> texts = {
      "q7w",     // padding missing
      "q7 w=",   // blank inside
      "q7w=\n",  // line break at the end
      "q7x=",    // last symbol carries non-zero unused bits
      "q7w==",   // padding not canonical
      "-_8=",    // URL-safe alphabet
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    auto h = Handle::from_base64(text);
    ASSERT_FALSE(h.ok());
    const auto& err = h.error();
    EXPECT_EQ(err.message(), "Base64 decode failed, handle=" + text);
    // The decoder's complaint is the cause, not lost.
    ASSERT_EQ(err.chain().size(), 2u);
    EXPECT_FALSE(err.root_cause().empty());
  }
}

TEST(Handle, FromBase64ErrorChainNamesTheFault) {
  auto h = Handle::from_base64("q7 w=");
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error().to_string(), "Base64 decode failed, handle=q7 w=: Invalid symbol 32, offset 2.");
}

// The `rowkey` member of a change-log record, read in place by the JSON reader.
TEST(Handle, DeserializeRowKey) {
  struct Case {
    std::string doc;
    std::optional<std::string> bytes;  // expected handle bytes; nullopt: no handle
    std::string error;                 // non-empty: expected error text
  };
  const Case cases[] = {
      {R"({"rowkey": null})", std::nullopt, ""},
      {R"({"rowkey": "q7w="})", std::string("\xab\xbc", 2), ""},
      {R"({"rowkey": ""})", std::string(), ""},
      {R"({"rowkey": 5})", std::nullopt, "invalid type: integer `5`, expected a string at line 1 column 12"},
      {R"({"rowkey": "q7w"})", std::nullopt, "Base64 decode failed, handle=q7w at line 1 column 16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    json::Reader r(c.doc);
    ASSERT_TRUE(r.begin_object().ok());
    auto key = r.next_key();
    ASSERT_TRUE(key.ok() && key->has_value());
    auto h = Handle::deserialize(r);
    if (!c.error.empty()) {
      ASSERT_FALSE(h.ok());
      EXPECT_EQ(h.error().to_string(), c.error);
      continue;
    }
    ASSERT_TRUE(h.ok()) << h.error().to_string();
    ASSERT_EQ(h->has_value(), c.bytes.has_value());
    if (c.bytes) {
      EXPECT_EQ((*h)->bytes(), *c.bytes);
    }
  }
}

}  // namespace
}  // namespace vorn::shard::utils::handle
