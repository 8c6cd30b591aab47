// Transfers and listings against a real S3-compatible server. The server
// routes no key with an empty path segment ("a//b"), and checks the access key
// but not the Signature V4 value itself: the fake-server and known-answer tests
// cover those.
#include <cstdlib>
#include <filesystem>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/runtime/test_runtime.h"
#include "testing/s3/s3rver.h"
#include "vorn_common/s3/transfer.h"
#include "testing/temp_dir/temp_dir.h"

namespace vorn::common::s3 {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// One server and one temp directory, held in static pointers, serve the whole suite, while each
// test gets its own runtime to drive its coroutines. The tests upload a local file, then download,
// list or delete through clients made by client(), and compare bytes, sizes and error texts.
// Objects stay on the server between tests, so each test keeps to keys or prefixes of its own. The
// suite set-up must have filled server_ before client() may be called, which SetUp() checks.
constexpr const char* kBucket = "test-bucket";

using vorn::testing::read_file;
using vorn::testing::write_file;

class S3rverTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A failure here is kept and reported by every test: a fatal failure in
    // the suite set-up would make the tests count as skipped, hiding a
    // missing peer.
    temp_ = new vorn::testing::TempDir("vorn-s3rver");
    dir_ = new fs::path(temp_->path());
    fs::create_directories(*dir_ / "data");
    fs::create_directories(*dir_ / "files");
    auto s = vorn::testing::S3rver::start((*dir_ / "data").string(), {kBucket});
    if (!s.ok()) {
      start_error_ = new std::string(s.error().to_string());
      return;
    }
    server_ = new vorn::testing::S3rver(std::move(*s));
  }
  // The server goes before the directory it keeps its data in. Deleting null is harmless, so this
  // also works after a failed start, and the reset pointers let a repeated suite begin from null.
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    delete dir_;
    dir_ = nullptr;
    delete temp_;
    temp_ = nullptr;
    delete start_error_;
    start_error_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(server_, nullptr) << "s3rver did not start: "
                                << (start_error_ ? *start_error_ : "set-up failed");
  }

  // Reads the endpoint from server_, so it needs a started server. The defaults are the server's
  // own credentials; a test passes another value to be turned away.
  static std::shared_ptr<const S3Client> client(std::string secret = vorn::testing::S3rver::kSecretKey,
                                                std::string access = vorn::testing::S3rver::kAccessKey) {
    S3ClientOptions o;
    o.endpoint = server_->endpoint();
    o.region = "us-east-1";
    o.access_key = std::move(access);
    o.secret_key = std::move(secret);
    o.timeouts.idle = std::chrono::seconds(10);
    return std::make_shared<const S3Client>(std::move(o));
  }

  // Drives a coroutine on rt_ and gives nullopt if it has no result within 60 seconds. Callers
  // therefore check twice: first that there is a value, then that the value is ok().
  template <typename T>
  std::optional<T> run(boost::asio::awaitable<T> task) {
    auto wrapped = [](boost::asio::awaitable<T> t) -> boost::asio::awaitable<std::optional<T>> {
      co_return co_await std::move(t);
    };
    auto r = rt_.run(wrapped(std::move(task)), std::chrono::seconds(60));
    if (!r) return std::nullopt;
    return std::move(*r);
  }

  fs::path file(const std::string& name) const { return *dir_ / "files" / name; }

  static vorn::testing::TempDir* temp_;
  static fs::path* dir_;
  static vorn::testing::S3rver* server_;
  static std::string* start_error_;
  vorn::testing::TestRuntime rt_;
};

vorn::testing::TempDir* S3rverTest::temp_ = nullptr;
fs::path* S3rverTest::dir_ = nullptr;
std::string* S3rverTest::start_error_ = nullptr;
vorn::testing::S3rver* S3rverTest::server_ = nullptr;

TEST_F(S3rverTest, RoundTripsObjectsOfEverySize) {
  std::mt19937_64 rng(7);
  // 64 MiB, filled by 8,388,608 draws of eight bytes; the fixed seed gives the same content on
  // each run.
  std::string big(64 << 20, '\0');
  for (std::size_t i = 0; i + 8 <= big.size(); i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(big.data() + i, &v, 8);
  }
  const std::pair<std::string, std::string> cases[] = {
      {"size/empty", ""},
      {"size/small", "hello, object storage"},
      {"size/big", big},
  };
  for (const auto& [key, content] : cases) {
    const fs::path up = file("up"), down = file("down");
    write_file(up, content);
    auto size = run(s3_upload_object(client(), kBucket, key, up.string()));
    ASSERT_TRUE(size && size->ok()) << key << ": " << (size ? size->error().to_string() : "timeout");
    EXPECT_EQ(**size, content.size());
    auto st = run(download_object(client(), kBucket, key, down.string()));
    ASSERT_TRUE(st && st->ok()) << key << ": " << (st ? st->error().to_string() : "timeout");
    EXPECT_EQ(fs::file_size(down), content.size()) << key;
    // Compared as a bool so that a mismatch does not print two 64 MiB strings.
    EXPECT_TRUE(read_file(down) == content) << key;
  }
}

