// The shared connection state: the reconnection window on an injected clock,
// concurrent reconnections, the streams and gauge of an update, and a
// refresh whose streams cannot be opened.
#include "plax_client/shared_client.h"

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "dwirl/future/block_on.h"
#include "dwirl/future/delay.h"
#include "dwirl/future/oneshot.h"
#include "plax_client/metrics.h"
#include "plax_client/test_util.h"
#include "testing/fake_plax/fake_plax.h"
#include "testing/runtime/eventually.h"

namespace plax_client::util {
namespace {

using namespace std::chrono_literals;
using vorn::testing::FakePlax;
namespace df = dwirl::future;
using VoidResult = vorn::base::Result<void, Error>;
using Outcome = vorn::base::Result<std::optional<Connection>, Error>;

// Text of an Other error with everything up to and including the first "]: " cut off, so tests
// compare only the message itself. An error of another kind comes back as readable text instead of
// null, which makes a failing comparison print what really arrived.
std::string other_text(const Error& e) {
  const auto* o = e.get_if<Error::Other>();
  if (o == nullptr) return "not Other: " + e.debug();
  const auto at = o->message.find("]: ");
  return at == std::string::npos ? o->message : o->message.substr(at + 3);
}

// A clock that moves only when told.
struct ManualClock {
  // Shared, because `clock()` hands the client a copy of the function: advancing here must reach
  // the copy the client keeps. Atomic, because one test reads the clock from a second thread.
  std::shared_ptr<std::atomic<int64_t>> offset_ns = std::make_shared<std::atomic<int64_t>>(0);
  Instant base = std::chrono::steady_clock::now();
  Clock clock() const {
    return [o = offset_ns, b = base] { return b + std::chrono::nanoseconds(o->load()); };
  }
  void advance(std::chrono::nanoseconds d) const { *offset_ns += d.count(); }
};

// The counters are process-global and keep what earlier tests added, so tests take a snapshot and
// compare differences. `since` subtracts unsigned values and expects the earlier snapshot as its
// argument.
struct Counts {
  uint64_t try_connect, success, failure, no_need, cancel;
  static Counts now() {
    const auto& c = PLAX_RECONNECT_COUNTER_VEC();
    return {c.try_connect.get(), c.success.get(), c.failure.get(), c.no_need.get(), c.cancel.get()};
  }
  std::string since(const Counts& b) const {
    return fmt::format("try_connect {} success {} failure {} no_need {} cancel {}", try_connect - b.try_connect,
                       success - b.success, failure - b.failure, no_need - b.no_need, cancel - b.cancel);
  }
};

class SharedClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fake = FakePlax::start();
    ASSERT_TRUE(fake.ok());
    fake_ = std::move(fake).value();
    env_ = plax_proto::grpc::Environment::create(1, "plax").value();
    security_ = security::SecurityManager::create({}).value();
  }
  void TearDown() override {
    // The client goes before the service it is connected to, so its streams are let go while the
    // service still runs.
    client_.reset();
    fake_->stop();
  }

  // Makes a real connection to the fake service, a separate one on each call. It has to use EXPECT
  // rather than ASSERT, since a function that returns a value cannot contain a fatal assertion.
  Connection connect() {
    Config config;
    config.endpoints = {fake_->endpoint()};
    auto got = df::block_on(PlaxConnector(env_, security_).validate_endpoints(config, true));
    EXPECT_TRUE(got.ok()) << got.error().debug();
    return std::move(got).value();
  }
  // The state with the clock, and a scripted connector when `reconnector` is set.
  void make(std::chrono::milliseconds base = 300ms, Reconnector reconnector = {}) {
    ClientOptions options;
    options.clock = clock_.clock();
    options.reconnector = std::move(reconnector);
    auto c = Client::create(env_, security_, connect(), false, base, std::move(options));
    ASSERT_TRUE(c.ok()) << c.error().debug();
    client_ = std::move(c).value();
  }
  // The task is lazy: the window test and the counters run only once `block_on` drives it.
  VoidResult reconnect(bool force) { return df::block_on(client_->reconnect(force)); }
  std::chrono::nanoseconds window() const {
    return client_->read([](const Inner& in) { return in.reconnect_backoff.current; });
  }

