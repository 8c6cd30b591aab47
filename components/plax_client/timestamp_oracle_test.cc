#include "plax_client/timestamp_oracle.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include "dwirl/future/block_on.h"
#include "dwirl/future/delay.h"
#include "log_wrappers/global_logger.h"
#include "plax_client/metrics.h"
#include "proto_wire/test_bytes.h"
#include "quaro_util/timer/global_timer.h"
#include "testing/fake_plax/fake_plax.h"
#include "testing/threads/thread_names.h"

namespace plax_client {
namespace {

using vorn::testing::FakePlax;
using vorn::testing::TsoAction;
namespace df = dwirl::future;

// ---- allocate_timestamps on its own ------------------------------------

struct Caller {
  df::OneshotReceiver<TimeStamp> rx;
  std::optional<TimeStamp> take() {
    WakeNothing w;
    auto p = rx.poll(w.cx);
    return p.is_ready() ? p.take() : std::nullopt;
  }
  struct WakeNothing {
    df::Waker waker = df::Waker::noop();
    df::Context cx{waker};
  };
};

// A group of requests with these counts, sent with their (wrapping) sum.
RequestGroup group_of(std::vector<uint32_t> counts, std::vector<Caller>& callers) {
  RequestGroup g;
  uint32_t sum = 0;
  for (uint32_t c : counts) {
    auto [tx, rx] = df::oneshot<TimeStamp>();
    g.requests.push_back(TimestampRequest{std::move(tx), c});
    callers.push_back(Caller{std::move(rx)});
    sum += c;
  }
  g.request.set_count(sum);
  return g;
}

plaxpb::TsoResponse answer(uint32_t count, int64_t physical, int64_t logical) {
  plaxpb::TsoResponse r;
  r.set_count(count);
  r.mutable_timestamp()->set_physical(physical);
  r.mutable_timestamp()->set_logical(logical);
  return r;
}

TEST(AllocateTimestamps, EachRequestGetsTheTopOfItsRange) {
  struct Case {
    std::vector<uint32_t> counts;
    int64_t physical, logical;
    std::vector<TimeStamp> want;
  };
  const TimeStamp t = (TimeStamp{1000} << 18) + 7;
  const Case cases[] = {
      {{1}, 1000, 7, {t}},
      {{1, 3, 1}, 1000, 7, {t - 4, t - 1, t}},
      // Wrapping: a logical part below the offset runs round 2^64.
      {{1, 1}, 0, 0, {~TimeStamp{0}, 0}},
  };
  for (const auto& c : cases) {
    std::vector<Caller> callers;
    PendingGroups pending;
    pending.push_back(group_of(c.counts, callers));
    uint32_t sum = 0;
    for (auto n : c.counts) sum += n;
    ASSERT_TRUE(allocate_timestamps(answer(sum, c.physical, c.logical), pending).ok());
    EXPECT_TRUE(pending.empty());
    for (size_t i = 0; i < callers.size(); ++i) EXPECT_EQ(callers[i].take(), c.want[i]) << i;
  }
}

TEST(AllocateTimestamps, AGoneCallerDoesNotDisturbItsBatch) {
  std::vector<Caller> callers;
  PendingGroups pending;
  pending.push_back(group_of({2, 1, 1}, callers));
  callers.erase(callers.begin() + 1);  // abandons its wait
  ASSERT_TRUE(allocate_timestamps(answer(4, 1, 10), pending).ok());
  const TimeStamp t = (TimeStamp{1} << 18) + 10;
  EXPECT_EQ(callers[0].take(), t - 2);
  EXPECT_EQ(callers[1].take(), t);
}

TEST(AllocateTimestamps, BadAnswersFailAndSayWhy) {
  auto other_text = [](const vorn::base::Result<void, Error>& r) {
    return r.ok() ? std::string() : r.error().get_if<Error::Other>()->message;
  };
  std::vector<Caller> callers;
  PendingGroups pending;
  pending.push_back(group_of({5}, callers));
  pending.push_back(group_of({1}, callers));

  plaxpb::TsoResponse no_ts;
  no_ts.set_count(5);
  EXPECT_TRUE(other_text(allocate_timestamps(no_ts, pending)).ends_with("]: No timestamp in TsoResponse"));
  EXPECT_EQ(pending.size(), 2u);  // left as it was

  EXPECT_TRUE(other_text(allocate_timestamps(answer(4, 1, 1), pending))
                  .ends_with("]: PLAX gives unexpected number of timestamps"));
  EXPECT_EQ(pending.size(), 1u);
  EXPECT_EQ(callers[0].take(), std::nullopt);  // its reply was dropped
  EXPECT_EQ(callers[1].take(), std::nullopt);  // still pending, not answered

  PendingGroups none;
  EXPECT_TRUE(other_text(allocate_timestamps(answer(1, 1, 1), none))
                  .ends_with("]: PLAX gives more TsoResponse than expected"));
}

// ---- the oracle against the fake service ---------------------------------

// Keeps every record of the global structured logger.
class Capture : public log_wrappers::Drain {
 public:
  bool is_enabled(log_wrappers::Level) const override { return true; }
  void log(const log_wrappers::Record& r) override {
    std::lock_guard lock(mu_);
    records_.push_back(r);
  }
  std::vector<log_wrappers::Record> terminated() const {
    std::lock_guard lock(mu_);
    std::vector<log_wrappers::Record> out;
    for (const auto& r : records_) {
      if (r.message == "TSO worker terminated") out.push_back(r);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<log_wrappers::Record> records_;
};

std::string field(const log_wrappers::Record& r, std::string_view key) {
  for (const auto& kv : r.fields) {
    if (kv.key == key) return kv.value;
  }
  return "<absent>";
}

class OracleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    capture_ = std::make_shared<Capture>();
    previous_ = log_wrappers::swap_global_logger(
        std::make_shared<log_wrappers::Logger>(capture_, std::vector<log_wrappers::KeyValue>{}));
    auto fake = FakePlax::start();
    ASSERT_TRUE(fake.ok()) << fake.error().to_string();
    fake_ = std::move(fake).value();
    auto env = plax_proto::grpc::Environment::create(1, "plax");
    ASSERT_TRUE(env.ok());
    env_ = std::move(env).value();
    client_.emplace(grpc::CreateChannel(fake_->endpoint(), grpc::InsecureChannelCredentials()),
                    *env_);
    auto oracle = TimestampOracle::create(fake_->cluster_id(), *client_, {});
    ASSERT_TRUE(oracle.ok()) << oracle.error().debug();
    oracle_.emplace(std::move(oracle).value());
  }
  void TearDown() override {
    oracle_.reset();
    if (fake_) fake_->stop();  // ends the stream, so the worker ends
    wait_terminated(1);
    client_.reset();
    env_.reset();
    log_wrappers::swap_global_logger(previous_);
  }

