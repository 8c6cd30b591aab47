// The CDC log reader against a scripted S3 server (failures, retries, exact
// request sequences) and against a real S3-compatible one (listing, probing,
// the mixed object). Sleeps go through a ManualClock, so back-off sequences
// are asserted without waiting them out.
#include "vorn_shard/cdc/cdc_log_reader.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <numeric>
#include <optional>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "codec/base64.h"
#include "testing/log_capture/log_capture.h"
#include "testing/runtime/eventually.h"
#include "testing/runtime/test_runtime.h"
#include "testing/s3/fake_http_server.h"
#include "testing/s3/s3rver.h"
#include "testing/temp_dir/temp_dir.h"
#include "vorn_shard/utils/metrics/metrics.h"
#include "vorn_system/async/blocking_pool.h"
#include "vorn_system/async/task.h"

namespace vorn::shard::cdc {
namespace {

namespace asio = boost::asio;
namespace metrics = utils::metrics;
using common::s3::S3Client;
using common::s3::S3ClientOptions;
using system::async::ManualClock;
using system::async::Receiver;
using system::async::Sender;
using testing::FakeHttpServer;
using testing::FakeReply;
using testing::RecordedRequest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr std::string_view kBucket = "bkt";

std::string key(uint64_t seq) { return fmt::format("p/CDC{:020}.json", seq); }

// A valid INSERT line whose handle is the one byte `h`.
std::string row_line(uint8_t h, std::string_view type = "INSERT") {
  return fmt::format(R"({{"id":{},"database":"d","table":"t","type":"{}","data":[{{"c":"v{}"}}],)"
                     R"("_zedo":{{"commitTs":{},"rowkey":"{}"}}}})",
                     h, type, h, 100 + h, codec::base64_encode(std::string(1, static_cast<char>(h))));
}

// What came out of the channel, in order: "log <key>:<line>" or "finished <key>".
std::vector<std::string> drain(Receiver<CDCLogEntry>& rx) {
  std::vector<std::string> out;
  while (true) {
    auto e = rx.try_recv();
    if (!e.ok()) return out;
    if (auto* run = std::get_if<CDCLogRun>(&*e)) {
      for (const CDCLog& log : run->logs) out.push_back(fmt::format("log {}:{}", log.file_name(), log.line_number()));
    } else {
      out.push_back("finished " + std::get<CDCLogFinished>(*e).file_name);
    }
  }
}

// Counter and histogram readings, taken before and after a step.
struct Counts {
  uint64_t succ, timeout, nosuchkey, other, delay_n, handle_n;
  double delay_sum;

