/*
 * Runs Backend::parse over tables of URLs and compares either the fields of the resulting S3
 * backend or the exact error text. The error texts also pin the order of the checks, as a row with
 * two faults must report the earlier one. Separate tests look for credentials in messages and call
 * the option check directly, without a URL.
 */
#include "vorn_shard/backend/backend.h"

#include <gtest/gtest.h>

namespace vorn::shard::backend {
namespace {

struct Ok {
  std::string_view url;
  std::string_view bucket, prefix, endpoint, region, access_key, secret_key;
  bool path_style;
};

TEST(BackendParse, AcceptedUrls) {
  const Ok cases[] = {
      {"s3://bucket", "bucket", "", "", "", "", "", true},
      {"s3://bucket/", "bucket", "", "", "", "", "", true},
      {"s3://bucket//", "bucket", "", "", "", "", "", true},
      {"s3://bucket/a/b/", "bucket", "a/b/", "", "", "", "", true},
      {"S3://Bucket/x/./y/../z", "Bucket", "x/z", "", "", "", "", true},
      {"s3://b/sp ace/%41+plus", "b", "sp%20ace/%41%2Bplus", "", "", "", "", true},
      {"s3://b/p?endpoint=http://127.0.0.1:9000//&region=eu-1&access_key=AK&secret_key=a+b%2Bc%20d",
       "b", "p", "http://127.0.0.1:9000", "eu-1", "AK", "a+b+c d", true},
      {"s3://b?force_path_style=TRUE", "b", "", "", "", "", "", true},
      {"s3://b?force_path_style=1", "b", "", "", "", "", "", false},
      {"s3://b?force_path_style=false&force_path_style=true", "b", "", "", "", "", "", true},
      {"s3://b?Region=x&region=y&region=z&other=1", "b", "", "", "z", "", "", true},
      {"s3://b?endpoint=https%3A%2F%2Fs3.example.com%2F", "b", "", "https://s3.example.com", "", "", "", true},
      {"s3://b:12/x#frag", "b", "x", "", "", "", "", true},
  };
  for (const auto& c : cases) {
    auto r = Backend::parse(c.url);
    // Stops at the first failure, since reading r->value below needs a parsed result.
    ASSERT_TRUE(r.ok()) << c.url << ": " << r.error().to_string();
    const S3Backend& b = std::get<S3Backend>(r->value);
    EXPECT_EQ(b.bucket, c.bucket) << c.url;
    EXPECT_EQ(b.prefix, c.prefix) << c.url;
    EXPECT_EQ(b.options.endpoint, c.endpoint) << c.url;
    EXPECT_EQ(b.options.region, c.region) << c.url;
    EXPECT_EQ(b.options.access_key, c.access_key) << c.url;
    EXPECT_EQ(b.options.secret_key, c.secret_key) << c.url;
    EXPECT_EQ(b.options.use_path_style, c.path_style) << c.url;
  }
}

struct Bad {
  std::string_view url;
  std::string_view text;  // the whole display text
};

TEST(BackendParse, RejectedUrlsInCheckOrder) {
  const Bad cases[] = {
      {"", "Invalid Backend URL: Backend URI cannot be empty"},
      {"no-scheme/x", "Invalid Backend URL: Failed to parse Backend URL, url=no-scheme/x err=relative URL without a base"},
      {"s3://b c/x", "Invalid Backend URL: Failed to parse Backend URL, url=s3://b c/x err=the host holds a forbidden character"},
      {"gs://bucket/x", "Invalid Backend URL: Unsupported scheme in Backend URL, scheme=gs url=gs://bucket/x"},
      {"s3:bucket/x", "Invalid Backend URL: Missing bucket in S3 Backend URL, url=s3:bucket/x"},
      {"s3:///x", "Invalid Backend URL: Missing bucket in S3 Backend URL, url=s3:///x"},
      {"s3://b?endpoint=localhost:9000",
       "Invalid Backend Option: host not found in endpoint, endpoint=localhost:9000"},
      {"s3://b?endpoint=127.0.0.1:9000",
       "Invalid Backend Option: endpoint=127.0.0.1:9000 err=relative URL without a base"},
      {"s3://b?endpoint=http://h:99999", "Invalid Backend Option: endpoint=http://h:99999 err=the port is out of range"},
      {"s3://b?access_key=AK", "Invalid Backend Option: secret_key not found while access_key is set"},
      {"s3://b?secret_key=SK", "Invalid Backend Option: access_key not found while secret_key is set"},
      // The endpoint is checked before the key pair.
      {"s3://b?access_key=AK&endpoint=x:1", "Invalid Backend Option: host not found in endpoint, endpoint=x:1"},
  };
  for (const auto& c : cases) {
    auto r = Backend::parse(c.url);
    ASSERT_FALSE(r.ok()) << c.url;
    EXPECT_EQ(r.error().to_string(), c.text) << c.url;
  }
}

// The four URLs fail at different points: unsupported scheme, missing bucket, unparsable host and
// bad endpoint. The names also vary in letter case and percent spelling, as in "secret%5Fkey".
TEST(BackendParse, CredentialsNeverReachMessages) {
  const std::string_view cases[] = {
      "gs://b/x?access_key=AKSECRET&secret_key=SKSECRET",
      "s3:b?Secret_Key=SKSECRET&access_key=AKSECRET#f",
      "s3://b c?secret_key=SKSECRET&access_key=AKSECRET",
      "s3://b?secret%5Fkey=SKSECRET&access_key=AKSECRET&endpoint=x:1",
  };
  for (auto url : cases) {
    auto r = Backend::parse(url);
    ASSERT_FALSE(r.ok()) << url;
    const std::string text = r.error().to_string();
    // Both credential values end in "SECRET", so one search covers them.
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  }
  // An empty value is masked as well, and the text outside the two values, fragment included,
  // stays as given.
  EXPECT_EQ(redact_backend_url("s3://b/p?region=r&access_key=A+B&secret_key=&x#f"),
            "s3://b/p?region=r&access_key=***&secret_key=***&x#f");
}

TEST(BackendOptions, ValidateAlone) {
  config::S3Config c;
  // Emptied first so that the result does not hang on the config type's defaults.
  c.endpoint.clear();
  c.access_key.clear();
  c.secret_key.clear();
  EXPECT_TRUE(S3BackendOptions::validate(c).ok());  // neither key
  c.access_key = "a";
  c.secret_key = "s";
  c.endpoint = "http://[::1]:9000";
  EXPECT_TRUE(S3BackendOptions::validate(c).ok());
}

}  // namespace
}  // namespace vorn::shard::backend