  vorn::base::Result<TimeStamp, Error> get(uint32_t count = 1) {
    return df::block_on(oracle_->get_timestamp(count));
  }
  bool wait_closed() {
    auto closed = df::timeout(oracle_->closed(), quaro_util::timer::global_timer_handle(),
                              std::chrono::seconds(10));
    return df::block_on(std::move(closed)).has_value();
  }
  // The worker's last line; waits (bounded) for it.
  std::optional<log_wrappers::Record> wait_terminated(size_t n = 1) {
    for (int i = 0; i < 1000; ++i) {
      auto t = capture_->terminated();
      if (t.size() >= n) return t[n - 1];
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }
  static std::string other_text(const vorn::base::Result<TimeStamp, Error>& r) {
    if (r.ok()) return "ok";
    auto* o = r.error().get_if<Error::Other>();
    return o ? o->message.substr(o->message.find("]: ") + 3) : r.error().debug();
  }

  std::shared_ptr<Capture> capture_;
  std::shared_ptr<const log_wrappers::Logger> previous_;
  std::unique_ptr<FakePlax> fake_;
  std::shared_ptr<plax_proto::grpc::Environment> env_;
  std::optional<plaxpb_grpc::PlaxClient> client_;
  std::optional<TimestampOracle> oracle_;
};

TimeStamp compose(const plaxpb::TsoResponse& r) {
  return (static_cast<TimeStamp>(r.timestamp().physical()) << 18) +
         static_cast<TimeStamp>(r.timestamp().logical());
}

TEST_F(OracleTest, OneCallerGetsTheAnswerAndTheFirstRequestIsExact) {
  EXPECT_TRUE(fake_->tso_requests().empty());  // nothing sent before a caller
  auto ts = get();
  ASSERT_TRUE(ts.ok()) << ts.error().debug();
  // The worker names itself before it serves anyone, so it shows by now.
  EXPECT_GE(vorn::testing::threads_named("tso-worker"), 1u);
  auto answers = fake_->tso_answers();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(*ts, compose(answers[0]));
  auto requests = fake_->tso_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(vorn::proto_wire::testing::hex(requests[0].bytes), "0a 02 08 01 10 01");
  auto later = get();
  ASSERT_TRUE(later.ok());
  EXPECT_GT(*later, *ts);
  // The worker sets the gauge after it has answered the group's callers, so
  // a caller may see its answer a moment before the gauge falls.
  EXPECT_TRUE(fake_->wait_until([] { return PLAX_PENDING_TSO_REQUEST_GAUGE().get() == 0; }))
      << PLAX_PENDING_TSO_REQUEST_GAUGE().get();
}

TEST_F(OracleTest, ConcurrentCallersGetDisjointRangesInBatchesOfAtMost64) {
  fake_->hold_tso_answers();
  constexpr int kCallers = 100;
  std::vector<vorn::base::Result<TimeStamp, Error>> got(kCallers, Error(Error::Incompatible{}));
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&, i] { got[i] = get(1 + i % 3); });
  }
  uint32_t want_sum = 0;
  for (int i = 0; i < kCallers; ++i) want_sum += 1 + i % 3;
  auto sent_sum = [&] {
    uint32_t sum = 0;
    for (const auto& r : fake_->tso_requests()) sum += r.request ? r.request->count() : 0;
    return sum;
  };
  // Answers held: the worker keeps taking what is queued without waiting.
  EXPECT_TRUE(fake_->wait_until([&] { return sent_sum() == want_sum; }));
  // The gauge counts groups (batches), not requests.
  EXPECT_EQ(PLAX_PENDING_TSO_REQUEST_GAUGE().get(), static_cast<int64_t>(fake_->tso_requests().size()));
  fake_->release_tso_answers();
  for (auto& t : threads) t.join();

