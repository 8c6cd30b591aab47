// The request readers: query pairs, strict integers, Accept-Encoding, symbol
// addresses, and the request's rendering.
#include <gtest/gtest.h>
#include <zlib.h>

#include "status_server/diagnostics.h"
#include "status_server/gzip.h"
#include "status_server/http_types.h"
#include "status_server/query.h"

namespace vorn::status_server {
namespace {

// A want of none means the key must be missing from the map, which is not the same as present with
// an empty value, as for "flag".
TEST(StatusQuery, FormDecodedLastValueWins) {
  struct Row {
    const char* query;
    const char* key;
    std::optional<std::string> want;
  };
  const Row rows[] = {
      {"interval=10&interval=20", "interval", "20"},
      {"seconds=+5", "seconds", " 5"},  // "+" is a blank
      {"seconds=%2B5", "seconds", "+5"},
      {"a=%41%4a%zz%4", "a", "AJ%zz%4"},  // broken escapes stay as sent
      {"flag&x=1", "flag", ""},
      {"&&x=1&&", "x", "1"},
      {"k%20ey=v", "k ey", "v"},
      {"a=b=c", "a", "b=c"},
      {"X=1", "x", std::nullopt},  // keys are case-sensitive
      {"", "x", std::nullopt},
  };
  for (const Row& r : rows) {
    auto q = parse_query(r.query);
    auto it = q.find(r.key);
    if (!r.want) {
      EXPECT_EQ(it, q.end()) << r.query;
    } else {
      // The ASSERT ends the test before the iterator of a missing key is dereferenced.
      ASSERT_NE(it, q.end()) << r.query;
      EXPECT_EQ(it->second, *r.want) << r.query;
    }
  }
}

// Each text goes through both parsers. An error string is compared only where the expected value
// is none, so "" goes with success.
TEST(StatusQuery, StrictIntegers) {
  struct Row {
    const char* text;
    std::optional<uint64_t> u64;
    std::optional<int32_t> i32;
    const char* u64_err;
    const char* i32_err;
  };
  const char* empty = "cannot parse integer from empty string";
  const char* digit = "invalid digit found in string";
  const char* large = "number too large to fit in target type";
  const char* small = "number too small to fit in target type";
  // Rows sit on either side of the limits: 18446744073709551615 is the largest uint64_t and the
  // next number fails. A lone "-" differs by parser: parse_u64 sees a bad digit, parse_i32 a sign
  // with no number after it.
  const Row rows[] = {
      {"10", 10, 10, "", ""},
      {"+5", 5, 5, "", ""},
      {"", {}, {}, empty, empty},
      {"+", {}, {}, empty, empty},
      {"-", {}, {}, digit, empty},
      {"-3", {}, -3, digit, ""},
      {" 5", {}, {}, digit, digit},
      {"5 ", {}, {}, digit, digit},
      {"abc", {}, {}, digit, digit},
      {"18446744073709551615", 18446744073709551615ull, {}, "", large},
      {"18446744073709551616", {}, {}, large, large},
      {"2147483647", 2147483647, 2147483647, "", ""},
      {"2147483648", 2147483648ull, {}, "", large},
      {"-2147483648", {}, INT32_MIN, digit, ""},
      {"-2147483649", {}, {}, digit, small},
      {"99999999999", 99999999999ull, {}, "", large},
      {"-99999999999", {}, {}, digit, small},
      {"0x10", {}, {}, digit, digit},
  };
  for (const Row& r : rows) {
    auto u = parse_u64(r.text);
    if (r.u64) {
      ASSERT_TRUE(u.ok()) << r.text;
      EXPECT_EQ(*u, *r.u64) << r.text;
    } else {
      ASSERT_FALSE(u.ok()) << r.text;
      EXPECT_EQ(u.error().message(), r.u64_err) << r.text;
    }
    auto i = parse_i32(r.text);
    if (r.i32) {
      ASSERT_TRUE(i.ok()) << r.text;
      EXPECT_EQ(*i, *r.i32) << r.text;
    } else {
      ASSERT_FALSE(i.ok()) << r.text;
      EXPECT_EQ(i.error().message(), r.i32_err) << r.text;
    }
  }
}

TEST(StatusQuery, AcceptEncoding) {
  struct Row {
    std::optional<std::string> value;
    bool gzip;
  };
  const Row rows[] = {
      {std::nullopt, false},
      {"gzip", true},
      {"deflate, gzip", true},
      {"gzip,deflate", true},
      {"deflate,\tgzip ", true},
      {"gzip;q=0", true},  // parameters are not read
      {"gzip ;q=1", false},
      {"GZIP", false},
      {"x-gzip", false},
      {"gzipped", false},
      {"br, gzip\x7f", false},
      {"gzip, d\xc3\xa9", false},  // a byte above 0x7E: as if absent
      {"", false},
  };
  for (const Row& r : rows) {
    // An absent header is passed as null, which is distinct from the empty string in the last row,
    // though both give false.
    EXPECT_EQ(accepts_gzip(r.value ? &*r.value : nullptr), r.gzip) << (r.value ? *r.value : "<absent>");
  }
}

TEST(StatusQuery, SymbolAddresses) {
  struct Row {
    const char* piece;
    std::optional<uint64_t> want;
  };
  // Hexadecimal with or without "0x". Repeated "0x" and one "+" are accepted, but not "0X", blanks
  // or a bare prefix. Sixteen "f" digits fill 64 bits, so the 17-digit row no longer fits.
  const Row rows[] = {
      {"0x1a", 0x1a},        {"0x0x1A", 0x1a},         {"1a", 0x1a},          {"+1a", 0x1a},
      {"0x+1a", 0x1a},       {"++1a", std::nullopt},   {"", std::nullopt},    {"zz", std::nullopt},
      {"1a\n", std::nullopt}, {" 1a", std::nullopt},   {"0x", std::nullopt},  {"ffffffffffffffff", UINT64_MAX},
      {"10000000000000000", std::nullopt},              {"0X1a", std::nullopt},
  };
  for (const Row& r : rows) EXPECT_EQ(parse_symbol_address(r.piece), r.want) << r.piece;
}

TEST(StatusQuery, SymbolBodyThatIsNotTextClosesTheExchange) {
  // The bytes 0xff and 0xfe cannot occur in UTF-8, so the body is not text and there is no
  // response at all.
  EXPECT_FALSE(get_symbol(std::string("0x1+\xff\xfe")).has_value());
  // Text whose pieces yield no symbol is a different case: the response exists and its body is
  // empty.
  auto ok = get_symbol("0x0+zz+0x1\n");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->body, "");
}

// Header names come out in lower case whatever was sent, and credential headers are recognised in
// any case, as "COOKIE" shows. The body appears only as its length, so its content stays out of
// the logs and 404 bodies that use this rendering.
TEST(StatusQuery, RenderingRedactsCredentials) {
  Request r;
  r.method = "GET";
  r.target = "/x?a=1";
  r.version = "HTTP/1.1";
  r.headers = {{"Host", "h"}, {"Authorization", "Basic abc"}, {"COOKIE", "id=1"}, {"proxy-authorization", "p"}};
  r.body = "xyz";
  std::string s = render_request(r);
  EXPECT_EQ(s,
            "Request { method: GET, uri: \"/x?a=1\", version: HTTP/1.1, headers: {\"host\": \"h\", "
            "\"authorization\": <redacted>, \"cookie\": <redacted>, \"proxy-authorization\": <redacted>}, "
            "body: Full(3 bytes) }");
}

TEST(StatusQuery, GzipIsOneStandardMember) {
  std::string text(100000, 'a');
  auto z = gzip_compress(text, 6);
  ASSERT_TRUE(z.ok());
  // A gzip member has at least a 10-byte header and an 8-byte trailer, hence 18. The ASSERT also
  // keeps the byte reads below in range.
  ASSERT_GE(z->size(), 18u);
  EXPECT_EQ(static_cast<unsigned char>((*z)[0]), 0x1f);
  // The cast matters where char is signed: the byte 0x8b would otherwise compare as a negative
  // number.
  EXPECT_EQ(static_cast<unsigned char>((*z)[1]), 0x8b);
  EXPECT_EQ((*z)[2], 8);  // deflate
  std::string out(text.size(), '\0');
  uLongf n = static_cast<uLongf>(out.size());
  z_stream s{};
  // 15 is the largest window, and the added 16 makes zlib expect a gzip wrapper instead of its
  // own.
  ASSERT_EQ(inflateInit2(&s, 16 + 15), Z_OK);
  s.next_in = reinterpret_cast<Bytef*>(z->data());
  s.avail_in = static_cast<uInt>(z->size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(n);
  // A single call must reach the end of the stream, with an output buffer exactly as long as the
  // text. zlib checks the trailer's CRC and length before it returns Z_STREAM_END.
  EXPECT_EQ(inflate(&s, Z_FINISH), Z_STREAM_END);
  inflateEnd(&s);
  EXPECT_EQ(out, text);
}

}  // namespace
}  // namespace vorn::status_server