  ManualClock clock_;
  std::unique_ptr<FakePlax> fake_;
  std::shared_ptr<plax_proto::grpc::Environment> env_;
  std::shared_ptr<security::SecurityManager> security_;
  std::shared_ptr<Client> client_;
};

// A connector whose outcomes are scripted: true gives "no change", false a
// failure.
Reconnector scripted(std::shared_ptr<std::vector<bool>> outcomes) {
  // The outer lambda is no coroutine. It passes its capture as a parameter to a captureless one,
  // so the coroutine frame owns a share; captures of a coroutine lambda would stay in the lambda
  // object and could dangle.
  return [outcomes](plaxpb::GetMembersResponse, bool, bool) -> df::Task<Outcome> {
    return [](std::shared_ptr<std::vector<bool>> o) -> df::Task<Outcome> {
      // A used-up or empty script goes on answering "no change".
      bool ok = o->empty() ? true : o->front();
      if (!o->empty()) o->erase(o->begin());
      if (ok) co_return std::optional<Connection>();
      co_return PLAX_OTHER_ERROR("failed to connect to []");
    }(outcomes);
  };
}

TEST_F(SharedClientTest, TheWindowRefusesOnlyStrictlyShorterSpansAndForceDoesNotBypassIt) {
  make(300ms, scripted(std::make_shared<std::vector<bool>>()));
  const Counts before = Counts::now();
  // 299 ms is under the 300 ms window, so even a forced attempt is refused, yet it still counts as
  // a try.
  clock_.advance(299ms);
  auto early = reconnect(true);
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(other_text(early.error()), "cancel reconnection due to too small interval");
  EXPECT_EQ(Counts::now().since(before), "try_connect 1 success 0 failure 0 no_need 0 cancel 1");
  // Exactly 300 ms since creation, which is accepted. This also shows that a refused attempt does
  // not restart the window: otherwise only 1 ms would have passed.
  clock_.advance(1ms);
  EXPECT_TRUE(reconnect(true).ok());
  EXPECT_EQ(Counts::now().since(before), "try_connect 2 success 0 failure 0 no_need 1 cancel 1");
}

TEST_F(SharedClientTest, FailuresDoubleTheWindowUpToThreeSecondsAndAnySuccessResetsIt) {
  auto outcomes = std::make_shared<std::vector<bool>>(std::vector<bool>{false, false, false, false, false, true});
  make(300ms, scripted(outcomes));
  std::vector<int64_t> windows;
  for (int i = 0; i < 6; ++i) {
    // Moving on by exactly the current window gets each attempt accepted, as equality is enough.
    clock_.advance(window());
    (void)reconnect(false);
    windows.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(window()).count());
  }
  // Acceptance doubles before the outcome is known: 300 to 600, 1200, 2400, then 4800 capped at
  // 3000, and again 3000. The sixth attempt succeeds and puts the base of 300 back.
  EXPECT_EQ(windows, (std::vector<int64_t>{600, 1200, 2400, 3000, 3000, 300}));
}

TEST_F(SharedClientTest, ABaseAboveThreeSecondsGivesAThreeSecondWindow) {
  // The attempt must fail, since a success would put back the 5 s base and hide the cap.
  make(5s, scripted(std::make_shared<std::vector<bool>>(std::vector<bool>{false})));
  clock_.advance(5s);
  EXPECT_FALSE(reconnect(true).ok());
  EXPECT_EQ(window(), std::chrono::nanoseconds(3s));
}