  std::set<TimeStamp> owned;
  for (int i = 0; i < kCallers; ++i) {
    ASSERT_TRUE(got[i].ok()) << got[i].error().debug();
    for (uint32_t k = 0; k < 1u + i % 3; ++k) EXPECT_TRUE(owned.insert(*got[i] - k).second);
  }
  // How the callers were batched depends on timing; no batch holds more
  // than 64 requests of at most 3 timestamps each.
  for (const auto& r : fake_->tso_requests()) {
    ASSERT_TRUE(r.request.has_value());
    EXPECT_LE(r.request->count(), 3u * kMaxTsoBatch);
  }
}

// A bad answer ends the receiving loop only; the worker ends at the next
// write, which fails because the call was cancelled with that loop.
TEST_F(OracleTest, ABadAnswerEndsTheWorkerAtTheNextRequest) {
  struct Case {
    TsoAction::Kind kind;
    std::string first_outcome;  // "timeout": the group stays queued, unanswered
    std::string cause;
  };
  const Case cases[] = {
      {TsoAction::Kind::kWrongCount, "Timestamp channel is dropped",
       "PLAX gives unexpected number of timestamps"},
      {TsoAction::Kind::kNoTimestamp, "timeout", "No timestamp in TsoResponse"},
      {TsoAction::Kind::kExtraAnswer, "ok", "PLAX gives more TsoResponse than expected"},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cause);
    if (n > 0) {
      auto fresh = TimestampOracle::create(fake_->cluster_id(), *client_, {});
      ASSERT_TRUE(fresh.ok());
      *oracle_ = std::move(fresh).value();  // replaced in place, as on a reconnection
    }
    const size_t answers_before = fake_->tso_answers().size();
    fake_->push_tso_action(TsoAction{.kind = c.kind});
    auto first = df::block_on(df::timeout(oracle_->get_timestamp(1),
                                          quaro_util::timer::global_timer_handle(),
                                          std::chrono::milliseconds(500)));
    EXPECT_EQ(first ? other_text(*first) : "timeout", c.first_outcome);
    if (c.kind == TsoAction::Kind::kExtraAnswer) {
      // Let the unasked-for answer arrive before the next request is sent,
      // or it would answer that request.
      EXPECT_TRUE(fake_->wait_until([&] { return fake_->tso_answers().size() >= answers_before + 2; }));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(other_text(get()), "Timestamp channel is dropped");
    EXPECT_TRUE(wait_closed());
    auto line = wait_terminated(++n);
    ASSERT_TRUE(line);
    EXPECT_NE(field(*line, "receiver_cause").find(c.cause), std::string::npos)
        << field(*line, "receiver_cause");
    EXPECT_NE(field(*line, "sender_cause"), "");  // the failed write
    EXPECT_EQ(other_text(get()), "TimestampRequest channel is closed");
  }
}