  static Counts now() {
    using metrics::CdcLatency;
    using metrics::CdcOperation;
    return {metrics::cdc_operation_count(CdcOperation::kGetObjectSucc).get(),
            metrics::cdc_operation_count(CdcOperation::kGetObjectTimeout).get(),
            metrics::cdc_operation_count(CdcOperation::kGetObjectNoSuchKey).get(),
            metrics::cdc_operation_count(CdcOperation::kGetObjectOtherErr).get(),
            metrics::cdc_operation_latency(CdcLatency::kReadObjectDelay).sample_count(),
            metrics::cdc_operation_latency(CdcLatency::kHandleLogContent).sample_count(),
            metrics::cdc_operation_latency(CdcLatency::kReadObjectDelay).sample_sum()};
  }
  // succ, timeout, nosuchkey, other since `before`.
  std::array<uint64_t, 4> since(const Counts& b) const {
    return {succ - b.succ, timeout - b.timeout, nosuchkey - b.nosuchkey, other - b.other};
  }
};

std::string percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::map<std::string, std::string> query_of(std::string_view target) {
  std::map<std::string, std::string> q;
  auto pos = target.find('?');
  if (pos == std::string_view::npos) return q;
  std::string_view rest = target.substr(pos + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view item = rest.substr(0, amp);
    auto eq = item.find('=');
    q[percent_decode(item.substr(0, eq))] = eq == std::string_view::npos ? "" : percent_decode(item.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return q;
}

FakeReply reply(unsigned status, std::string body) {
  FakeReply r;
  r.status = status;
  r.body = std::make_shared<const std::string>(std::move(body));
  return r;
}

FakeReply no_such_key() { return reply(404, "<Error><Code>NoSuchKey</Code></Error>"); }

std::string list_xml(const std::vector<std::string>& keys, std::string token = "") {
  std::string xml = "<ListBucketResult>";
  xml += token.empty() ? "<IsTruncated>false</IsTruncated>"
                       : "<IsTruncated>true</IsTruncated><NextContinuationToken>" + token +
                             "</NextContinuationToken>";
  for (const auto& k : keys) xml += "<Contents><Key>" + k + "</Key><Size>1</Size></Contents>";
  return xml + "</ListBucketResult>";
}

// A listing page of `objects` (key, size), not truncated.
std::string sized_list_xml(const std::vector<std::pair<std::string, size_t>>& objects) {
  std::string xml = "<ListBucketResult><IsTruncated>false</IsTruncated>";
  for (const auto& [k, size] : objects) {
    xml += fmt::format("<Contents><Key>{}</Key><Size>{}</Size></Contents>", k, size);
  }
  return xml + "</ListBucketResult>";
}

// A scripted bucket: objects by key, listed after start-after like S3 does,
// unless a test scripts the answers itself. Every request is noted as
// "LIST <start-after>[ token=<t>]" or "GET <key>", with the number of sleeps
// the clock had seen by then.
class FakeBucket {
 public:
  using Script = std::function<std::optional<FakeReply>(const std::string& what, int nth)>;

  explicit FakeBucket(ManualClock& clock) : clock_(clock) {}

  FakeReply answer(const RecordedRequest& req) {
    std::lock_guard lock(mu_);
    const auto q = query_of(req.target);
    std::string what;
    if (q.count("list-type")) {
      what = "LIST " + (q.count("start-after") ? q.at("start-after") : "");
      if (q.count("continuation-token")) what += " token=" + q.at("continuation-token");
    } else {
      const std::string prefix = "/" + std::string(kBucket) + "/";
      what = "GET " + percent_decode(req.target.substr(prefix.size()));
    }
    const int nth = ++seen_[what];
    log_.push_back({what, clock_.sleeps().size()});
    if (script_) {
      if (auto r = script_(what, nth)) return *r;
    }
    if (what.starts_with("LIST")) {
      const std::string after = q.count("start-after") ? q.at("start-after") : "";
      std::vector<std::pair<std::string, size_t>> listed;
      for (const auto& [k, v] : objects_) {
        if (k > after) listed.emplace_back(k, v.size());
      }
      return reply(200, sized_list_xml(listed));
    }
    auto it = objects_.find(what.substr(4));
    return it == objects_.end() ? no_such_key() : reply(200, it->second);
  }

  void put(const std::string& k, std::string body) {
    std::lock_guard lock(mu_);
    objects_[k] = std::move(body);
  }
  void script(Script s) {
    std::lock_guard lock(mu_);
    script_ = std::move(s);
  }
  // The requests so far, without their sleep counts.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [what, sleeps] : log_) out.push_back(what);
    return out;
  }
  std::vector<std::pair<std::string, size_t>> requests_with_sleeps() const {
    std::lock_guard lock(mu_);
    return log_;
  }

 private:
  ManualClock& clock_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> objects_;
  std::map<std::string, int> seen_;
  std::vector<std::pair<std::string, size_t>> log_;
  Script script_;
};

utils::ShardMeta shard(std::string last_file = "") {
  utils::ShardMeta m;
  m.table_id = 1;
  m.index_id = 2;
  m.shard_id = 3;
  m.start_key = "\x10";
  m.end_key = "\x90";
  m.cdc_s3_bucket = std::string(kBucket);
  m.cdc_s3_prefix = "p/";
  m.cdc_s3_last_file = std::move(last_file);
  return m;  // flush interval 5 s: poll interval 2 s
}

// Aborts the task and waits (bounded) for its end; true when it ended as cancelled.
bool abort_and_join(testing::TestRuntime& rt, system::async::JoinHandle<void>& task) {
  task.abort();
  auto r = rt.run(
      [](system::async::JoinHandle<void>& t) -> asio::awaitable<bool> {
        auto j = co_await t.join();
        co_return !j.ok() && j.error().is_cancelled();
      }(task),
      10s);
  return r && *r;
}

constexpr auto kPoll = std::chrono::nanoseconds(2s);

class ReaderTest : public ::testing::Test {
 protected:
  ReaderTest() : server_([this](const RecordedRequest& r) { return bucket_.answer(r); }) {}

  std::shared_ptr<const S3Client> client() const { return client_of(server_, 200ms); }

  // A client of `server`, on the client's own idle limit unless one is given.
  static std::shared_ptr<const S3Client> client_of(const FakeHttpServer& server,
                                                   std::optional<std::chrono::milliseconds> idle = std::nullopt) {
    S3ClientOptions o;
    o.endpoint = server.endpoint();
    o.region = "us-east-1";
    o.access_key = "AK";
    o.secret_key = "SK";
    if (idle) o.timeouts.idle = *idle;
    return std::make_shared<const S3Client>(std::move(o));
  }

  CDCLogReader make(utils::ShardMeta meta, size_t capacity = 100, bool oneshot = false) {
    auto [tx, rx] = system::async::channel<CDCLogEntry>(capacity);
    rx_.emplace(std::move(rx));
    auto r = CDCLogReader::create(meta, client(), std::move(tx), oneshot, clock_);
    if (!r.ok()) ADD_FAILURE() << r.error().to_string();
    return std::move(*r);
  }

  // One pass; its closing error.
  base::Error pass(CDCLogReader& reader) {
    auto r = rt_.run([](CDCLogReader& rd) -> asio::awaitable<std::optional<base::Error>> {
      co_return co_await rd.read();
    }(reader));
    if (!r || !*r) return base::Error("the pass did not end in time");
    return std::move(**r);
  }

  std::vector<std::string> entries() { return drain(*rx_); }

  std::vector<std::chrono::nanoseconds> sleeps() const { return clock_.sleeps(); }

  ManualClock clock_;
  FakeBucket bucket_{clock_};
  FakeHttpServer server_;
  testing::TestRuntime rt_;
  std::optional<Receiver<CDCLogEntry>> rx_;
};

TEST_F(ReaderTest, ListedObjectsThenProbesUntilAMissIsRepeatedThreeTimes) {
  bucket_.put(key(1), row_line(0x20) + "\n");
  bucket_.put(key(2), row_line(0x21) + "\n" + row_line(0x22));
  bucket_.put(key(3), "");
  const Counts before = Counts::now();
  auto reader = make(shard());
  base::Error end = pass(reader);

  ASSERT_EQ(read_error_kind(end), CDCLogReadError::kNeedRefreshDirectory) << end.to_string();
  EXPECT_EQ(end.message(), "NoSuchKey: bucket=bkt, key=" + key(4) + ", is_detection=true");
  EXPECT_EQ(end.root_cause(), "Need refresh directory");
  EXPECT_THAT(bucket_.requests(), ElementsAre("LIST ", "GET " + key(1), "GET " + key(2), "GET " + key(3),
                                              "GET " + key(4), "GET " + key(4), "GET " + key(4)));
  EXPECT_THAT(entries(), ElementsAre("log " + key(1) + ":0", "finished " + key(1), "log " + key(2) + ":0",
                                     "log " + key(2) + ":1", "finished " + key(2), "finished " + key(3)));
  EXPECT_EQ(reader.last_file(), key(3));
  EXPECT_THAT(sleeps(), ElementsAre(kPoll, kPoll));
  // Three successes, three misses counted as such and no other error.
  EXPECT_EQ(Counts::now().since(before), (std::array<uint64_t, 4>{3, 0, 3, 0}));
}

// The fetching runs ahead of the handling, and a bounded way: while the
// first object's handling waits for room in the channel, the next objects
// are fetched, one waiting for its handling and one more, and no further.
TEST_F(ReaderTest, FetchesGoOnWhileAnObjectIsHandledButOnlyTwoObjectsAhead) {
  for (int i = 1; i <= 6; ++i) bucket_.put(key(i), row_line(static_cast<uint8_t>(0x20 + i)) + "\n");
  // Room for the first run alone: its end marker's send waits.
  auto reader = make(shard(), 1);
  auto task = system::async::spawn(rt_.executor(), CDCLogReader::run(std::move(reader)));
  const std::vector<std::string> ahead = {"LIST ", "GET " + key(1), "GET " + key(2), "GET " + key(3)};
  for (int i = 0; i < 2000 && bucket_.requests().size() < ahead.size(); ++i) std::this_thread::sleep_for(5ms);
  // Time for a fetch beyond the bound to show, had there been one.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(bucket_.requests(), ahead);
  ASSERT_TRUE(abort_and_join(rt_, task));
  EXPECT_THAT(entries(), ElementsAre("log " + key(1) + ":0"));
}

TEST_F(ReaderTest, AProbeThatAppearsIsReadAndTheNextPassListsAtOnce) {
  bucket_.put(key(1), row_line(0x20));
  bucket_.script([](const std::string& what, int nth) -> std::optional<FakeReply> {
    // The next object is written while the reader probes for it.
    if (what == "GET " + key(2) && nth >= 2) return reply(200, row_line(0x30));
    return std::nullopt;
  });
  auto reader = make(shard());
  auto task = system::async::spawn(rt_.executor(), CDCLogReader::run(std::move(reader)));
  // Wait (bounded) for the second listing, the one after three misses of key(3).
  for (int i = 0; i < 2000; ++i) {
    auto r = bucket_.requests();
    if (std::count_if(r.begin(), r.end(), [](const auto& s) { return s.starts_with("LIST"); }) >= 2) break;
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(abort_and_join(rt_, task));

  const auto log = bucket_.requests_with_sleeps();
  ASSERT_GE(log.size(), 8u);
  std::vector<std::string> first(8);
  std::transform(log.begin(), log.begin() + 8, first.begin(), [](const auto& p) { return p.first; });
  EXPECT_THAT(first, ElementsAre("LIST ", "GET " + key(1), "GET " + key(2), "GET " + key(2), "GET " + key(3),
                                 "GET " + key(3), "GET " + key(3), "LIST " + key(2)));
  // One poll wait after the first miss of key(2), two between the misses of
  // key(3), and none before the listing that follows them.
  EXPECT_EQ(log[7].second, 3u);
  auto got = entries();
  ASSERT_GE(got.size(), 4u);
  EXPECT_THAT(std::vector<std::string>(got.begin(), got.begin() + 4),
              ElementsAre("log " + key(1) + ":0", "finished " + key(1), "log " + key(2) + ":0", "finished " + key(2)));
}

TEST_F(ReaderTest, TimeoutsSleepTwoThenFourSecondsThenFail) {
  bucket_.put(key(1), row_line(0x20));
  bucket_.script([](const std::string& what, int) -> std::optional<FakeReply> {
    if (!what.starts_with("GET")) return std::nullopt;
    FakeReply r;
    r.mode = FakeReply::Mode::kStallBeforeHead;
    return r;
  });
  const Counts before = Counts::now();
  auto reader = make(shard());
  base::Error end = pass(reader);
  EXPECT_EQ(end.message(), "Failed to get object from bucket=bkt, key=" + key(1));
  EXPECT_EQ(common::s3::error_class(end), common::s3::ErrorClass::kTimeout);
  EXPECT_THAT(sleeps(), ElementsAre(std::chrono::nanoseconds(2s), std::chrono::nanoseconds(4s)));
  // The third timeout counts as a timeout and then as the failure it ends in.
  EXPECT_EQ(Counts::now().since(before), (std::array<uint64_t, 4>{0, 3, 0, 1}));
  EXPECT_TRUE(entries().empty());
  EXPECT_EQ(reader.last_file(), "");
}

TEST_F(ReaderTest, ATimeoutThenSuccessReadsNormally) {
  bucket_.put(key(1), row_line(0x20));
  bucket_.script([](const std::string& what, int nth) -> std::optional<FakeReply> {
    if (what != "GET " + key(1) || nth > 1) return std::nullopt;
    FakeReply r;
    r.mode = FakeReply::Mode::kStallAfterHead;  // the body stalls
    r.body = std::make_shared<const std::string>("0123456789");
    return r;
  });
  const Counts before = Counts::now();
  auto reader = make(shard(), 100, true);
  base::Error end = pass(reader);
  EXPECT_EQ(read_error_kind(end), CDCLogReadError::kOneShotFinished) << end.to_string();
  EXPECT_THAT(sleeps(), ElementsAre(std::chrono::nanoseconds(2s)));
  EXPECT_THAT(entries(), ElementsAre("log " + key(1) + ":0", "finished " + key(1)));
  EXPECT_EQ(Counts::now().since(before), (std::array<uint64_t, 4>{1, 1, 0, 0}));
}

TEST_F(ReaderTest, FailuresOfAListedObject) {
  struct Case {
    const char* name;
    FakeReply reply;
    const char* message;  // the pass's error, outermost
    const char* cause;    // somewhere in its chain
  };
  FakeReply cut = reply(200, row_line(0x20) + "\n" + row_line(0x21));
  cut.mode = FakeReply::Mode::kCloseAfterBody;
  cut.cut_after = 20;
  const std::vector<Case> cases = {
      {"a listed key that is gone", no_such_key(), "Failed to get object from bucket=bkt, key=", "NoSuchKey"},
      {"server error", reply(500, "<Error><Code>InternalError</Code></Error>"),
       "Failed to get object from bucket=bkt, key=", "HTTP 500"},
      {"a cut body", cut, "Failed to collect bytes from bucket=bkt, key=", "closed before the whole message"},
      {"not UTF-8", reply(200, row_line(0x20) + "\n\xff\xfe\n"), "UTF-8 conversion failed from bucket=bkt, key=",
       "invalid utf-8 sequence from index"},
  };
  // With a decode pool or without, a listed object fails the same way.
  auto pool = system::async::BlockingPool::start(2, "decode");
  ASSERT_TRUE(pool.ok());
  std::shared_ptr<system::async::BlockingPool> decode_pool(std::move(*pool));
  for (const auto& c : cases) {
    for (bool pooled : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, pooled={}", c.name, pooled));
      bucket_.script([&](const std::string& what, int) -> std::optional<FakeReply> {
        if (what == "LIST ") return reply(200, list_xml({key(1)}));
        return c.reply;
      });
      const Counts before = Counts::now();
      const size_t sleeps_before = sleeps().size();
      auto reader = make(shard());
      if (pooled) reader.decode_on(decode_pool);
      base::Error end = pass(reader);
      EXPECT_EQ(end.message(), c.message + key(1));
      EXPECT_THAT(end.to_string(), HasSubstr(c.cause));
      EXPECT_EQ(Counts::now().since(before), (std::array<uint64_t, 4>{0, 0, 0, 1}));
      EXPECT_EQ(sleeps().size(), sleeps_before) << "a listed object is not retried";
      EXPECT_TRUE(entries().empty());
    }
  }
}

TEST_F(ReaderTest, AFutureLastModifiedIsNoDelay) {
  bucket_.script([](const std::string& what, int) -> std::optional<FakeReply> {
    if (what != "GET " + key(1)) return std::nullopt;
    FakeReply r = reply(200, row_line(0x20));
    r.headers.emplace_back("Last-Modified", "Thu, 31 Dec 2099 23:59:59 GMT");
    return r;
  });
  bucket_.put(key(1), "");
  const Counts before = Counts::now();
  auto reader = make(shard(), 100, true);
  testing::LogCapture logs;
  EXPECT_EQ(read_error_kind(pass(reader)), CDCLogReadError::kOneShotFinished);
  const Counts after = Counts::now();
  EXPECT_EQ(after.delay_n, before.delay_n + 1);
  EXPECT_EQ(after.delay_sum, before.delay_sum);
  const auto lines = logs.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("t_1/i_2/s_3 get_object " + key(1) + ", size:0.000 MiB, cost=0.000s, read_object_delay=0.000s");
  }));
}

// Records before the failing line are sent, in one run or in several;
// reading the object again sends none of them twice.
TEST_F(ReaderTest, AMidObjectErrorIsReadAgainWithoutResendingItsRecords) {
  const std::string bad = R"({"id":1,"database":"d")";
  for (size_t before : {size_t{2}, 2 * kMaxRunRecords + 5}) {
    SCOPED_TRACE(before);
    const std::string k = key(before);
    std::string broken, mended;
    std::vector<std::string> sent_first, sent_after;
    for (size_t i = 0; i < before + 2; ++i) {
      const std::string line = row_line(static_cast<uint8_t>(0x10 + i % 0x80));
      broken += (i == before ? bad : line) + "\n";
      mended += line + "\n";
      (i < before ? sent_first : sent_after).push_back(fmt::format("log {}:{}", k, i));
    }
    sent_after.push_back("finished " + k);
    bucket_.put(k, broken);
    auto reader = make(shard(key(before - 1)));
    base::Error first = pass(reader);
    EXPECT_EQ(first.message(), fmt::format("Failed to parse CDC json={} from {}:{}", bad, k, before));
    EXPECT_EQ(entries(), sent_first);
    EXPECT_EQ(reader.last_file(), key(before - 1));

    // The same object read again, still broken: nothing is sent twice.
    EXPECT_EQ(pass(reader).message(), first.message());
    EXPECT_TRUE(entries().empty());

    // Mended in place: only what was not sent yet goes out, then its end.
    bucket_.put(k, mended);
    EXPECT_EQ(read_error_kind(pass(reader)), CDCLogReadError::kNeedRefreshDirectory);
    EXPECT_EQ(entries(), sent_after);
    EXPECT_EQ(reader.last_file(), k);
  }
}

// An object read again after a mid-run failure: the run that holds the
// first unsent record starts with the records already sent, which are
// dropped, and a send that fails names the first unsent line, with and
// without a decode pool.
TEST_F(ReaderTest, AResendAfterAMidRunFailureNamesItsFirstUnsentLine) {
  const size_t before = kMaxRunRecords + 6;
  const std::string k = key(before);
  std::string broken, mended;
  for (size_t i = 0; i < before + 2; ++i) {
    const std::string line = row_line(static_cast<uint8_t>(0x10 + i % 0x80));
    broken += (i == before ? std::string(R"({"id":1)") : line) + "\n";
    mended += line + "\n";
  }
  auto pool = system::async::BlockingPool::start(2, "decode");
  ASSERT_TRUE(pool.ok());
  std::shared_ptr<system::async::BlockingPool> decode_pool(std::move(*pool));
  for (bool pooled : {false, true}) {
    SCOPED_TRACE(pooled);
    bucket_.put(k, broken);
    auto reader = make(shard(key(before - 1)));
    if (pooled) reader.decode_on(decode_pool);
    EXPECT_THAT(pass(reader).message(), HasSubstr(fmt::format("from {}:{}", k, before)));
    EXPECT_EQ(entries().size(), before);

    bucket_.put(k, mended);
    rx_.reset();  // the fragment writer is gone
    EXPECT_EQ(pass(reader).message(),
              fmt::format("Failed to send CDC log at line {} in {}:{}", before, k,
                          row_line(static_cast<uint8_t>(0x10 + before % 0x80))));
  }
}

// Decoding on a pool, runs of lines ahead of their handling, gives what
// decoding on the task gives: the same entries in the same order, the same
// closing error at the same line, the same per-type counts (nothing counted
// behind the failing line), over objects longer than the decode runs.
TEST_F(ReaderTest, DecodingOnAPoolKeepsEntriesErrorsAndCounts) {
  std::string clean, broken;
  for (int i = 0; i < 1500; ++i) {
    std::string line;
    switch (i % 7) {
      case 0: line = row_line(static_cast<uint8_t>(0x20 + i % 64)); break;
      case 1: line = ""; break;                                           // blank
      case 2: line = " \t"; break;                                         // white space only
      case 3: line = row_line(static_cast<uint8_t>(0x30 + i % 16), "NOOP"); break;  // skipped
      case 4: line = row_line(static_cast<uint8_t>(0xA0 + i % 16)); break;  // outside the range
      case 5: line = row_line(static_cast<uint8_t>(0x40 + i % 32), "DELETE") + "\r"; break;
      default: line = row_line(static_cast<uint8_t>(0x50 + i % 32), "UPDATE"); break;
    }
    clean += line + "\n";
    broken += (i == 1203 ? std::string(R"({"id":1,"database":)") : line) + "\n";
  }
  bucket_.put(key(1), clean);
  bucket_.put(key(2), broken);

  struct Outcome {
    std::string end;
    std::vector<std::string> entries;
    std::vector<uint64_t> counts;  // INSERT, UPDATE, DELETE, NOOP
  };
  auto counts = [] {
    std::vector<uint64_t> c;
    for (const char* t : {"INSERT", "UPDATE", "DELETE", "NOOP"}) c.push_back(metrics::cdc_event_count(t).get());
    return c;
  };
  auto run = [&](std::shared_ptr<system::async::BlockingPool> pool) {
    auto reader = make(shard(), 5000);
    reader.decode_on(std::move(pool));
    const std::vector<uint64_t> before = counts();
    Outcome out;
    out.end = pass(reader).to_string();
    out.entries = entries();
    const std::vector<uint64_t> after = counts();
    for (size_t i = 0; i < after.size(); ++i) out.counts.push_back(after[i] - before[i]);
    return out;
  };
  const Outcome inline_decode = run(nullptr);
  auto pool = system::async::BlockingPool::start(3, "decode");
  ASSERT_TRUE(pool.ok());
  const Outcome pooled = run(std::shared_ptr<system::async::BlockingPool>(std::move(*pool)));

  EXPECT_THAT(inline_decode.end, HasSubstr(":1203"));
  EXPECT_THAT(inline_decode.end, HasSubstr("Failed to parse CDC json="));
  ASSERT_GT(inline_decode.entries.size(), 900u);
  EXPECT_EQ(inline_decode.entries.back(), "log " + key(2) + ":1202");
  EXPECT_EQ(pooled.end, inline_decode.end);
  EXPECT_EQ(pooled.entries, inline_decode.entries);
  EXPECT_EQ(pooled.counts, inline_decode.counts);
}

// An INSERT line with handle `h` (and version 100 + h) that is exactly
// `bytes` long, its column's value padded.
std::string sized_line(uint8_t h, size_t bytes) {
  auto line = [h](size_t pad) {
    return fmt::format(R"({{"id":{},"database":"d","table":"t","type":"INSERT","data":[{{"c":"v{}"}}],)"
                       R"("_zedo":{{"commitTs":{},"rowkey":"{}"}}}})",
                       h, std::string(pad, 'x'), 100 + h, codec::base64_encode(std::string(1, static_cast<char>(h))));
  };
  const size_t bare = line(0).size();
  EXPECT_GE(bytes, bare);
  return line(bytes > bare ? bytes - bare : 0);
}

// An object's runs as they leave the channel: each run's line numbers; the
// end markers are left out.
std::vector<std::vector<uint64_t>> drain_runs(Receiver<CDCLogEntry>& rx) {
  std::vector<std::vector<uint64_t>> out;
  for (auto e = rx.try_recv(); e.ok(); e = rx.try_recv()) {
    if (auto* run = std::get_if<CDCLogRun>(&*e)) {
      out.emplace_back();
      for (const CDCLog& log : run->logs) out.back().push_back(log.line_number());
    }
  }
  return out;
}

// A run closes at 64 records or before the record that would take its line
// text past 256 KiB, whichever comes first, so a record larger than that
// travels alone; decode jobs end where runs do, so that they cut no run
// short. The same runs whether the lines are decoded on a pool or on the
// reader's task.
TEST_F(ReaderTest, RunsCloseAtTheirRecordCountOrTheirLineText) {
  constexpr size_t KiB = 1024;
  struct Case {
    const char* name;
    std::vector<std::pair<size_t, size_t>> lines;  // (count, bytes each), in order
    std::vector<size_t> runs;                      // records per run
  };
  auto times = [](size_t n, size_t each) { return std::vector<size_t>(n, each); };
  auto then = [](std::vector<size_t> a, const std::vector<size_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<Case> cases = {
      {"small rows: 64 records", {{150, 200}}, {64, 64, 22}},
      {"small rows past a decode job's lines", {{600, 200}}, then(times(9, 64), {24})},
      {"exactly 256 KiB closes the run", {{8, 64 * KiB}}, {4, 4}},
      {"a record that would pass 256 KiB starts the next run", {{5, 100 * KiB}}, {2, 2, 1}},
      {"the bytes before the count", {{63, 4 * KiB}, {1, 5 * KiB}, {1, 200}}, {63, 2}},
      {"the count before the bytes", {{64, 2 * KiB}, {1, 200}}, {64, 1}},
      {"a large record alone between small ones", {{3, KiB}, {1, 300 * KiB}, {2, KiB}}, {3, 1, 2}},
      {"large records one after another", {{2, 300 * KiB}, {1, KiB}}, {1, 1, 1}},
      {"100 KiB rows over many decode jobs", {{20, 100 * KiB}}, times(10, 2)},
  };
  auto pool = system::async::BlockingPool::start(3, "decode");
  ASSERT_TRUE(pool.ok());
  std::shared_ptr<system::async::BlockingPool> decode_pool(std::move(*pool));
  uint64_t seq = 0;
  for (const Case& c : cases) {
    std::string text;
    size_t n = 0;
    for (const auto& [count, bytes] : c.lines) {
      for (size_t i = 0; i < count; ++i, ++n) text += sized_line(static_cast<uint8_t>(0x20 + n % 0x40), bytes) + "\n";
    }
    for (bool pooled : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, {}", c.name, pooled ? "on a pool" : "on the task"));
      ++seq;
      bucket_.put(key(seq), text);
      auto reader = make(shard(key(seq - 1)), 5000);
      if (pooled) reader.decode_on(decode_pool);
      EXPECT_EQ(read_error_kind(pass(reader)), CDCLogReadError::kNeedRefreshDirectory);
      const std::vector<std::vector<uint64_t>> runs = drain_runs(*rx_);
      std::vector<size_t> sizes;
      std::vector<uint64_t> lines;
      for (const auto& run : runs) {
        sizes.push_back(run.size());
        lines.insert(lines.end(), run.begin(), run.end());
      }
      EXPECT_EQ(sizes, c.runs);
      ASSERT_EQ(lines.size(), n);
      for (size_t i = 0; i < n; ++i) EXPECT_EQ(lines[i], i);
    }
  }
}

// The objects held count in bytes too: a fetch starts only once what is
// held leaves room for the listed object, so large objects are not fetched
// ahead of one another (the entry bound alone would hold three), while small
// ones still are. And a fetch held back starts once the writer lets the
// handling go on.
TEST_F(ReaderTest, ObjectsAreFetchedAheadOnlyWhileThoseHeldLeaveRoom) {
  const std::string object = sized_line(0x21, 2000) + "\n";
  struct Case {
    size_t bound;
    size_t gets_ahead;  // while the first object's handling waits
  };
  for (const Case c : {Case{1, 1}, Case{object.size(), 1}, Case{object.size() + 1, 1}, Case{2 * object.size() - 1, 1},
                       Case{2 * object.size(), 2}, Case{3 * object.size(), 3}}) {
    SCOPED_TRACE(c.bound);
    FakeBucket bucket{clock_};
    FakeHttpServer server([&](const RecordedRequest& r) { return bucket.answer(r); });
    for (int i = 1; i <= 5; ++i) bucket.put(key(i), object);
    auto [tx, rx] = system::async::channel<CDCLogEntry>(1);  // room for the first run alone
    auto reader = CDCLogReader::create(shard(), client_of(server), std::move(tx), false, clock_);
    ASSERT_TRUE(reader.ok());
    reader->bound_objects_held(c.bound);
    std::shared_ptr<const system::async::ByteBudget> held = reader->objects_held();
    auto task = system::async::spawn(rt_.executor(), CDCLogReader::run(std::move(*reader)));
    std::vector<std::string> ahead = {"LIST "};
    for (size_t i = 1; i <= c.gets_ahead; ++i) ahead.push_back("GET " + key(i));
    const size_t expected_held = c.gets_ahead * object.size();
    for (int i = 0; i < 2000 && (bucket.requests().size() < ahead.size() || held->held() < expected_held); ++i) {
      std::this_thread::sleep_for(5ms);
    }
    // Time for a fetch beyond the bound to show, had there been one.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(bucket.requests(), ahead);
    EXPECT_EQ(held->held(), expected_held);
    // The writer takes the first object's entries: the next fetch starts.
    auto first = rt_.run(
        [](Receiver<CDCLogEntry>& rx) -> asio::awaitable<bool> {
          for (;;) {
            std::optional<CDCLogEntry> e = co_await rx.recv();
            if (!e) co_return false;
            if (std::holds_alternative<CDCLogFinished>(*e)) co_return true;
          }
        }(rx),
        10s);
    ASSERT_TRUE(first && *first);
    const std::string next = "GET " + key(c.gets_ahead + 1);
    auto fetched_next = [&] {
      const auto seen = bucket.requests();
      return std::find(seen.begin(), seen.end(), next) != seen.end();
    };
    for (int i = 0; i < 2000 && !fetched_next(); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(fetched_next());
    ASSERT_TRUE(abort_and_join(rt_, task));
  }
}

// What the reader holds of the objects stays within the bound, or is one
// object alone, whichever order small and large objects come in and however
// their sizes are learnt: from the listing, before the GET; from the answer's
// length (a probe of the next sequence number), before the body is read; or
// not before the end (a body without a length, read alone). While the writer
// holds up the first object's handling, an object without room is not read:
// a listed one is not asked for, a probe's answer is dropped unread (no
// connection idles through the wait) and asked for again once there is room.
// Every object then arrives whole and in order.
TEST_F(ReaderTest, ObjectsHeldStayWithinTheBoundOrAreOneObjectAlone) {
  constexpr size_t kLine = 1000;
  const size_t line_bytes = sized_line(0x21, kLine).size() + 1;
  const size_t bound = 16 * line_bytes;
  enum class Found { kListed, kProbed, kProbedWithoutLength };
  struct Case {
    const char* name;
    std::vector<size_t> lines;          // lines of each object, key(1) on
    Found found;                        // how the objects after the first are found
    size_t gets_while_held_up;          // GETs while the writer holds up the first object
    std::vector<int> gets;              // GETs of each object in the end
    size_t peak;                        // in lines: the most held at once
  };
  const std::vector<Case> cases = {
      {"a small object, then a large listed one", {15, 36}, Found::kListed, 1, {1, 1}, 36},
      {"a large object, then a small listed one", {36, 15}, Found::kListed, 1, {1, 1}, 36},
      {"a small object, then a large probed one", {15, 36}, Found::kProbed, 2, {1, 2}, 36},
      {"a large object, then a small probed one", {36, 15}, Found::kProbed, 1, {1, 1}, 36},
      {"a small object, then a large one without a length", {15, 36}, Found::kProbedWithoutLength, 2, {1, 2}, 36},
      {"two large objects, each alone", {20, 17}, Found::kListed, 1, {1, 1}, 20},
      {"small objects are still fetched ahead", {5, 5, 5}, Found::kListed, 3, {1, 1, 1}, 15},
      {"small probed objects too", {5, 5, 5}, Found::kProbed, 3, {1, 1, 1}, 15},
      {"a small one without a length waits for room for anything", {5, 5}, Found::kProbedWithoutLength, 2, {1, 2},
       16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> probed;
    FakeBucket bucket{clock_};
    for (size_t o = 0; o < c.lines.size(); ++o) {
      std::string text;
      for (size_t l = 0; l < c.lines[o]; ++l) text += sized_line(static_cast<uint8_t>(0x20 + l % 0x40), kLine) + "\n";
      ASSERT_EQ(text.size(), c.lines[o] * line_bytes);
      if (o == 0 || c.found == Found::kListed) {
        bucket.put(key(o + 1), std::move(text));
      } else {
        probed[key(o + 1)] = std::move(text);
      }
    }
    bucket.script([&probed, without_length = c.found == Found::kProbedWithoutLength](
                      const std::string& what, int) -> std::optional<FakeReply> {
      auto it = what.starts_with("GET ") ? probed.find(what.substr(4)) : probed.end();
      if (it == probed.end()) return std::nullopt;
      FakeReply r = reply(200, it->second);
      if (without_length) r.chunk_bytes = 4096;
      return r;
    });
    FakeHttpServer server([&](const RecordedRequest& r) { return bucket.answer(r); });
    auto [tx, rx] = system::async::channel<CDCLogEntry>(1);  // room for the first run alone
    auto reader = CDCLogReader::create(shard(), client_of(server), std::move(tx), false, clock_);
    ASSERT_TRUE(reader.ok());
    reader->bound_objects_held(bound);
    std::shared_ptr<const system::async::ByteBudget> held = reader->objects_held();
    auto task = system::async::spawn(rt_.executor(), CDCLogReader::run(std::move(*reader)));

    auto gets_of = [&](size_t object) {
      const auto seen = bucket.requests();
      return std::count(seen.begin(), seen.end(), "GET " + key(object));
    };
    auto gets = [&] {
      const auto seen = bucket.requests();
      return static_cast<size_t>(
          std::count_if(seen.begin(), seen.end(), [](const std::string& r) { return r.starts_with("GET "); }));
    };
    for (int i = 0; i < 2000 && (gets() < c.gets_while_held_up || held->held() < c.lines[0] * line_bytes); ++i) {
      std::this_thread::sleep_for(5ms);
    }
    // Time for a fetch beyond the bound to show, had there been one.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(gets(), c.gets_while_held_up);
    EXPECT_LE(held->held(), std::max(bound, c.lines[0] * line_bytes));

    // The writer takes everything now.
    auto taken = rt_.run(
        [](Receiver<CDCLogEntry>& rx, size_t objects) -> asio::awaitable<std::vector<std::vector<uint64_t>>> {
          std::vector<std::vector<uint64_t>> lines(1);
          while (lines.size() <= objects) {
            std::optional<CDCLogEntry> e = co_await rx.recv();
            if (!e) break;
            if (auto* run = std::get_if<CDCLogRun>(&*e)) {
              for (const CDCLog& log : run->logs) lines.back().push_back(log.line_number());
            } else {
              lines.emplace_back();
            }
          }
          lines.pop_back();
          co_return lines;
        }(rx, c.lines.size()),
        20s);
    ASSERT_TRUE(taken);
    ASSERT_EQ(taken->size(), c.lines.size());
    for (size_t o = 0; o < c.lines.size(); ++o) {
      std::vector<uint64_t> all(c.lines[o]);
      std::iota(all.begin(), all.end(), 0);
      EXPECT_EQ((*taken)[o], all) << "object " << o + 1;
    }
    for (size_t o = 0; o < c.lines.size(); ++o) EXPECT_EQ(gets_of(o + 1), c.gets[o]) << "object " << o + 1;
    EXPECT_EQ(held->peak_held(), c.peak * line_bytes);
    ASSERT_TRUE(abort_and_join(rt_, task));
  }
}

// An abort reaches a fetch that waits for room, its probe's answer dropped,
// and nothing stays held once the task has ended.
TEST_F(ReaderTest, AnAbortReachesAFetchThatWaitsForRoom) {
  const std::string line = sized_line(0x21, 1000) + "\n";
  std::string small, large;
  for (int i = 0; i < 4; ++i) small += line;
  for (int i = 0; i < 12; ++i) large += line;
  bucket_.put(key(1), small);
  bucket_.script([&large](const std::string& what, int) -> std::optional<FakeReply> {
    if (what == "GET " + key(2)) return reply(200, large);
    return std::nullopt;
  });
  auto reader = make(shard(), 1);  // room for the first run alone
  reader.bound_objects_held(8 * line.size());
  std::shared_ptr<const system::async::ByteBudget> held = reader.objects_held();
  auto task = system::async::spawn(rt_.executor(), CDCLogReader::run(std::move(reader)));
  const std::vector<std::string> held_up = {"LIST ", "GET " + key(1), "GET " + key(2)};
  for (int i = 0; i < 2000 && bucket_.requests() != held_up; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(bucket_.requests(), held_up);
  // The probe holds a byte of room until its answer's length comes; then
  // the answer is dropped and the fetch waits holding nothing.
  for (int i = 0; i < 2000 && held->held() != small.size(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(held->held(), small.size());
  ASSERT_TRUE(abort_and_join(rt_, task));
  for (int i = 0; i < 2000 && held->held() != 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(held->held(), 0u);
  EXPECT_EQ(bucket_.requests(), held_up);
}

// A fetch that waits for room while the handling fails (a line that does
// not parse, or a fragment writer that is gone) gets its room once the
// failed object is let go, and then sends no GET: nobody would take the
// object. Its room goes back, and nothing is counted as a failed GET.
TEST_F(ReaderTest, NoGetIsSentOnceTheHandlingHasFailed) {
  const std::string object = sized_line(0x21, 2000) + "\n";
  for (bool writer_goes : {false, true}) {
    SCOPED_TRACE(writer_goes ? "the writer goes" : "a line that does not parse");
    FakeBucket bucket{clock_};
    FakeHttpServer server([&](const RecordedRequest& r) { return bucket.answer(r); });
    bucket.put(key(1), writer_goes ? object : object + "{not a record\n");
    bucket.put(key(2), object);
    auto [tx, rx] = system::async::channel<CDCLogEntry>(1);  // room for the first run alone
    std::optional<Receiver<CDCLogEntry>> writer(std::move(rx));
    auto reader = CDCLogReader::create(shard(), client_of(server), std::move(tx), false, clock_);
    ASSERT_TRUE(reader.ok());
    // The first object takes all the room: the second's fetch waits for it.
    reader->bound_objects_held(object.size());
    std::shared_ptr<const system::async::ByteBudget> held = reader->objects_held();
    const Counts before = Counts::now();
    auto pass_task = system::async::spawn(
        rt_.executor(), [](CDCLogReader r) -> asio::awaitable<base::Error> { co_return co_await r.read(); }(
                            std::move(*reader)));
    if (writer_goes) {
      // The first object's end marker cannot be sent before the writer goes.
      ASSERT_TRUE(testing::eventually([&] { return bucket.requests().size() == 2; }));
      writer.reset();
    }
    auto joined = rt_.run(
        [](system::async::JoinHandle<base::Error>& t) -> asio::awaitable<std::string> {
          auto j = co_await t.join();
          co_return j.ok() ? j->to_string() : j.error().to_string();
        }(pass_task),
        30s);
    ASSERT_TRUE(joined.has_value()) << "the pass did not end";
    EXPECT_THAT(*joined, HasSubstr(writer_goes ? "Failed to send" : "Failed to parse CDC json="));
    EXPECT_EQ(bucket.requests(), (std::vector<std::string>{"LIST ", "GET " + key(1)}));
    EXPECT_EQ(held->held(), 0u);
    EXPECT_EQ(Counts::now().since(before), (std::array<uint64_t, 4>{1, 0, 0, 0}));
  }
}

// While the fragment writer takes nothing, the decoding runs ahead of the
// handling as far as its byte budget and no further, far short of its jobs
// when the lines are large; a line larger than the whole budget still gets
// through, decoded alone once everything before it has been handed over.
TEST_F(ReaderTest, DecodingAheadStaysWithinItsBytesWhileTheWriterWaits) {
  const size_t large = (size_t{1} << 20) + 512;  // each a decode job of its own
  const size_t fits = kDecodeAheadBytes / large;
  ASSERT_LT(fits, kDecodeJobsAhead) << "the bytes must be what binds";
  std::string first;
  const size_t first_lines = 3 * fits;
  for (size_t i = 0; i < first_lines; ++i) first += sized_line(static_cast<uint8_t>(0x20 + i % 0x40), large) + "\n";
  bucket_.put(key(1), first);
  const std::string oversized = sized_line(0x41, kDecodeAheadBytes + (size_t{1} << 20));
  bucket_.put(key(2), row_line(0x40) + "\n" + oversized + "\n" + row_line(0x42) + "\n");

  auto pool = system::async::BlockingPool::start(4, "decode");
  ASSERT_TRUE(pool.ok());
  auto reader = make(shard(), 1);  // room for one run: the writer stalls the reader at once
  reader.decode_on(std::shared_ptr<system::async::BlockingPool>(std::move(*pool)));
  std::shared_ptr<const DecodeAheadGauge> gauge = reader.decode_ahead();
  auto task = system::async::spawn(rt_.executor(), CDCLogReader::run(std::move(reader)));

  // Bounded wait until the decoding has filled its budget (one more job
  // would not fit), as it does at once with the writer stalled; it never
  // held more.
  bool full = false;
  for (int i = 0; i < 6000 && !full; ++i) {
    full = gauge->peak_bytes() + large > kDecodeAheadBytes;
    if (!full) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(full) << "held at most " << gauge->peak_bytes();
  EXPECT_EQ(gauge->peak_bytes(), fits * large);

  // The writer takes everything now.
  struct Taken {
    std::vector<std::vector<uint64_t>> runs;  // line numbers of key(2)'s runs
    size_t first_records = 0;
    size_t peak_before_second = 0;
  };
  auto taken = rt_.run(
      [](Receiver<CDCLogEntry>& rx, const DecodeAheadGauge& g, size_t lines) -> asio::awaitable<Taken> {
        Taken t;
        bool in_second = false;
        for (;;) {
          std::optional<CDCLogEntry> e = co_await rx.recv();
          if (!e) co_return t;
          if (std::holds_alternative<CDCLogFinished>(*e)) {
            if (in_second) co_return t;
            in_second = true;
            continue;
          }
          const CDCLogRun& run = std::get<CDCLogRun>(*e);
          if (!in_second) {
            // The second object's oversized line cannot be taken on before the first
            // object's end marker and the small run after it have left the
            // channel: this is still the first object's peak.
            t.first_records += run.logs.size();
            if (t.first_records == lines) t.peak_before_second = g.peak_bytes();
            continue;
          }
          t.runs.emplace_back();
          for (const CDCLog& log : run.logs) t.runs.back().push_back(log.line_number());
        }
      }(*rx_, *gauge, first_lines),
      60s);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->first_records, first_lines);
  EXPECT_LE(taken->peak_before_second, kDecodeAheadBytes);
  EXPECT_THAT(taken->runs, ElementsAre(ElementsAre(0), ElementsAre(1), ElementsAre(2)));
  // The oversized line was held alone: nothing else beside it, ever.
  EXPECT_EQ(gauge->peak_bytes(), oversized.size());
  ASSERT_TRUE(abort_and_join(rt_, task));
  EXPECT_EQ(gauge->bytes(), 0u);
}

// What a run counts against the bytes that may wait for the writer: its
// records decoded without a document keep their lines and their rows.
size_t waiting_weight(size_t lines, size_t bytes_each) { return 2 * lines * bytes_each; }

// The runs waiting for the fragment writer hold at most their byte budget,
// however many entries the channel would take; a run larger than the whole
// budget is sent once nothing else waits, and nothing is sent beside it
// until the writer is done with it.
TEST_F(ReaderTest, TheRunsWaitingStayWithinTheirBytesAndALargerOnePassesAlone) {
  constexpr size_t KiB = 1024;
  const size_t budget = 1024 * KiB;
  const size_t small = 100 * KiB;             // two to a run
  const size_t large = 3 * 1024 * KiB;        // its run alone is larger than the budget
  const size_t small_run = waiting_weight(2, small);
  ASSERT_LE(2 * small_run, budget);
  ASSERT_GT(3 * small_run, budget);
  std::string text;
  uint8_t h = 0x20;
  for (int i = 0; i < 8; ++i) text += sized_line(h++, small) + "\n";
  text += sized_line(h++, large) + "\n";
  for (int i = 0; i < 4; ++i) text += sized_line(h++, small) + "\n";
  bucket_.put(key(1), text);

  auto reader = make(shard(), 100);
  reader.bound_waiting_bytes(budget);
  std::shared_ptr<const system::async::ByteBudget> waiting = reader.waiting_bytes();
  auto task = system::async::spawn(rt_.executor(), CDCLogReader::run(std::move(reader)));
  // The writer takes nothing until the reader has filled the budget.
  ASSERT_TRUE(testing::eventually([&] { return waiting->held() >= 2 * small_run; }))
      << "held " << waiting->held();

  struct Taken {
    std::vector<std::vector<uint64_t>> runs;
    size_t peak_before_large = 0;
    size_t held_beside_large = 0;
    size_t large_credit = 0;
  };
  auto taken = rt_.run(
      [](Receiver<CDCLogEntry>& rx, const system::async::ByteBudget& w, size_t budget) -> asio::awaitable<Taken> {
        Taken t;
        for (;;) {
          std::optional<CDCLogEntry> e = co_await rx.recv();
          if (!e || std::holds_alternative<CDCLogFinished>(*e)) co_return t;
          const CDCLogRun& run = std::get<CDCLogRun>(*e);
          if (run.credit.bytes() > budget) {
            t.held_beside_large = w.held();
            t.large_credit = run.credit.bytes();
          } else if (t.large_credit == 0) {
            // The large run cannot have its room while this one is held.
            t.peak_before_large = w.peak_held();
          }
          t.runs.emplace_back();
          for (const CDCLog& log : run.logs) t.runs.back().push_back(log.line_number());
        }
      }(*rx_, *waiting, budget),
      60s);
  ASSERT_TRUE(taken.has_value());
  EXPECT_THAT(taken->runs, ElementsAre(ElementsAre(0, 1), ElementsAre(2, 3), ElementsAre(4, 5), ElementsAre(6, 7),
                                       ElementsAre(8), ElementsAre(9, 10), ElementsAre(11, 12)));
  EXPECT_EQ(taken->peak_before_large, 2 * small_run);
  EXPECT_EQ(taken->large_credit, waiting_weight(1, large));
  EXPECT_EQ(taken->held_beside_large, taken->large_credit) << "something waited beside the large run";
  EXPECT_EQ(waiting->peak_held(), taken->large_credit);
  ASSERT_TRUE(abort_and_join(rt_, task));
  EXPECT_EQ(waiting->held(), 0u);
}

// A reader waiting for room still ends on an abort, leaving the runs it sent;
// and once the writer is gone, what it held comes back and the send fails
// as it does on a closed channel, instead of the reader waiting for ever.
TEST_F(ReaderTest, AReaderWaitingForRoomEndsOnAbortOrWhenTheWriterGoes) {
  const size_t line = 100 * 1024;
  std::string text;
  for (uint8_t h = 0x20; h < 0x26; ++h) text += sized_line(h, line) + "\n";  // three runs of two
  bucket_.put(key(1), text);
  for (bool writer_goes : {false, true}) {
    SCOPED_TRACE(writer_goes ? "the writer goes" : "abort");
    auto reader = make(shard(), 100);
    reader.bound_waiting_bytes(1);  // the first run passes alone, the second waits
    std::shared_ptr<const system::async::ByteBudget> waiting = reader.waiting_bytes();
    auto pass_task = system::async::spawn(
        rt_.executor(), [](CDCLogReader r) -> asio::awaitable<base::Error> { co_return co_await r.read(); }(
                            std::move(reader)));
    ASSERT_TRUE(testing::eventually([&] { return waiting->held() > 0; }));
    EXPECT_EQ(waiting->held(), waiting_weight(2, line));
    if (writer_goes) {
      rx_.reset();
    } else {
      pass_task.abort();
    }
    using Ended = std::optional<system::async::JoinResult<base::Error>>;
    auto joined = rt_.run(
        [](system::async::JoinHandle<base::Error>& t) -> asio::awaitable<Ended> { co_return co_await t.join(); }(
            pass_task),
        30s);
    ASSERT_TRUE(joined.has_value() && joined->has_value()) << "the reader still waits";
    system::async::JoinResult<base::Error>* ended = &**joined;
    if (writer_goes) {
      ASSERT_TRUE(ended->ok()) << ended->error().to_string();
      EXPECT_EQ((*ended)->message(),
                fmt::format("Failed to send CDC log at line 2 in {}:{}", key(1), sized_line(0x22, line)));
      EXPECT_EQ(waiting->held(), 0u);
    } else {
      ASSERT_FALSE(ended->ok());
      EXPECT_TRUE(ended->error().is_cancelled());
      EXPECT_EQ(entries(), (std::vector<std::string>{"log " + key(1) + ":0", "log " + key(1) + ":1"}));
    }
  }
}

TEST_F(ReaderTest, AFailedListingFallsBackToTheNextKeyReadAsListed) {
  bucket_.put(key(2), row_line(0x20));
  bucket_.script([](const std::string& what, int) -> std::optional<FakeReply> {
    if (what.starts_with("LIST")) return reply(500, "<Error><Code>InternalError</Code></Error>");
    return std::nullopt;
  });
  testing::LogCapture logs;
  auto reader = make(shard(key(1)));
  // key(2) is read as listed, then key(3) is probed and missed three times.
  EXPECT_EQ(read_error_kind(pass(reader)), CDCLogReadError::kNeedRefreshDirectory);
  EXPECT_THAT(entries(), ElementsAre("log " + key(2) + ":0", "finished " + key(2)));
  const auto lines = logs.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines[0], HasSubstr("Failed to list objects=S3 GET bucket=bkt key= answered HTTP 500"));
  EXPECT_THAT(lines[0], HasSubstr(", bucket=bkt, prefix=p/, start_key=" + key(1)));

  // The fallback key that is missing counts as a listed object's failure.
  const Counts before = Counts::now();
  auto second = make(shard(key(7)));
  base::Error end = pass(second);
  EXPECT_EQ(end.message(), "Failed to get object from bucket=bkt, key=" + key(8));
  EXPECT_EQ(Counts::now().since(before), (std::array<uint64_t, 4>{0, 0, 0, 1}));

  // Without a last file there is no next key either.
  auto third = make(shard(""));
  EXPECT_EQ(pass(third).message(), "Failed to capture groups from ");
}

TEST_F(ReaderTest, PagesWithoutCdcKeysAreFollowedABoundedNumberOfTimes) {
  bucket_.script([](const std::string& what, int) -> std::optional<FakeReply> {
    if (what == "LIST ") return reply(200, list_xml({"p/other.txt", "p/CDC1.json"}, "t1"));
    if (what == "LIST  token=t1") return reply(200, list_xml({"p/x/CDC00000000000000000005.json", key(6)}));
    return std::nullopt;
  });
  bucket_.put("p/x/CDC00000000000000000005.json", "");
  bucket_.put(key(6), "");
  auto reader = make(shard(), 100, true);
  EXPECT_EQ(read_error_kind(pass(reader)), CDCLogReadError::kOneShotFinished);
  EXPECT_THAT(entries(), ElementsAre("finished p/x/CDC00000000000000000005.json", "finished " + key(6)));

  // A prefix of nothing but other objects: ten pages, then "no files".
  bucket_.script([](const std::string& what, int nth) -> std::optional<FakeReply> {
    if (what.starts_with("LIST")) return reply(200, list_xml({"p/junk"}, "t" + std::to_string(nth)));
    return std::nullopt;
  });
  auto crowded = make(shard(key(9)));
  const size_t before = bucket_.requests().size();
  EXPECT_EQ(read_error_kind(pass(crowded)), CDCLogReadError::kNoFilesAvailable);
  EXPECT_EQ(bucket_.requests().size() - before, static_cast<size_t>(kMaxListPagesPerPass));
}

TEST_F(ReaderTest, AClosedChannelFailsEveryPassAPollIntervalApart) {
  bucket_.put(key(1), row_line(0x20));
  bucket_.put(key(2), "");
  testing::LogCapture logs;
  auto reader = make(shard());
  rx_.reset();  // the fragment writer is gone
  auto task = system::async::spawn(rt_.executor(), CDCLogReader::run(std::move(reader)));
  for (int i = 0; i < 2000 && sleeps().size() < 3; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(abort_and_join(rt_, task));
  const auto s = sleeps();
  ASSERT_GE(s.size(), 3u);
  EXPECT_TRUE(std::all_of(s.begin(), s.end(), [](auto d) { return d == kPoll; }));
  std::vector<std::string> errors;
  for (const auto& l : logs.lines()) {
    if (l.starts_with("CDCLogReader, err=")) errors.push_back(l);
  }
  ASSERT_GE(errors.size(), 3u);
  EXPECT_EQ(errors[0], "CDCLogReader, err=Failed to send CDC log at line 0 in " + key(1) + ":" + row_line(0x20));
  // Nothing was handled, so every pass starts over at the first object.
  EXPECT_EQ(errors[1], errors[0]);

  // An object with no records reaches the end marker and fails there.
  bucket_.put(key(1), "\n");
  auto empty = make(shard());
  rx_.reset();
  EXPECT_EQ(pass(empty).message(), "Failed to send finished filename=" + key(1));
}

TEST_F(ReaderTest, AnEmptyPrefixWaitsAndListsAgainWithoutLogs) {
  testing::LogCapture logs;
  auto reader = make(shard(), 100, true);  // oneshot: waits like any reader while empty
  auto task = system::async::spawn(rt_.executor(), CDCLogReader::run(std::move(reader)));
  for (int i = 0; i < 2000 && sleeps().size() < 3; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(abort_and_join(rt_, task));
  const auto r = bucket_.requests();
  EXPECT_TRUE(std::all_of(r.begin(), r.end(), [](const auto& s) { return s == "LIST "; })) << "no probing";
  EXPECT_GE(r.size(), 3u);
  for (const auto& l : logs.lines()) EXPECT_THAT(l, ::testing::Not(HasSubstr("CDCLogReader"))) << l;
}

TEST_F(ReaderTest, AOneshotReaderEndsAfterItsListingWithOneLine) {
  bucket_.put(key(1), row_line(0x20));
  testing::LogCapture logs;
  auto reader = make(shard(), 100, true);
  auto done = rt_.run([](CDCLogReader r) -> asio::awaitable<bool> {
    co_await CDCLogReader::run(std::move(r));
    co_return true;
  }(std::move(reader)));
  ASSERT_TRUE(done);
  EXPECT_THAT(bucket_.requests(), ElementsAre("LIST ", "GET " + key(1)));
  EXPECT_THAT(entries(), ElementsAre("log " + key(1) + ":0", "finished " + key(1)));
  const auto lines = logs.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "CDCLogReader OneShotFinished, err=Oneshot finished"), 1);
  // The sending end went with the task.
  EXPECT_FALSE(rx_->try_recv().ok());
  EXPECT_EQ(rx_->try_recv().error(), system::async::TryRecvError::kClosed);
}

// An abort at each wait of a pass: the object's fetch, a back-off sleep, a
// send into a full channel. Records already sent stay; nothing is half sent
// and the object gets no end marker.
TEST_F(ReaderTest, AbortAtEachWaitLeavesNoHalfSentEntry) {
  // One full run and one more record: with room for one entry, the second
  // run's send waits.
  std::string text;
  std::vector<std::string> first_run;
  for (size_t i = 0; i <= kMaxRunRecords; ++i) {
    text += row_line(static_cast<uint8_t>(0x20 + i)) + "\n";
    if (i < kMaxRunRecords) first_run.push_back(fmt::format("log {}:{}", key(1), i));
  }
  bucket_.put(key(1), text);
  struct Case {
    const char* name;
    FakeBucket::Script script;
    size_t capacity;
    // Entries queued once the task waits where the case means it to.
    size_t queued_at_wait;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"fetch",
       [](const std::string& what, int) -> std::optional<FakeReply> {
         if (!what.starts_with("GET")) return std::nullopt;
         FakeReply r;
         r.mode = FakeReply::Mode::kStallAfterHead;
         r.body = std::make_shared<const std::string>("0123456789");
         return r;
       },
       100, 0, {}},
      {"full send", nullptr, 1, 1, first_run},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bucket_.script(c.script);
    auto reader = make(shard(), c.capacity);
    auto task = system::async::spawn(rt_.executor(), CDCLogReader::run(std::move(reader)));
    // Let the task reach its wait: the request is there (and, for the full
    // channel, the first entry is queued, so the next send waits for room).
    ASSERT_TRUE(testing::eventually([&] {
      return bucket_.requests().size() >= 2 && rx_->queued() >= c.queued_at_wait;
    })) << "requests " << bucket_.requests().size() << ", queued " << rx_->queued();
    ASSERT_TRUE(abort_and_join(rt_, task)) << "the task ends as cancelled";
    EXPECT_EQ(entries(), c.expected);
  }
}

TEST(ReaderAbort, AnAbortReachesTheWaitBetweenPasses) {
  // The real clock and a 20 s poll interval: only the abort can end the wait.
  FakeHttpServer server([](const RecordedRequest&) { return reply(200, list_xml({})); });
  S3ClientOptions o;
  o.endpoint = server.endpoint();
  o.region = "r";
  auto client = std::make_shared<const S3Client>(std::move(o));
  auto meta = shard();
  meta.cdc_s3_flush_interval = system::readable::ReadableDuration::from_secs(50);
  auto [tx, rx] = system::async::channel<CDCLogEntry>(10);
  auto reader = CDCLogReader::create(meta, client, std::move(tx), false);
  ASSERT_TRUE(reader.ok());
  EXPECT_EQ(reader->poll_interval(), 20s);
  testing::TestRuntime rt;
  auto task = system::async::spawn(rt.executor(), CDCLogReader::run(std::move(*reader)));
  // The listing is in; whatever the task does next, its next wait is the
  // 20 s one between passes, and only the abort ends it.
  ASSERT_TRUE(testing::eventually([&] { return !server.requests().empty(); }));
  ASSERT_TRUE(abort_and_join(rt, task));
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_FALSE(rx.try_recv().ok());
}

TEST(ReaderCreate, PollIntervalAndRangeChecks) {
  using system::readable::ReadableDuration;
  struct Case {
    const char* name;
    ReadableDuration flush;
    std::chrono::nanoseconds poll;
  };
  const std::vector<Case> cases = {
      {"default", ReadableDuration::from_secs(5), 2s},
      {"rounds down to the nanosecond", ReadableDuration(0, 7), std::chrono::nanoseconds(2)},
      {"one second", ReadableDuration::from_secs(1), 400ms},
      {"zero floors at 100 ms", ReadableDuration(0, 0), kMinPollInterval},
      {"too short to poll", ReadableDuration(0, 2), kMinPollInterval},
      {"beyond the clock's range", ReadableDuration(~uint64_t{0}, 999'999'999), std::chrono::nanoseconds::max()},
  };
  auto client = std::make_shared<const S3Client>(S3ClientOptions{});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    auto meta = shard();
    meta.cdc_s3_flush_interval = c.flush;
    auto [tx, rx] = system::async::channel<CDCLogEntry>(1);
    auto r = CDCLogReader::create(meta, client, std::move(tx), false);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r->poll_interval(), c.poll);
    EXPECT_EQ(r->tracing_id(), "t_1/i_2/s_3");
    const auto lines = logs.lines();
    EXPECT_EQ(lines.size(), c.poll == kMinPollInterval ? 1u : 0u) << "one warning, only for a zero wait";
  }

  struct Refusal {
    const char* name;
    std::string start, end;
    const char* message;
    bool logged;
  };
  for (const auto& c : {Refusal{"empty end key", "\x10", "", "Invalid handle range: start cannot be greater than end=10 >= ", true},
                        Refusal{"start above end", "\x20", "\x10", "Invalid handle range: start cannot be greater than end=20 >= 10", false},
                        Refusal{"start equals end", "\x20", "\x20", "Invalid handle range: start cannot be greater than end=20 >= 20", false}}) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    auto meta = shard();
    meta.start_key = c.start;
    meta.end_key = c.end;
    auto [tx, rx] = system::async::channel<CDCLogEntry>(1);
    auto r = CDCLogReader::create(meta, client, std::move(tx), false);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.message);
    const auto lines = logs.lines();
    EXPECT_EQ(std::any_of(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("end key is empty") != std::string::npos; }),
              c.logged);
  }
}

TEST(ReaderRange, HandleChecks) {
  auto client = std::make_shared<const S3Client>(S3ClientOptions{});
  auto [tx, rx] = system::async::channel<CDCLogEntry>(1);
  auto meta = shard();
  meta.start_key = std::string("\x10\x00", 2);
  auto reader = CDCLogReader::create(meta, client, std::move(tx), false);
  ASSERT_TRUE(reader.ok());
  auto in = [&](std::string h) {
    auto log = CDCLog::parse(fmt::format(R"({{"id":1,"database":"d","table":"t","type":"INSERT","data":[{{}}],"_zedo":{{"rowkey":"{}"}}}})",
                                         codec::base64_encode(h)),
                             "k", 0);
    EXPECT_TRUE(log.ok());
    return *reader->in_shard_range(*log);
  };
  EXPECT_FALSE(in("\x10"));                          // a prefix of the start sorts below it
  EXPECT_TRUE(in(std::string("\x10\x00", 2)));       // the start itself
  EXPECT_TRUE(in("\x8f\xff"));                       // unsigned bytes
  EXPECT_FALSE(in("\x90"));                          // the end is outside
  EXPECT_FALSE(in("\xa0"));
  auto none = CDCLog::parse(R"({"id":1,"database":"d","table":"t","type":"INSERT","data":[{}],"_zedo":{}})", "k", 5);
  ASSERT_TRUE(none.ok());
  auto missing = reader->in_shard_range(*none);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "Handle not found=" + std::string(none->line()) + " from k:5");
}