TEST_F(SharedClientTest, OfTwoReconnectionsStartedTogetherOneIsRefused) {
  // The first waits inside the connector until released.
  auto [release_tx, release_rx] = df::oneshot<int>();
  // Behind a shared pointer because `std::function` needs a copyable callable, and optional so
  // that one call alone takes the receiver; a later call would find it empty and not wait.
  auto gate = std::make_shared<std::optional<df::OneshotReceiver<int>>>(std::move(release_rx));
  // The connector is reached only after the attempt stamped its window.
  auto entered = std::make_shared<std::atomic<bool>>(false);
  make(300ms, [gate, entered](plaxpb::GetMembersResponse, bool, bool) -> df::Task<Outcome> {
    *entered = true;
    return [](std::shared_ptr<std::optional<df::OneshotReceiver<int>>> g) -> df::Task<Outcome> {
      if (*g) {
        auto rx = std::move(**g);
        // Moving out of an optional leaves it engaged, so it is emptied by hand.
        g->reset();
        auto v = co_await std::move(rx);
        (void)v;
      }
      co_return std::optional<Connection>();
    }(gate);
  });
  clock_.advance(300ms);
  const Counts before = Counts::now();
  auto first = std::async(std::launch::async, [this] { return reconnect(true); });
  // Without this wait the second attempt could be accepted first and the roles would swap.
  ASSERT_TRUE(vorn::testing::eventually([&] { return entered->load(); }));
  // Returns while the first is still parked in the connector, which works only if no lock is held
  // across that wait. No time has passed on the clock, so the window refuses it.
  auto second = reconnect(true);
  // Released before any check on `second`: a fatal failure would otherwise leave the test while
  // the future's destructor waits for the first attempt forever.
  std::move(release_tx).send(1);
  EXPECT_TRUE(first.get().ok());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(other_text(second.error()), "cancel reconnection due to too small interval");
  EXPECT_EQ(Counts::now().since(before), "try_connect 2 success 0 failure 0 no_need 1 cancel 1");
}

TEST_F(SharedClientTest, UnforcedWithTheSameMembersChangesNothing) {
  make();
  testing::CaptureScope logs;
  // Holding the old oracle keeps its address from being reused, so comparing pointers really
  // compares objects.
  const auto oracle = client_->oracle();
  const Counts before = Counts::now();
  clock_.advance(300ms);
  ASSERT_TRUE(reconnect(false).ok());
  EXPECT_EQ(Counts::now().since(before), "try_connect 1 success 0 failure 0 no_need 1 cancel 0");
  EXPECT_EQ(client_->oracle(), oracle);
  EXPECT_EQ(logs.capture->count("update plax client"), 0u);
  std::this_thread::sleep_for(50ms);  // a stream opened by mistake would show by now
  // At most one, not exactly one: nothing was sent on the idle stream from creation, and its call
  // may not have reached the service yet.
  EXPECT_LE(fake_->streams_opened(vorn::testing::kRegionHeartbeatPath), 1u);
}

TEST_F(SharedClientTest, ForcedWithTheSameLeaderInstallsANewStubOracleAndStreams) {
  make();
  const auto oracle = client_->oracle();
  const Counts before = Counts::now();
  clock_.advance(300ms);
  ASSERT_TRUE(reconnect(true).ok());
  EXPECT_EQ(Counts::now().since(before), "try_connect 1 success 1 failure 0 no_need 0 cancel 0");
  EXPECT_NE(client_->oracle(), oracle);
  for (auto path : {vorn::testing::kRegionHeartbeatPath, vorn::testing::kReportBucketsPath,
                    vorn::testing::kAcquireTokenBucketsPath}) {
    // The service sees a stream once its call reaches it.
    EXPECT_TRUE(vorn::testing::eventually([&] { return fake_->streams_opened(path) == 2; })) << path;
    // The old call is cancelled: one stream stays open per path.
    EXPECT_TRUE(vorn::testing::eventually([&] { return fake_->streams_open(path) == 1; })) << path;
  }
  auto ts = df::block_on(client_->oracle()->get_timestamp(1));
  EXPECT_TRUE(ts.ok());
}