TEST_F(OracleTest, AnAnswerWithAHeaderErrorIsUsed) {
  TsoAction a{.kind = TsoAction::Kind::kHeaderError};
  a.error.set_type(plaxpb::Unknown);
  a.error.set_message("boom");
  fake_->push_tso_action(a);
  auto ts = get();
  ASSERT_TRUE(ts.ok()) << ts.error().debug();
  EXPECT_EQ(*ts, compose(fake_->tso_answers().at(0)));
}

TEST_F(OracleTest, AnAbandonedWaitLeavesTheOthersAlone) {
  fake_->hold_tso_answers();
  std::optional<bool> timed_out;
  std::thread abandoning([&] {
    auto wait = df::timeout(oracle_->get_timestamp(1), quaro_util::timer::global_timer_handle(),
                            std::chrono::milliseconds(50));
    timed_out = !df::block_on(std::move(wait)).has_value();
  });
  std::optional<vorn::base::Result<TimeStamp, Error>> kept;
  std::thread other([&] { kept.emplace(get(2)); });
  EXPECT_TRUE(fake_->wait_until([&] {
    uint32_t sum = 0;
    for (const auto& r : fake_->tso_requests()) sum += r.request->count();
    return sum == 3;
  }));
  abandoning.join();
  EXPECT_EQ(timed_out, true);
  fake_->release_tso_answers();
  other.join();
  ASSERT_TRUE(kept && kept->ok());
  // Whatever the batching, the kept caller's value is the top of its range
  // in the answer that covered it.
  bool matched = false;
  for (const auto& a : fake_->tso_answers()) {
    const TimeStamp top = compose(a);
    matched |= **kept == top || **kept == top - 1;
  }
  EXPECT_TRUE(matched);
}

