// The upload of a fragment folder against a scripted S3 server.
#include "vorn_shard/utils/s3/upload_frag.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <vector>
#include <mutex>
#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/runtime/test_runtime.h"
#include "testing/s3/fake_http_server.h"
#include "vorn_shard/utils/s3/frag_files.h"

namespace vorn::shard::utils::s3 {
namespace {

namespace fs = std::filesystem;
using fulmex::index::SegmentId;
using vorn::testing::FakeHttpServer;
using vorn::testing::FakeReply;

const std::string kA = "0123456789abcdef0123456789abcdef";
const std::string kB = "fedcba9876543210fedcba9876543210";

class UploadFragTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vorn-upload-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    frag_ = root_ / "t1" / "f9";
  }
  void TearDown() override { fs::remove_all(root_); }

  void put(const std::string& rel, std::string_view content) { put_in(frag_, rel, content); }
  static void put_in(const fs::path& frag, const std::string& rel, std::string_view content) {
    fs::create_directories((frag / rel).parent_path());
    std::ofstream(frag / rel, std::ios::binary) << content;
  }
  void put_segment(const std::string& id) { put_segment_in(frag_, id); }
  // A fragment of two segments (kA, kB) with meta.json and a deleted set:
  // its ids, and its files in the walk's order.
  std::pair<std::vector<SegmentId>, std::vector<std::string>> two_segment_fragment() {
    put("index/meta.json", "{}");
    put("deleted_set", "x");
    put_segment(kA);
    put_segment(kB);
    std::vector<SegmentId> ids = {*SegmentId::from_hex_string(kA), *SegmentId::from_hex_string(kB)};
    auto walked = list_all_files_in_relative(frag_.string());
    EXPECT_TRUE(walked.ok());
    std::vector<std::string> files = walked.ok() ? std::move(*walked) : std::vector<std::string>();
    filter_files_by_seg_ids(files, ids);
    return {std::move(ids), std::move(files)};
  }
  static void put_segment_in(const fs::path& frag, const std::string& id) {
    for (auto s : kSegmentSuffixes) put_in(frag, "index/" + id + std::string(s), "seg");
  }

  std::shared_ptr<const common::s3::S3Client> client(const FakeHttpServer& s) {
    config::S3Config c;
    c.endpoint = s.endpoint();
    c.access_key = "AK";
    c.secret_key = "SK";
    std::shared_ptr<const common::s3::S3Client> node_client = new_s3_client(c);
    if (!bodies_) return node_client;
    common::s3::S3ClientOptions o = node_client->options();
    o.upload_bodies = bodies_;
    o.upload_piece_bytes = piece_bytes_;
    return std::make_shared<const common::s3::S3Client>(std::move(o));
  }

  std::optional<base::Result<::vorn::FragMeta>> upload(const FakeHttpServer& s, std::vector<SegmentId> ids) {
    return upload_of(s, frag_, std::move(ids));
  }
  std::optional<base::Result<::vorn::FragMeta>> upload_of(const FakeHttpServer& s, const fs::path& frag,
                                                          std::vector<SegmentId> ids) {
    auto task = [](auto c, std::string root, std::string frag, std::vector<SegmentId> ids)
        -> boost::asio::awaitable<std::optional<base::Result<::vorn::FragMeta>>> {
      // Named, not a temporary of the co_await expression: g++ 12 destroys
      // brace-built temporaries there twice.
      HandleStat stat{2, handle::Handle("a"), handle::Handle("b"), handle::Handle("c")};
      std::string bucket = "bkt", prefix = "pre";
      auto r = co_await upload_frag(std::move(c), std::move(bucket), std::move(prefix), std::move(root),
                                    std::move(frag), std::move(ids), std::move(stat));
      co_return r;
    };
    auto r = rt_.run(task(client(s), root_.string(), frag.string(), std::move(ids)));
    if (!r) return std::nullopt;
    return std::move(*r);
  }

  // remove_frag_objects of the fragment, pausing on `clock`.
  std::optional<base::Result<FragRemoval>> remove(const FakeHttpServer& s, std::vector<SegmentId> ids,
                                                  system::async::Clock& clock) {
    auto task = [](auto c, std::string root, std::string frag, std::vector<SegmentId> ids,
                   system::async::Clock* clock) -> boost::asio::awaitable<std::optional<base::Result<FragRemoval>>> {
      std::string bucket = "bkt", prefix = "pre";
      auto r = co_await remove_frag_objects(std::move(c), std::move(bucket), std::move(prefix), std::move(root),
                                            std::move(frag), std::move(ids), *clock);
      co_return r;
    };
    auto r = rt_.run(task(client(s), root_.string(), frag_.string(), std::move(ids), &clock));
    if (!r) return std::nullopt;
    return std::move(*r);
  }

