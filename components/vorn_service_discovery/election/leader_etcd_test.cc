// The observer against a real etcd member on 127.0.0.1 (testing/etcd).
#include <atomic>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/etcd/etcd.h"
#include "testing/runtime/test_runtime.h"
#include "testing/ports/ports.h"
#include "testing/temp_dir/temp_dir.h"
#include "vorn_service_discovery/election/leader.h"
#include "vorn_system/async/task.h"

namespace vorn::service_discovery::election {
namespace {

namespace asio = boost::asio;
using ::testing::StartsWith;
using vorn::testing::ChildProcess;
using vorn::testing::Etcd;
using vorn::testing::TempDir;
using namespace std::chrono_literals;

const std::string kPrefix = "/vorn/metaservice/election";

// The getter's outcome as one text: the address, or "error: " and the text.
std::string shown(const base::Result<std::string>& r) {
  return r.ok() ? *r : "error: " + r.error().to_string();
}

class LeaderEtcdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto port = vorn::testing::free_local_port();
    ASSERT_TRUE(port.ok());
    client_port_ = *port;
  }

  void TearDown() override {
    term_.reset();
    // gRPC reports each cancelled watch's end on its own threads; let that
    // happen while the runtime it posts to is still there (20 s at most: a
    // busy machine may take its time).
    for (int i = 0; i < 800 && etcd::EtcdClient::open_watch_calls() > 0; ++i) {
      std::this_thread::sleep_for(25ms);
    }
    EXPECT_EQ(etcd::EtcdClient::open_watch_calls(), 0u);
  }

  void start_etcd() {
    auto started = Etcd::start({.dir = dir_ / "etcd", .client_port = client_port_});
    ASSERT_TRUE(started.ok()) << started.error().to_string();
    etcd_.emplace(std::move(started).value());
  }

  std::string endpoint() const { return fmt::format("127.0.0.1:{}", client_port_); }

  void make_term() {
    auto client = etcd::EtcdClient::open(endpoint());
    ASSERT_TRUE(client.ok()) << client.error().to_string();
    auto shared =
        std::make_shared<system::async::RwLock<std::shared_ptr<etcd::EtcdClient>>>(*client);
    LeaderTermOptions options;
    options.first_retry = 200ms;
    options.max_retry = 1s;
    term_ = std::make_unique<LeaderTerm>(kPrefix, std::move(shared), options);
  }

  void etcdctl(std::vector<std::string> args) {
    auto r = vorn::testing::run_etcdctl(endpoint(), args, dir_.path());
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    ASSERT_EQ(r->exit_code, 0) << r->output;
  }

  // The number of keys under the election's prefix and separator.
  size_t election_keys() {
    auto r = vorn::testing::run_etcdctl(endpoint(), {"get", "--prefix", "--keys-only", kPrefix + "/"},
                                        dir_.path());
    if (!r.ok() || r->exit_code != 0) return 0;
    size_t n = 0;
    for (size_t at = 0; (at = r->output.find(kPrefix, at)) != std::string::npos; ++at) ++n;
    return n;
  }