// --- Against a real S3-compatible server. ---

class ReaderS3rverTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    temp_ = new testing::TempDir("vorn-cdc-s3rver");
    auto s = testing::S3rver::start(temp_->path().string(), {"cdc"});
    if (!s.ok()) {
      start_error_ = new std::string(s.error().to_string());
      return;
    }
    server_ = new testing::S3rver(std::move(*s));
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    delete temp_;
    temp_ = nullptr;
    delete start_error_;
    start_error_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(server_, nullptr) << "s3rver did not start: " << (start_error_ ? *start_error_ : "set-up failed");
    S3ClientOptions o;
    o.endpoint = server_->endpoint();
    o.region = "us-east-1";
    o.access_key = testing::S3rver::kAccessKey;
    o.secret_key = testing::S3rver::kSecretKey;
    client_ = std::make_shared<const S3Client>(std::move(o));
  }

  void put(const std::string& k, std::string body) {
    auto st = rt_.run([](auto c, std::string k, std::string b) -> asio::awaitable<bool> {
      auto r = co_await c->put_object("cdc", k, common::s3::Payload::copy_of(b));
      co_return r.ok();
    }(client_, k, std::move(body)));
    ASSERT_TRUE(st && *st) << "put " << k;
  }

  CDCLogReader make(utils::ShardMeta meta, bool oneshot = false) {
    meta.cdc_s3_bucket = "cdc";
    auto [tx, rx] = system::async::channel<CDCLogEntry>(100);
    rx_.emplace(std::move(rx));
    auto r = CDCLogReader::create(meta, client_, std::move(tx), oneshot, clock_);
    if (!r.ok()) ADD_FAILURE() << r.error().to_string();
    return std::move(*r);
  }

  base::Error pass(CDCLogReader& reader) {
    auto r = rt_.run([](CDCLogReader& rd) -> asio::awaitable<std::optional<base::Error>> {
      co_return co_await rd.read();
    }(reader), 60s);
    if (!r || !*r) return base::Error("the pass did not end in time");
    return std::move(**r);
  }

  static testing::TempDir* temp_;
  static testing::S3rver* server_;
  static std::string* start_error_;
  std::shared_ptr<const S3Client> client_;
  ManualClock clock_;
  testing::TestRuntime rt_;
  std::optional<Receiver<CDCLogEntry>> rx_;
};