  std::vector<std::string> targets(const FakeHttpServer& s) {
    std::vector<std::string> out;
    for (const auto& r : s.requests()) out.push_back(r.method + " " + r.target);
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path root_, frag_;
  // Set: the client's upload budget in place of the node's, with pieces of
  // `piece_bytes_`.
  std::shared_ptr<system::async::ByteBudget> bodies_;
  std::size_t piece_bytes_ = common::s3::kUploadPieceBytes;
  vorn::testing::TestRuntime rt_;
};

TEST(UploadBodyBudget, EveryNodeClientSharesTheOneBudget) {
  config::S3Config c;
  c.endpoint = "http://127.0.0.1:1";
  auto a = new_s3_client(c), b = new_s3_client(c);
  EXPECT_EQ(a->options().upload_bodies, upload_body_budget());
  EXPECT_EQ(b->options().upload_bodies, upload_body_budget());
  EXPECT_EQ(upload_body_budget()->capacity(), kUploadBodyBudgetBytes);
}

TEST_F(UploadFragTest, UploadsOnlyTheListedSegmentsAndDescribesThem) {
  FakeHttpServer server([](const auto&) { return FakeReply{}; });
  put("index/meta.json", "{}");
  put("index/.managed.json", "[]");
  put("index/.fulmex-writer.lock", "");
  put("deleted_set", "12345");
  put_segment(kA);
  put("index/" + kA + ".9.del", "dd");
  put_segment(kB);  // left over from a merge: not searchable
  auto r = upload(server, {*SegmentId::from_hex_string(kA)});
  ASSERT_TRUE(r && r->ok()) << (r ? r->error().to_string() : "timeout");
  const ::vorn::FragMeta& meta = **r;
  EXPECT_EQ(meta.frag_path(), "pre/t1/f9");
  EXPECT_TRUE(meta.has_deleted_set());
  ASSERT_EQ(meta.segs_size(), 1);
  EXPECT_EQ(meta.segs(0).seg_id(), kA);
  EXPECT_EQ(meta.segs(0).del_suffix(), ".9.del");
  EXPECT_EQ(meta.property().size(), 2u + 5u + 6u * 3u + 2u);
  EXPECT_EQ(meta.property().count(), 2u);
  EXPECT_EQ(meta.property().max_handle(), "c");

  std::vector<std::string> want = {"PUT /bkt/pre/t1/f9/deleted_set", "PUT /bkt/pre/t1/f9/index/meta.json",
                                   "PUT /bkt/pre/t1/f9/index/" + kA + ".9.del"};
  for (auto s : kSegmentSuffixes) want.push_back("PUT /bkt/pre/t1/f9/index/" + kA + std::string(s));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(targets(server), want);
}

TEST_F(UploadFragTest, FragmentAtTheRootUploadsUnderThePrefixAlone) {
  FakeHttpServer server([](const auto&) { return FakeReply{}; });
  frag_ = root_;
  put("index/meta.json", "{}");
  auto r = upload(server, {});
  ASSERT_TRUE(r && r->ok()) << (r ? r->error().to_string() : "timeout");
  EXPECT_EQ((*r)->frag_path(), "pre");
  EXPECT_EQ((*r)->segs_size(), 0);
  EXPECT_FALSE((*r)->has_deleted_set());
  EXPECT_EQ(targets(server), std::vector<std::string>{"PUT /bkt/pre/index/meta.json"});
}

TEST_F(UploadFragTest, NothingToUploadIsAnError) {
  FakeHttpServer server([](const auto&) { return FakeReply{}; });
  put("index/.managed.json", "[]");
  put_segment(kB);
  auto r = upload(server, {*SegmentId::from_hex_string(kA)});
  ASSERT_TRUE(r && !r->ok());
  EXPECT_EQ((*r).error().to_string(),
            "Missing files. local_frag_path=" + frag_.string() + R"(, seg_ids=[Seg("01234567")])");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(UploadFragTest, IncompleteSegmentFailsAfterTheUploads) {
  FakeHttpServer server([](const auto&) { return FakeReply{}; });
  put("index/meta.json", "{}");
  put_segment(kA);
  fs::remove(frag_ / "index" / (kA + ".pos"));
  auto r = upload(server, {*SegmentId::from_hex_string(kA)});
  ASSERT_TRUE(r && !r->ok());
  EXPECT_THAT(r->error().to_string(), ::testing::StartsWith("Missing seg files for seg_id=" + kA));
  EXPECT_EQ(server.requests().size(), 6u);
}

// Files go up a few at a time. A refused one stops the files not yet
// started, and the error is the first refused file's in the walk's order,
// whatever order the answers came in.
TEST_F(UploadFragTest, AFailedObjectStopsTheUploadWithTheFirstFailureInOrder) {
  const auto fragment = two_segment_fragment();
  const std::vector<SegmentId>& ids = fragment.first;
  const std::vector<std::string>& walked = fragment.second;
  ASSERT_GE(walked.size(), 8u);
  // The second and third files in order are refused; the third answers
  // first. Every success answers late, so the uploaders beside the third
  // are still waiting when its refusal is in, however slow the machine: had
  // they gone on, they would have started every file.
  const std::string second = walked[1], third = walked[2];
  FakeHttpServer server([&](const vorn::testing::RecordedRequest& req) {
    FakeReply r;
    if (req.target.ends_with("/" + second)) {
      r.status = 503;
      r.delay = std::chrono::milliseconds(200);
    } else if (req.target.ends_with("/" + third)) {
      r.status = 500;
    } else {
      r.delay = std::chrono::seconds(2);
    }
    return r;
  });
  auto r = upload(server, ids);
  ASSERT_TRUE(r && !r->ok());
  EXPECT_THAT(r->error().message(), ::testing::StartsWith("Upload " + frag_.string() + "/" + second + " "));
  EXPECT_LT(server.requests().size(), walked.size()) << "files after the failure were still started";
}

// A refused file makes the attempt refused, whatever failed before it in
// the walk's order (an answer that can pass, a reset): the caller counts
// lasting refusals by attempt. Of several refusals the first in order is
// given.
TEST_F(UploadFragTest, ARefusedFileIsTheFailureWhateverFailedBeforeItInOrder) {
  const auto fragment = two_segment_fragment();
  const std::vector<SegmentId>& ids = fragment.first;
  const std::vector<std::string>& walked = fragment.second;
  ASSERT_GE(walked.size(), 8u);
  const std::string second = walked[1], third = walked[2];
  struct Answer {
    unsigned status;
    const char* code;
  };
  struct Case {
    const char* name;
    Answer second, third;
    const std::string& failed;
    const char* refusal_code;
  };
  const Case cases[] = {
      {"unavailable, then refused", {503, "SlowDown"}, {403, "AccessDenied"}, third, "AccessDenied"},
      {"refused twice", {404, "NoSuchBucket"}, {403, "AccessDenied"}, second, "NoSuchBucket"},
      {"refused, then unavailable", {403, "AccessDenied"}, {503, "SlowDown"}, second, "AccessDenied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both failures answer before any success, as in the test above.
    FakeHttpServer server([&](const vorn::testing::RecordedRequest& req) {
      FakeReply r;
      const bool is_second = req.target.ends_with("/" + second);
      if (is_second || req.target.ends_with("/" + third)) {
        const Answer& a = is_second ? c.second : c.third;
        r.status = a.status;
        r.body = std::make_shared<const std::string>(fmt::format("<Error><Code>{}</Code></Error>", a.code));
      } else {
        r.delay = std::chrono::seconds(2);
      }
      return r;
    });
    auto r = upload(server, ids);
    ASSERT_TRUE(r && !r->ok());
    EXPECT_THAT(r->error().message(), ::testing::StartsWith("Upload " + frag_.string() + "/" + c.failed + " "));
    EXPECT_EQ(common::s3::refusal_code(r->error()), c.refusal_code) << r->error().to_string();
  }
}

// A large file (a compaction's, say) holds one piece of the budget for its
// whole request, so another fragment's files go up beside it and are done
// while it is still far from its end, however much larger than the budget
// it is.
TEST_F(UploadFragTest, AnotherFragmentGoesUpBesideALargeFile) {
  constexpr std::size_t kLarge = 16u << 20;
  piece_bytes_ = 64 << 10;
  bodies_ = system::async::ByteBudget::create(4 * piece_bytes_);
  put("index/meta.json", "{}");
  put("deleted_set", "x");
  put_segment(kA);
  put("index/" + kA + std::string(kSegmentSuffixes[0]), std::string(kLarge, 'L'));
  const fs::path other = root_ / "t1" / "f10";
  put_in(other, "index/meta.json", "{}");
  put_in(other, "deleted_set", "x");
  put_segment_in(other, kB);
  auto server = std::make_unique<FakeHttpServer>([](const auto&) { return FakeReply{}; }, /*keep_bodies=*/false,
                                                 /*record_requests=*/true, /*threads=*/4);
  // The large body would take 16 s at this rate, far more than what the
  // sockets' buffers take ahead of the server; the small ones a moment.
  server->set_body_read_rate(1u << 20);
  std::optional<base::Result<::vorn::FragMeta>> large;
  std::thread large_upload([&] { large = upload(*server, {*SegmentId::from_hex_string(kA)}); });
  // Once the fragment's small files are in, the body still under way is the
  // large file's: the other fragment starts only then.
  const std::size_t small_files = 2 + std::size(kSegmentSuffixes) - 1;
  bool large_under_way = false;
  for (int i = 0; i < 120'000 && !large_under_way; ++i) {
    if (server->requests().size() == small_files) {
      server->reset_peak_bodies_in_flight();
      large_under_way = server->peak_bodies_in_flight() >= 1;
    }
    if (!large_under_way) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (large_under_way) {
    auto small = upload_of(*server, other, {*SegmentId::from_hex_string(kB)});
    EXPECT_TRUE(small && small->ok()) << (small ? small->error().to_string() : "timeout");
    // The large file is still being sent: it holds its piece of the budget
    // until its request ends. Had the other fragment waited for it, it
    // would have been let go only once the large request had ended, and
    // nothing would be held now.
    EXPECT_GT(bodies_->held(), 0u) << "the other fragment waited for the large file";
  }
  // The large upload has shown what it must; a store that goes away ends it.
  server.reset();
  large_upload.join();
  ASSERT_TRUE(large_under_way) << "the large file's body was never seen under way";
  ASSERT_TRUE(large);
  EXPECT_FALSE(large->ok());
  EXPECT_EQ(bodies_->held(), 0u);
}

// Files larger than the whole budget go up piece by piece, beside each
// other: what the bodies hold stays within the budget, and all arrive.
TEST_F(UploadFragTest, FilesLargerThanTheBudgetGoUpPieceByPieceWithinIt) {
  constexpr std::size_t kBudget = 16 << 10;
  piece_bytes_ = 4 << 10;
  const std::string big(200 << 10, 'B');
  put("index/meta.json", "{}");
  put("deleted_set", "x");
  put_segment(kA);
  for (int i = 0; i < 2; ++i) put("index/" + kA + std::string(kSegmentSuffixes[i]), big);
  bodies_ = system::async::ByteBudget::create(kBudget);
  common::s3::Payload::reset_peak_live_bytes();
  const std::size_t live_before = common::s3::Payload::live_bytes();
  std::mutex mu;
  std::map<std::string, std::uint64_t> sizes;
  FakeHttpServer server(
      [&](const vorn::testing::RecordedRequest& req) {
        std::lock_guard lock(mu);
        sizes[req.target] = req.body_size;
        FakeReply r;
        r.delay = std::chrono::milliseconds(20);  // so that uploads overlap
        return r;
      },
      /*keep_bodies=*/false, /*record_requests=*/true, /*threads=*/4);
  auto r = upload(server, {*SegmentId::from_hex_string(kA)});
  ASSERT_TRUE(r && r->ok()) << (r ? r->error().to_string() : "timeout");
  std::lock_guard lock(mu);
  ASSERT_EQ(sizes.size(), 2u + std::size(kSegmentSuffixes));
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(sizes["/bkt/pre/t1/f9/index/" + kA + std::string(kSegmentSuffixes[i])], big.size());
  }
  EXPECT_LE(common::s3::Payload::peak_live_bytes() - live_before, kBudget);
  EXPECT_EQ(bodies_->held(), 0u);
}

// The removal deletes the key of every file the upload puts (whether it
// went up or not: the store answers the same), and only those. A key
// answered as missing is gone; one that fails kRemovalTries times, its tries
// kRemovalPause apart, ends the removal, and every key not deleted is
// named, with that key's last failure.
TEST_F(UploadFragTest, RemovalDeletesTheKeysOfTheUploadAndEndsAtOneThatStays) {
  put("index/meta.json", "{}");
  put("deleted_set", "x");
  put("index/.managed.json", "[]");
  put_segment(kA);
  put_segment(kB);  // not searchable: never put, so never deleted
  const std::vector<SegmentId> ids = {*SegmentId::from_hex_string(kA)};
  FakeHttpServer puts([](const auto&) { return FakeReply{}; });
  auto uploaded = upload(puts, ids);
  ASSERT_TRUE(uploaded && uploaded->ok());
  std::vector<std::string> put_keys;
  for (const std::string& t : targets(puts)) put_keys.push_back(t.substr(std::string("PUT /bkt/").size()));
  const size_t n = put_keys.size();

  const auto coded = [](unsigned status, const char* code) {
    FakeReply r;
    r.status = status;
    r.body = std::make_shared<const std::string>(fmt::format("<Error><Code>{}</Code></Error>", code));
    return r;
  };
  struct Case {
    const char* name;
    // The answer to the `try_no`-th DELETE of `key` (a name below the fragment).
    std::function<FakeReply(const std::string& key, int try_no)> answer;
    size_t removed;
    size_t pauses;        // when every key goes
    const char* failure;  // part of the error kept, "" for none
  };
  const Case cases[] = {
      {"every delete taken", [](const std::string&, int) { return FakeReply{}; }, n, 0, ""},
      {"keys already missing", [&](const std::string&, int) { return coded(404, "NoSuchKey"); }, n, 0, ""},
      {"a key taken at its last try",
       [&](const std::string& key, int try_no) {
         return key == "index/meta.json" && try_no < kRemovalTries ? coded(503, "SlowDown") : FakeReply{};
       },
       n, 2, ""},
      {"every delete refused", [&](const std::string&, int) { return coded(403, "AccessDenied"); }, 0, 0,
       "S3 request refused: S3 DELETE bucket=bkt key=pre/t1/f9/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::map<std::string, int> tries;
    FakeHttpServer server([&](const vorn::testing::RecordedRequest& req) {
      const std::string key = req.target.substr(std::string("/bkt/pre/t1/f9/").size());
      int try_no = 0;
      {
        std::lock_guard lock(mu);
        try_no = ++tries[key];
      }
      return c.answer(key, try_no);
    });
    system::async::ManualClock clock;
    auto r = remove(server, ids, clock);
    ASSERT_TRUE(r && r->ok()) << (r ? r->error().to_string() : "timeout");
    const FragRemoval& removal = **r;
    EXPECT_EQ(removal.frag_path, "pre/t1/f9");
    EXPECT_EQ(removal.removed, c.removed);
    EXPECT_EQ(removal.removed + removal.left.size(), n);
    std::vector<std::string> deleted;
    for (const auto& req : server.requests()) {
      EXPECT_EQ(req.method, "DELETE");
      deleted.push_back(req.target.substr(std::string("/bkt/").size()));
    }
    std::sort(deleted.begin(), deleted.end());
    deleted.erase(std::unique(deleted.begin(), deleted.end()), deleted.end());
    if (c.removed == n) {
      EXPECT_EQ(deleted, put_keys);
      EXPECT_EQ(clock.sleeps(), std::vector<system::async::Span>(c.pauses, kRemovalPause));
      EXPECT_FALSE(removal.error);
      continue;
    }
    // A refusing store: at most one key per deleter, each tried in full.
    EXPECT_GE(deleted.size(), 1u);
    EXPECT_LE(deleted.size(), 4u);
    EXPECT_EQ(server.requests().size(), deleted.size() * kRemovalTries);
    EXPECT_EQ(clock.sleeps(),
              std::vector<system::async::Span>(deleted.size() * (kRemovalTries - 1), kRemovalPause));
    std::vector<std::string> left = removal.left;
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, put_keys);
    ASSERT_TRUE(removal.error);
    EXPECT_THAT(removal.error->to_string(), ::testing::HasSubstr(c.failure));
    EXPECT_EQ(common::s3::refusal_code(*removal.error), "AccessDenied");
  }
}

// Without the fragment's folder nothing says which keys are its own.
TEST_F(UploadFragTest, RemovalOfAFragmentWithoutItsFolderFails) {
  FakeHttpServer server([](const auto&) { return FakeReply{}; });
  system::async::ManualClock clock;
  auto r = remove(server, {}, clock);
  ASSERT_TRUE(r && !r->ok());
  EXPECT_EQ(r->error().to_string(), "IO error for operation on " + frag_.string() + ": No such file or directory");
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace vorn::shard::utils::s3