  // An `etcdctl elect` campaign for `value`, running until stopped; returns
  // once its key is there (`keys` keys in all).
  ChildProcess campaign(const std::string& value, size_t keys) {
    auto child = ChildProcess::spawn(
        {"etcdctl", "--endpoints=" + endpoint(), "elect", kPrefix, value},
        dir_ / ("elect-" + value + ".log"));
    EXPECT_TRUE(child.ok()) << child.error().to_string();
    for (int i = 0; i < 400 && election_keys() < keys; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(election_keys(), keys) << "campaign " << value << " did not show";
    return std::move(child).value();
  }

  base::Status start() {
    auto r = runtime_.run(
        [](LeaderTerm& t) -> asio::awaitable<std::optional<base::Status>> {
          co_return co_await t.start();
        }(*term_));
    if (!r || !*r) return base::Error("start did not end");
    return std::move(**r);
  }

  std::string address() {
    auto r = runtime_.run(
        [](LeaderTerm& t) -> asio::awaitable<std::optional<base::Result<std::string>>> {
          co_return co_await t.get_leader_address();
        }(*term_),
        20s);
    if (!r || !*r) return "the getter did not end";
    return shown(**r);
  }

  // Polls the getter until it shows `want` (at most `bound`); the last text.
  std::string eventually(const std::string& want, std::chrono::milliseconds bound = 20s) {
    std::string got;
    for (auto end = std::chrono::steady_clock::now() + bound;
         std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(50ms)) {
      if ((got = address()) == want) break;
    }
    return got;
  }

  TempDir dir_{"leader-etcd-test"};
  int client_port_ = 0;
  std::optional<Etcd> etcd_;
  vorn::testing::TestRuntime runtime_;
  std::unique_ptr<LeaderTerm> term_;
};

// A campaign's value is the leader; a standby's campaign and a stray key that
// extends the prefix change nothing; when the holder goes, the standby leads.
TEST_F(LeaderEtcdTest, FollowsTheElectionLeader) {
  start_etcd();
  make_term();
  EXPECT_EQ(address(), "error: Leader address is empty");
  ChildProcess first = campaign("10.0.0.1:9000", 1);
  ASSERT_TRUE(start().ok());
  EXPECT_EQ(address(), "10.0.0.1:9000");

  ChildProcess standby = campaign("10.0.0.2:9000", 2);
  etcdctl({"put", kPrefix + "-x/abc", "10.9.9.9:1"});
  // Both PUTs reached the watch by now or soon; neither may redirect it.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(address(), "10.0.0.1:9000");

  first.stop();  // etcdctl resigns on SIGTERM: its key goes
  EXPECT_EQ(eventually("10.0.0.2:9000"), "10.0.0.2:9000");
  // No leader at all keeps the last known address.
  standby.stop();
  for (int i = 0; i < 100 && election_keys() > 0; ++i) std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(address(), "10.0.0.2:9000");
}

TEST_F(LeaderEtcdTest, EmptyLeaderValue) {
  start_etcd();
  etcdctl({"put", kPrefix + "/694d7d5c8a2b1c01", ""});
  make_term();
  ASSERT_TRUE(start().ok());
  EXPECT_EQ(address(), "error: Leader address is empty");
}

// etcd going away ends the watch; once it is back, the observer reads the
// leader and watches again by itself.
TEST_F(LeaderEtcdTest, RecoversAfterAnEtcdRestart) {
  start_etcd();
  etcdctl({"put", kPrefix + "/1", "10.0.0.1:9000"});
  make_term();
  ASSERT_TRUE(start().ok());
  EXPECT_EQ(address(), "10.0.0.1:9000");

  etcd_->stop();
  EXPECT_EQ(eventually("error: Watch handle is finished"), "error: Watch handle is finished");
  ASSERT_TRUE(etcd_->restart().ok());
  EXPECT_EQ(eventually("10.0.0.1:9000"), "10.0.0.1:9000");
  // The new watch follows changes again.
  etcdctl({"put", kPrefix + "/2", "10.0.0.2:9000"});
  etcdctl({"del", kPrefix + "/1"});
  EXPECT_EQ(eventually("10.0.0.2:9000"), "10.0.0.2:9000");
}

// No etcd during the start loop: the loop is abandoned mid-attempt and leaves
// no lock held; when etcd comes, the recovery task finds the leader.
TEST_F(LeaderEtcdTest, AbandonedStartWithoutEtcdThenRecovery) {
  make_term();
  std::atomic<int> attempts{0};
  auto loop = system::async::spawn(
      runtime_.executor(), [](LeaderTerm& t, std::atomic<int>& n) -> asio::awaitable<bool> {
        for (;;) {
          ++n;
          const base::Status started = co_await t.start();
          if (started.ok()) co_return true;
        }
      }(*term_, attempts));
  std::this_thread::sleep_for(1s);
  loop.abort();
  auto joined = runtime_.run(
      [](system::async::JoinHandle<bool>& h) -> asio::awaitable<bool> {
        auto r = co_await h.join();
        co_return !r.ok() && r.error().is_cancelled();
      }(loop),
      5s);
  ASSERT_EQ(joined, true) << "the start loop did not end as cancelled";
  EXPECT_GT(attempts.load(), 1);

  // Every lock is free: the getter answers and a Leader call gets through.
  EXPECT_EQ(address(), "error: Leader address is empty");
  auto read = runtime_.run(
      [](LeaderTerm& t) -> asio::awaitable<std::string> {
        auto st = co_await t.get_leader();
        co_return st.ok() ? "ok" : st.error().to_string();
      }(*term_),
      15s);
  EXPECT_THAT(read.value_or("did not end"), StartsWith("Unexpected err=gRPC status 14 (UNAVAILABLE)"));

  start_etcd();
  etcdctl({"put", kPrefix + "/7a", "10.0.0.7:9000"});
  EXPECT_EQ(eventually("10.0.0.7:9000"), "10.0.0.7:9000");
}

// Getters on many tasks while the leader changes see one whole address
// (run under ThreadSanitizer by scripts/tsan.sh).
TEST_F(LeaderEtcdTest, GettersSeeWholeAddressesDuringChanges) {
  start_etcd();
  std::set<std::string> written;
  for (int i = 0; i < 8; ++i) {
    std::string value(48, static_cast<char>('a' + i));
    written.insert(value);
    etcdctl({"put", fmt::format("{}/{:x}", kPrefix, i + 1), value});
  }
  make_term();
  ASSERT_TRUE(start().ok());

  std::atomic<bool> done{false};
  std::vector<std::future<std::vector<std::string>>> readers;
  for (int r = 0; r < 6; ++r) {
    readers.push_back(asio::co_spawn(
        runtime_.io(),
        [](LeaderTerm& t, std::atomic<bool>& done) -> asio::awaitable<std::vector<std::string>> {
          std::vector<std::string> seen;
          for (int i = 0; i < 100000 && !done.load(); ++i) {
            auto a = co_await t.get_leader_address();
            if (a.ok() && (seen.empty() || seen.back() != *a)) seen.push_back(*a);
          }
          co_return seen;
        }(*term_, done),
        asio::use_future));
  }
  for (int i = 0; i < 7; ++i) etcdctl({"del", fmt::format("{}/{:x}", kPrefix, i + 1)});
  EXPECT_EQ(eventually(std::string(48, 'h')), std::string(48, 'h'));
  done = true;
  for (auto& f : readers) {
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    for (const auto& a : f.get()) EXPECT_EQ(written.count(a), 1u) << "torn address " << a;
  }
}

}  // namespace
}  // namespace vorn::service_discovery::election