testing::TempDir* ReaderS3rverTest::temp_ = nullptr;
testing::S3rver* ReaderS3rverTest::server_ = nullptr;
std::string* ReaderS3rverTest::start_error_ = nullptr;

std::string s3key(std::string_view prefix, uint64_t seq) { return fmt::format("{}/CDC{:020}.json", prefix, seq); }

TEST_F(ReaderS3rverTest, TheMixedObjectGivesItsEntriesAndCounts) {
  const std::string k = s3key("mixed", 1);
  // Three in range, one unknown operation, one at the range's end and one at
  // its start; blank lines (numbered too), CRLF line ends and no final newline.
  put(k, row_line(0x20) + "\r\n" + row_line(0x30, "MERGE") + "\n\n" + row_line(0x40) + "\r\n" +
             " \u3000\n" + row_line(0x90) + "\n" + row_line(0x10) + "\n" + row_line(0x50));
  auto meta = shard();
  meta.cdc_s3_prefix = "mixed/";
  testing::LogCapture logs;
  const Counts before = Counts::now();
  auto reader = make(meta, true);
  EXPECT_EQ(read_error_kind(pass(reader)), CDCLogReadError::kOneShotFinished);

  std::vector<std::string> got;
  std::vector<std::string> lines_sent;
  while (true) {
    auto e = rx_->try_recv();
    if (!e.ok()) break;
    if (auto* run = std::get_if<CDCLogRun>(&*e)) {
      for (const CDCLog& log : run->logs) {
        got.push_back(fmt::format("log {}", log.line_number()));
        lines_sent.emplace_back(log.line());
      }
    } else {
      got.push_back("finished " + std::get<CDCLogFinished>(*e).file_name);
    }
  }
  EXPECT_THAT(got, ElementsAre("log 0", "log 3", "log 6", "log 7", "finished " + k));
  EXPECT_EQ(lines_sent[0], row_line(0x20)) << "no CR left in the line";
  EXPECT_EQ(Counts::now().since(before), (std::array<uint64_t, 4>{1, 0, 0, 0}));
  const Counts after = Counts::now();
  EXPECT_EQ(after.handle_n, before.handle_n + 1);
  // A read_object_delay sample: the object was written a moment ago.
  ASSERT_EQ(after.delay_n, before.delay_n + 1);
  EXPECT_GE(after.delay_sum - before.delay_sum, 0.0);
  EXPECT_LT(after.delay_sum - before.delay_sum, 120.0);

  const auto lines = logs.lines();
  auto has = [&](const std::string& prefix) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
  };
  EXPECT_TRUE(has("t_1/i_2/s_3 read filename=" + k + ", total=6, skip=1, range_not_match=1, cost="));
  EXPECT_TRUE(has("t_1/i_2/s_3 skipping data at line 1 in " + k + ":" + row_line(0x30, "MERGE")));
  EXPECT_TRUE(has("t_1/i_2/s_3 get_object " + k + ", size:0.001 MiB, cost="));
}