TEST_F(SharedClientTest, TheForwardedGaugeFollowsTheVia) {
  make();
  auto& gauge = REQUEST_FORWARDED_GAUGE_VEC();
  Connection forwarded = connect();
  // Only the target is replaced; channel and stub still lead to the fake service, so the new
  // streams can start. Calling `update_client` directly also avoids the reconnection window.
  forwarded.target = TargetInfo(fake_->url(), "http://127.0.0.1:7001");
  ASSERT_TRUE(client_->update_client(std::move(forwarded)).ok());
  EXPECT_EQ(gauge.with_label_values({"127.0.0.1:7001"}).get(), 1);

  Connection same_via = connect();
  // The same via without its scheme maps to the same label. The gauge must stay 1, so clearing the
  // old via must not undo setting the new one.
  same_via.target = TargetInfo(fake_->url(), "127.0.0.1:7001");
  ASSERT_TRUE(client_->update_client(std::move(same_via)).ok());
  EXPECT_EQ(gauge.with_label_values({"127.0.0.1:7001"}).get(), 1);

  ASSERT_TRUE(client_->update_client(connect()).ok());  // direct again
  EXPECT_EQ(gauge.with_label_values({"127.0.0.1:7001"}).get(), 0);
}

TEST_F(SharedClientTest, ARefreshWhoseStreamsCannotStartKeepsTheOldConnectionAndCountsAFailure) {
  // A connection on an environment that was shut down: no call can start.
  auto dead_env = plax_proto::grpc::Environment::create(1, "plax-dead").value();
  Connection good = connect();
  // The stub is tied to the environment that is shut down next, while channel and members are
  // borrowed from a working connection. The null oracle and foreign leader would show up in the
  // checks below if any part of this were installed.
  Connection dead{Stub(good.stub.channel(), *dead_env), TargetInfo("http://elsewhere:1", ""), good.members, nullptr};
  dead_env->shutdown();
  auto shared_dead = std::make_shared<std::optional<Connection>>(std::move(dead));
  make(300ms, [shared_dead](plaxpb::GetMembersResponse, bool, bool) -> df::Task<Outcome> {
    return [](std::shared_ptr<std::optional<Connection>> d) -> df::Task<Outcome> {
      // Serves a single call: the connection is moved out and the optional emptied.
      auto c = std::move(**d);
      d->reset();
      co_return std::optional<Connection>(std::move(c));
    }(shared_dead);
  });
  const auto oracle = client_->oracle();
  const Counts before = Counts::now();
  clock_.advance(300ms);
  auto got = reconnect(true);
  ASSERT_FALSE(got.ok());
  ASSERT_TRUE(got.error().is<Error::Grpc>()) << got.error().debug();
  EXPECT_EQ(got.error().get_if<Error::Grpc>()->kind(), plax_proto::grpc::GrpcErrorKind::kQueueShutdown);
  EXPECT_EQ(Counts::now().since(before), "try_connect 1 success 0 failure 1 no_need 0 cancel 0");
  EXPECT_EQ(client_->oracle(), oracle);
  EXPECT_EQ(client_->read([](const Inner& in) { return in.target.leader(); }), fake_->url());
  // The kept oracle must still answer, not merely be the same object.
  EXPECT_TRUE(df::block_on(client_->oracle()->get_timestamp(1)).ok());
}

TEST_F(SharedClientTest, AStoppedClientDropsItsOracleAndNeverReconnects) {
  make();
  auto closed = client_->stop();
  ASSERT_TRUE(closed);
  // The limit turns a worker that never ends into a failed check instead of a hanging test; an
  // empty result means the time ran out.
  auto ended = df::block_on(df::timeout(std::move(*closed), client_->timer(), 10s));
  EXPECT_TRUE(ended.has_value());
  EXPECT_EQ(client_->oracle(), nullptr);
  // Well past the 300 ms window, so the failure below is not owed to the interval.
  clock_.advance(1s);
  auto got = reconnect(true);
  EXPECT_FALSE(got.ok());
  std::this_thread::sleep_for(50ms);
  // A reconnection after the stop would bring a new oracle, and with it a second timestamp stream.
  EXPECT_LE(fake_->streams_opened(vorn::testing::kTsoPath), 1u);
}

}  // namespace
}  // namespace plax_client::util
