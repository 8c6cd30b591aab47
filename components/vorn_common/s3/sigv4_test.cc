#include "vorn_common/s3/sigv4.h"

#include <gtest/gtest.h>

#include "vorn_common/s3/endpoint.h"
#include "vorn_common/s3/xml_text.h"

namespace vorn::common::s3 {
namespace {

const SigningKeys kExampleKeys{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
                               "us-east-1", "s3"};

// The published worked example: GET /test.txt with a Range header.
TEST(SigV4, GetObjectWorkedExample) {
  SigningRequest req;
  req.method = "GET";
  req.canonical_uri = "/test.txt";
  req.headers = {{"Host", "examplebucket.s3.amazonaws.com"},
                 {"Range", "bytes=0-9"},
                 {"x-amz-content-sha256", std::string(kEmptyPayloadSha256)},
                 {"x-amz-date", "20130524T000000Z"}};
  req.payload_hash = std::string(kEmptyPayloadSha256);
  const SignedRequest s = sign_v4(req, kExampleKeys, "20130524T000000Z");

  EXPECT_EQ(s.canonical_request,
            "GET\n/test.txt\n\n"
            "host:examplebucket.s3.amazonaws.com\n"
            "range:bytes=0-9\n"
            "x-amz-content-sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
            "x-amz-date:20130524T000000Z\n\n"
            "host;range;x-amz-content-sha256;x-amz-date\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(s.string_to_sign,
            "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
            "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972");
  EXPECT_EQ(s.signature, "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
  EXPECT_EQ(s.authorization,
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
            "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
            "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

// The published bucket-listing example: the query is sorted and encoded.
TEST(SigV4, ListObjectsWorkedExample) {
  SigningRequest req;
  req.method = "GET";
  req.canonical_uri = "/";
  req.query = {{"prefix", "J"}, {"max-keys", "2"}};
  req.headers = {{"host", "examplebucket.s3.amazonaws.com"},
                 {"x-amz-content-sha256", std::string(kEmptyPayloadSha256)},
                 {"x-amz-date", "20130524T000000Z"}};
  req.payload_hash = std::string(kEmptyPayloadSha256);
  const SignedRequest s = sign_v4(req, kExampleKeys, "20130524T000000Z");
  EXPECT_TRUE(s.canonical_request.starts_with("GET\n/\nmax-keys=2&prefix=J\n")) << s.canonical_request;
  EXPECT_EQ(s.signature, "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7");
}

TEST(SigV4, HeaderValuesAreTrimmedAndFolded) {
  SigningRequest req{"GET", "/", {}, {{"X-Amz-Meta-A", "  a   b  c "}}, "UNSIGNED-PAYLOAD"};
  EXPECT_NE(sign_v4(req, kExampleKeys, "20130524T000000Z").canonical_request.find("\nx-amz-meta-a:a b c\n"),
            std::string::npos);
}

TEST(UriEncode, Table) {
  struct Case {
    std::string_view in;
    bool keep_slash;
    std::string_view out;
  } cases[] = {
      {"a/b//c", true, "a/b//c"},
      {"a/b", false, "a%2Fb"},
      {"A-z_0.9~", true, "A-z_0.9~"},
      {"sp ace+plus=eq&amp", true, "sp%20ace%2Bplus%3Deq%26amp"},
      {"\xC3\xA4*", true, "%C3%A4%2A"},
  };
  for (const auto& c : cases) EXPECT_EQ(uri_encode(c.in, c.keep_slash), c.out) << c.in;
}

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha256_hex(""), kEmptyPayloadSha256);
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 pieces;
  pieces.update("a");
  pieces.update("");
  pieces.update("bc");
  EXPECT_EQ(pieces.finish_hex(), sha256_hex("abc"));
}

TEST(Endpoint, AddressingTable) {
  struct Case {
    std::string_view endpoint;
    bool path_style;
    std::string_view key;
    std::string_view connect_host, host_header, uri;
  } cases[] = {
      {"http://127.0.0.1:9000", true, "a/b c", "127.0.0.1", "127.0.0.1:9000", "/bkt/a/b%20c"},
      {"http://127.0.0.1:9000/", false, "a//b", "127.0.0.1", "bkt.127.0.0.1:9000", "/a//b"},
      {"https://S3.Example.com", false, "k", "bkt.s3.example.com", "bkt.s3.example.com", "/k"},
      {"https://s3.example.com:443/base/", true, "k", "s3.example.com", "s3.example.com", "/base/bkt/k"},
      {"http://[::1]:9000", true, "", "::1", "[::1]:9000", "/bkt"},
  };
  for (const auto& c : cases) {
    auto ep = Endpoint::parse(c.endpoint);
    ASSERT_TRUE(ep.ok()) << c.endpoint;
    const RequestTarget t = make_target(*ep, c.path_style, "bkt", c.key);
    EXPECT_EQ(t.connect_host, c.connect_host) << c.endpoint;
    EXPECT_EQ(t.host_header, c.host_header) << c.endpoint;
    EXPECT_EQ(t.canonical_uri, c.uri) << c.endpoint;
  }
  for (std::string_view bad : {"127.0.0.1:9000", "ftp://h", "http://", "http://h:99999", "http://u@h",
                               "http://h/?x=1"}) {
    EXPECT_FALSE(Endpoint::parse(bad).ok()) << bad;
  }
}

TEST(XmlText, ElementsAndEntities) {
  const std::string doc =
      "<R><KeyCount>2</KeyCount><Contents><Key>a&amp;b&lt;&#x41;&#66;&bogus;</Key></Contents>"
      "<Contents><Key/></Contents></R>";
  auto keys = xml_elements(doc, "Key");
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(xml_decode(keys[0]), "a&b<AB&bogus;");
  EXPECT_EQ(keys[1], "");
  EXPECT_EQ(xml_first_text(doc, "KeyCount"), "2");
  EXPECT_EQ(xml_first_text(doc, "Missing"), std::nullopt);
  EXPECT_EQ(xml_first_text("<Key>unclosed", "Key"), std::nullopt);
}

}  // namespace
}  // namespace vorn::common::s3