TEST_F(ReaderS3rverTest, ListsAfterTheLastFileThenProbes) {
  for (uint64_t s : {1, 2, 3}) put(s3key("after", s), row_line(static_cast<uint8_t>(0x20 + s)));
  put("after/CDC123.json", row_line(0x20));      // too few digits: not a CDC object
  put("after/CDC00000000000000000002.jsonx", "");  // another suffix
  auto meta = shard(s3key("after", 1));
  meta.cdc_s3_prefix = "after/";
  const Counts before = Counts::now();
  auto reader = make(meta);
  base::Error end = pass(reader);
  EXPECT_EQ(read_error_kind(end), CDCLogReadError::kNeedRefreshDirectory) << end.to_string();
  EXPECT_EQ(end.message(), "NoSuchKey: bucket=cdc, key=" + s3key("after", 4) + ", is_detection=true");
  EXPECT_THAT(drain(*rx_), ElementsAre("log " + s3key("after", 2) + ":0", "finished " + s3key("after", 2),
                                       "log " + s3key("after", 3) + ":0", "finished " + s3key("after", 3)));
  EXPECT_EQ(reader.last_file(), s3key("after", 3));
  EXPECT_THAT(clock_.sleeps(), ElementsAre(kPoll, kPoll));
  EXPECT_EQ(Counts::now().since(before), (std::array<uint64_t, 4>{2, 0, 3, 0}));

  // The next pass lists from the new last file and finds nothing.
  EXPECT_EQ(read_error_kind(pass(reader)), CDCLogReadError::kNoFilesAvailable);
}