TEST_F(OracleTest, AStreamBrokenWhileIdleFailsTheNextCallerAndCloses) {
  ASSERT_TRUE(get().ok());
  EXPECT_EQ(fake_->kill_streams(vorn::testing::kTsoPath,
                                {vorn::grpc::GrpcCode::kUnavailable, "gone", {}}),
            1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(capture_->terminated().empty());  // nothing happens before the next request
  EXPECT_EQ(other_text(get()), "Timestamp channel is dropped");
  EXPECT_TRUE(wait_closed());
  auto ended = wait_terminated();
  ASSERT_TRUE(ended);
  // The receive side's gRPC error shows instead of an empty cause.
  EXPECT_NE(field(*ended, "receiver_cause").find("UNAVAILABLE"), std::string::npos)
      << field(*ended, "receiver_cause");
  EXPECT_TRUE(wait_closed());  // at once once ended
  EXPECT_EQ(other_text(get()), "TimestampRequest channel is closed");
}

TEST_F(OracleTest, DroppingTheOracleDeliversWhatIsPendingAndEndsQuietly) {
  fake_->hold_tso_answers();
  std::vector<std::optional<vorn::base::Result<TimeStamp, Error>>> got(3);
  std::vector<std::thread> callers;
  for (int i = 0; i < 3; ++i) callers.emplace_back([&, i] { got[i].emplace(get()); });
  EXPECT_TRUE(fake_->wait_until([&] {
    uint32_t sum = 0;
    for (const auto& r : fake_->tso_requests()) sum += r.request->count();
    return sum == 3;
  }));
  oracle_.reset();  // nobody waits on closed
  fake_->release_tso_answers();
  for (auto& t : callers) t.join();
  for (auto& g : got) EXPECT_TRUE(g && g->ok());
  auto line = wait_terminated();
  ASSERT_TRUE(line);
  EXPECT_EQ(field(*line, "sender_cause"), "");
  EXPECT_EQ(field(*line, "receiver_cause"), "");
  fake_.reset();  // TearDown: nothing left to end
}

// Fills the pending queue to its limit with one-request groups whose callers
// have gone (answers held), then puts `queued` such requests in the channel.
void fill_to_the_limit(TimestampOracle& oracle, size_t queued = kTsoRequestChannelCapacity) {
  auto& gauge = PLAX_PENDING_TSO_REQUEST_GAUGE();
  const df::Waker noop = df::Waker::noop();
  df::Context cx(noop);
  for (size_t i = 0; i < kMaxPendingTsoGroups + queued; ++i) {
    auto task = oracle.get_timestamp(1);
    ASSERT_TRUE(task.poll(cx).is_pending());  // queued; dropped right after
    if (i >= kMaxPendingTsoGroups) continue;
    // One request per group: wait for the worker to take it alone. Bounded
    // by time, not by turns of the loop, which a busy machine makes short.
    // The wait sleeps rather than yields: on a busy machine a spinning test
    // thread takes the time the worker needs, 65,536 times over.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (gauge.get() != static_cast<int64_t>(i + 1)) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "group " << i;
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  }
}

TEST_F(OracleTest, AtTheGroupLimitNothingIsTakenUntilAnAnswerArrives) {
  fake_->hold_tso_answers();
  fill_to_the_limit(*oracle_);
  std::optional<vorn::base::Result<TimeStamp, Error>> waiting;
  std::atomic<bool> answered{false};
  std::thread caller([&] {  // waits for room
    waiting.emplace(get());
    answered = true;
  });
  // The worker counts a group before its request is on the wire: every
  // request reaches the fake, then a wrong take has time to show.
  EXPECT_TRUE(fake_->wait_until([&] { return fake_->tso_requests().size() >= kMaxPendingTsoGroups; },
                                std::chrono::seconds(60)));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(fake_->tso_requests().size(), kMaxPendingTsoGroups);
  EXPECT_EQ(PLAX_PENDING_TSO_REQUEST_GAUGE().get(), static_cast<int64_t>(kMaxPendingTsoGroups));
  EXPECT_FALSE(answered.load());
  fake_->release_tso_answers();  // the first answer lets the sending loop go
  caller.join();
  ASSERT_TRUE(waiting && waiting->ok()) << (waiting ? waiting->error().debug() : "");
  EXPECT_GT(fake_->tso_requests().size(), kMaxPendingTsoGroups);
}

// With 100 callers waiting (64 in the channel, 36 waiting for room), the
// next step takes exactly the 64 in channel order: one batch whose range is
// split over them in that order; the other 36 go out in later batches.
TEST_F(OracleTest, OneStepTakesTheFirst64RequestsInChannelOrder) {
  fake_->hold_tso_answers();
  fill_to_the_limit(*oracle_, 0);  // the sending loop takes nothing now
  const df::Waker noop = df::Waker::noop();
  df::Context cx(noop);
  std::vector<df::Task<vorn::base::Result<TimeStamp, Error>>> first;
  uint32_t first_sum = 0;
  for (size_t i = 0; i < kTsoRequestChannelCapacity; ++i) {
    const uint32_t count = 1 + i % 3;
    first.push_back(oracle_->get_timestamp(count));
    ASSERT_TRUE(first.back().poll(cx).is_pending());  // in the channel, in this order
    first_sum += count;
  }
  constexpr int kLater = 36;
  std::vector<std::optional<vorn::base::Result<TimeStamp, Error>>> later(kLater);
  std::vector<std::thread> callers;
  for (int i = 0; i < kLater; ++i) callers.emplace_back([&, i] { later[i].emplace(get()); });
  fake_->release_tso_answers();
  std::vector<vorn::base::Result<TimeStamp, Error>> got;
  for (auto& task : first) got.push_back(df::block_on(std::move(task)));
  for (auto& t : callers) t.join();

  const auto requests = fake_->tso_requests();
  ASSERT_GT(requests.size(), kMaxPendingTsoGroups);
  ASSERT_TRUE(requests[kMaxPendingTsoGroups].request.has_value());
  EXPECT_EQ(requests[kMaxPendingTsoGroups].request->count(), first_sum);
  uint32_t later_sum = 0;
  for (size_t r = kMaxPendingTsoGroups + 1; r < requests.size(); ++r) later_sum += requests[r].request->count();
  EXPECT_EQ(later_sum, static_cast<uint32_t>(kLater));
  const auto answers = fake_->tso_answers();
  ASSERT_GT(answers.size(), kMaxPendingTsoGroups);
  // The batch's range ends at its answer; each request owns its count just
  // below the requests taken after it.
  TimeStamp top = compose(answers[kMaxPendingTsoGroups]);
  for (size_t i = first.size(); i-- > 0;) {
    ASSERT_TRUE(got[i].ok()) << i << " " << got[i].error().debug();
    EXPECT_EQ(*got[i], top) << i;
    top -= 1 + i % 3;
  }
  for (auto& l : later) EXPECT_TRUE(l && l->ok());
}

TEST_F(OracleTest, AStreamLostAtTheGroupLimitStillEndsTheWorker) {
  fake_->hold_tso_answers();
  fill_to_the_limit(*oracle_);
  std::optional<vorn::base::Result<TimeStamp, Error>> waiting;
  std::thread caller([&] { waiting.emplace(get()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  fake_->kill_streams(vorn::testing::kTsoPath, {vorn::grpc::GrpcCode::kUnavailable, "gone", {}});
  if (!wait_closed()) {
    // The sending loop is parked for good: the caller would never return.
    ADD_FAILURE() << "the worker did not end";
    std::abort();
  }
  caller.join();
  ASSERT_TRUE(waiting);
  const std::string outcome = other_text(*waiting);
  EXPECT_TRUE(outcome == "TimestampRequest channel is closed" || outcome == "Timestamp channel is dropped")
      << outcome;
  EXPECT_EQ(other_text(get()), "TimestampRequest channel is closed");
}

}  // namespace
}  // namespace plax_client