TEST_F(S3rverTest, KeysWithSpecialCharacters) {
  // The second key holds characters that have a meaning in a URL, and its literal %25 must survive
  // as those three characters rather than turn into a single percent sign. The third has a
  // two-byte and a three-byte UTF-8 character.
  const std::string keys[] = {
      "frag/index/meta.json",
      "sp ace/plus+sign/eq=amp&q?hash#/pct%25/t~ilde/(paren)!*'$,;:@",
      "unicode/\xC3\xBC\xE2\x82\xAC.idx",
  };
  for (const auto& key : keys) {
    const fs::path up = file("up"), down = file("down");
    // The content names its key, so an object stored or fetched under a wrong key shows up as a
    // mismatch.
    write_file(up, "content of " + key);
    auto size = run(s3_upload_object(client(), kBucket, key, up.string()));
    ASSERT_TRUE(size && size->ok()) << key << ": " << (size ? size->error().to_string() : "timeout");
    auto st = run(download_object(client(), kBucket, key, down.string()));
    ASSERT_TRUE(st && st->ok()) << key << ": " << (st ? st->error().to_string() : "timeout");
    EXPECT_EQ(read_file(down), "content of " + key);
  }
}

TEST_F(S3rverTest, MissingKeyLeavesNoLocalFile) {
  // No other test writes this name, so the last check can only see a file left by this download.
  const fs::path down = file("never");
  auto st = run(download_object(client(), kBucket, "no/such/key", down.string()));
  ASSERT_TRUE(st && !st->ok());
  EXPECT_EQ(st->error().message(), "Failed to get_object: bucket=test-bucket, key=no/such/key");
  EXPECT_EQ(st->error().kind(), base::ErrorKind::kNotFound);
  EXPECT_FALSE(fs::exists(down));
}

TEST_F(S3rverTest, UnknownAccessKeyFailsWithTheServersError) {
  write_file(file("up"), "x");
  // The secret is right and only the access key is unknown. message() gives the client's own
  // context, while the server's status and code appear in to_string().
  auto r = run(s3_upload_object(client(vorn::testing::S3rver::kSecretKey, "NOT-A-KEY"), kBucket, "denied",
                                file("up").string()));
  ASSERT_TRUE(r && !r->ok());
  EXPECT_EQ(r->error().message(), "Upload " + file("up").string() + " to S3 as denied failed, bucket=test-bucket");
  EXPECT_THAT(r->error().to_string(), HasSubstr("HTTP 403 Forbidden, code=InvalidAccessKeyId"));
}

TEST_F(S3rverTest, ListObjectsV2FollowsContinuationTokens) {
  std::vector<std::string> keys;
  // The fourth key becomes list/k3&<x>, whose last characters XML has to escape, so the listing
  // must decode them to match.
  for (int i = 0; i < 5; ++i) keys.push_back("list/k" + std::to_string(i) + (i == 3 ? "&<x>" : ""));
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // Sizes are 0, 10, 20, 30 and 40 bytes, which ties each listed size to its key.
    write_file(file("up"), std::string(i * 10, 'a'));
    auto r = run(s3_upload_object(client(), kBucket, keys[i], file("up").string()));
    ASSERT_TRUE(r && r->ok()) << (r ? r->error().to_string() : "timeout");
  }
  auto c = client();
  ListObjectsV2Request req{kBucket, "list/", {}, {}, 2};
  std::vector<std::string> seen;
  int pages = 0;
  // The limit of ten ends the loop if the server never reports a last page. The break comes before
  // the increment, so the counter ends at the number of pages before the last.
  for (; pages < 10; ++pages) {
    auto page = run(c->list_objects_v2(req));
    ASSERT_TRUE(page && page->ok()) << (page && !page->ok() ? page->error().to_string() : "timeout");
    EXPECT_LE((*page)->contents.size(), 2u);
    for (const auto& s : (*page)->contents) {
      seen.push_back(s.key);
      const std::size_t i = std::find(keys.begin(), keys.end(), s.key) - keys.begin();
      ASSERT_LT(i, keys.size()) << s.key;
      EXPECT_EQ(s.size, i * 10);
    }
    if (!(*page)->is_truncated) break;
    req.continuation_token = (*page)->next_continuation_token;
  }
  EXPECT_EQ(pages, 2);  // three pages: 2 + 2 + 1
  EXPECT_EQ(seen, keys);

  auto all = run(c->list_all_objects(kBucket, "list/"));
  ASSERT_TRUE(all && all->ok());
  EXPECT_EQ((*all)->size(), keys.size());
  auto bytes = run(c->get_object_bytes(kBucket, keys[3]));
  ASSERT_TRUE(bytes && bytes->ok());
  EXPECT_EQ(**bytes, std::string(30, 'a'));
}

// A delete takes its key and no other; a key that is not there is no error
// (as S3 answers), a bucket that is not there is a refusal.
TEST_F(S3rverTest, DeleteObjectRemovesItsKeyOnly) {
  // The first key is a prefix of the second, so a delete that worked by prefix would take both.
  for (const char* key : {"del/a", "del/ab"}) {
    write_file(file("up"), key);
    auto r = run(s3_upload_object(client(), kBucket, key, file("up").string()));
    ASSERT_TRUE(r && r->ok()) << (r ? r->error().to_string() : "timeout");
  }
  auto c = client();
  // The first round removes the object; the second finds it gone and must still succeed.
  for (int round = 0; round < 2; ++round) {
    auto st = run(c->delete_object(kBucket, "del/a"));
    ASSERT_TRUE(st && st->ok()) << round << ": " << (st ? st->error().to_string() : "timeout");
  }
  auto left = run(c->list_all_objects(kBucket, "del/"));
  ASSERT_TRUE(left && left->ok());
  ASSERT_EQ((*left)->size(), 1u);
  EXPECT_EQ((**left)[0].key, "del/ab");
  auto no_bucket = run(c->delete_object("no-such-bucket", "del/ab"));
  ASSERT_TRUE(no_bucket && !no_bucket->ok());
  EXPECT_EQ(error_class(no_bucket->error()), ErrorClass::kRefused) << no_bucket->error().to_string();
  EXPECT_EQ(refusal_code(no_bucket->error()), "NoSuchBucket");
}

}  // namespace
}  // namespace vorn::common::s3