// Over a real store, with sizes from its listing and lengths from its
// answers: a large object after a small one waits for the small one's
// handling and arrives whole, and the other way round; what is held never
// passes the bound but for the large object alone.
TEST_F(ReaderS3rverTest, ObjectsLargerThanTheRoomLeftArriveWholeAndAlone) {
  constexpr size_t kLine = 100 << 10;
  const size_t bound = size_t{2} << 20;
  struct Case {
    const char* prefix;
    std::vector<size_t> lines;  // lines of each object
  };
  for (const Case& c : {Case{"small-large", {10, 30}}, Case{"large-small", {30, 10}}}) {
    SCOPED_TRACE(c.prefix);
    std::vector<std::vector<std::string>> put_lines;
    size_t largest = 0;
    for (size_t o = 0; o < c.lines.size(); ++o) {
      std::string text;
      put_lines.emplace_back();
      for (size_t l = 0; l < c.lines[o]; ++l) {
        put_lines.back().push_back(sized_line(static_cast<uint8_t>(0x20 + (o * 7 + l) % 0x40), kLine));
        text += put_lines.back().back() + "\n";
      }
      largest = std::max(largest, text.size());
      put(s3key(c.prefix, o + 1), std::move(text));
    }
    ASSERT_GT(largest, bound);
    auto meta = shard();
    meta.cdc_s3_prefix = std::string(c.prefix) + "/";
    auto reader = make(meta, true);
    reader.bound_objects_held(bound);
    std::shared_ptr<const system::async::ByteBudget> held = reader.objects_held();
    EXPECT_EQ(read_error_kind(pass(reader)), CDCLogReadError::kOneShotFinished);

    std::vector<std::vector<std::string>> got(1);
    for (auto e = rx_->try_recv(); e.ok(); e = rx_->try_recv()) {
      if (auto* run = std::get_if<CDCLogRun>(&*e)) {
        for (const CDCLog& log : run->logs) got.back().emplace_back(log.line());
      } else {
        EXPECT_EQ(std::get<CDCLogFinished>(*e).file_name, s3key(c.prefix, got.size()));
        got.emplace_back();
      }
    }
    got.pop_back();
    EXPECT_EQ(got, put_lines);
    EXPECT_EQ(held->peak_held(), largest);
    EXPECT_EQ(held->held(), 0u);
  }
}

TEST_F(ReaderS3rverTest, AnEmptyPrefixFindsNothing) {
  auto meta = shard();
  meta.cdc_s3_prefix = "nothing-here/";
  testing::LogCapture logs;
  auto reader = make(meta);
  EXPECT_EQ(read_error_kind(pass(reader)), CDCLogReadError::kNoFilesAvailable);
  EXPECT_EQ(read_error_kind(pass(reader)), CDCLogReadError::kNoFilesAvailable);
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_TRUE(clock_.sleeps().empty());
}

}  // namespace
}  // namespace vorn::shard::cdc
