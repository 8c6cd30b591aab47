/*
 * Checks the pieces that turn etcd data into election decisions, then one asynchronous path
 * against a socket that stays silent. The table tests feed literal keys, values and watch
 * responses to pure functions and compare the results or the exact error text. The last test opens
 * a real gRPC watch, aborts it while it waits, and uses the process-wide count of open watch calls
 * together with the shared client lock to see that the abort released both.
 */
#include "vorn_service_discovery/election/leader.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/runtime/eventually.h"
#include "testing/runtime/test_runtime.h"
#include "vorn_system/async/task.h"

namespace vorn::service_discovery::election {
namespace {

// Has no trailing slash, so each key built from it must supply the separator byte itself.
const std::string kPrefix = "/vorn/metaservice/election";

// One byte after the prefix is skipped whatever it is, and the rest must be a signed hexadecimal
// 64-bit number: "/7a" gives 7 * 16 + 10 = 122. In "-7a" the minus is the skipped byte, so the
// result stays positive, while "/-7a" gives -122.
TEST(ParseKvTest, LeaseIdsAndErrors) {
  struct Case {
    std::string tail;                  // the key after the prefix
    std::optional<int64_t> lease;      // nullopt: fails
    std::string error = {};            // expected text when it fails ("" = any)
  } cases[] = {
      {"/7a", 122},
      {"/7A", 122},
      {"/+7a", 122},
      {"/-7a", -122},
      {"-7a", 122},                           // any separator byte
      {"x7a", 122},
      {std::string(1, '\0') + "7a", 122},
      {"/0000007a", 122},                     // leading zeros
      {"/7fffffffffffffff", INT64_MAX},
      {"/-8000000000000000", INT64_MIN},
      {"/8000000000000000", std::nullopt,
       "invalid lease id \"8000000000000000\": number too large to fit in i64"},
      {"/-8000000000000001", std::nullopt,
       "invalid lease id \"-8000000000000001\": number too small to fit in i64"},
      {"/10000000000000000", std::nullopt,
       "invalid lease id \"10000000000000000\": number too large to fit in i64"},
      {"/", std::nullopt, "invalid lease id \"\": no digits"},
      {"/+", std::nullopt, "invalid lease id \"+\": no digits"},
      {"/+-7a", std::nullopt, "invalid lease id \"+-7a\": invalid digit"},
      {"/7g", std::nullopt, "invalid lease id \"7g\": invalid digit"},
      {"/0x7a", std::nullopt, "invalid lease id \"0x7a\": invalid digit"},
      {"/ 7a", std::nullopt, "invalid lease id \" 7a\": invalid digit"},
      {"/7a\n", std::nullopt, "invalid lease id \"7a\\n\": invalid digit"},
      {"-meta/7a", std::nullopt, "invalid lease id \"meta/7a\": invalid digit"},
      // A two-byte character after the prefix: only its first byte is skipped.
      {"\xc3\xa9" "7a", std::nullopt, "the lease id is not valid UTF-8: [169, 55, 97]"},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tail);
    auto r = parse_kv(kPrefix + c.tail, "10.0.0.1:9000", kPrefix);
    if (c.lease) {
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      EXPECT_EQ(*r, (LeaseAndAddress{*c.lease, "10.0.0.1:9000"}));
    } else {
      ASSERT_FALSE(r.ok());
      if (!c.error.empty()) {
        EXPECT_EQ(r.error().to_string(), c.error);
      }
    }
  }
}

// Errors print raw bytes in decimal, so "/x" appears as [47, 120]; this keeps keys and values that
// are not text readable.
TEST(ParseKvTest, KeyOutsideThePrefixAndBadValues) {
  auto outside = parse_kv("/x", "ab", kPrefix);
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error().to_string(), "Invalid KV: [47, 120] -> [97, 98]");
  // The prefix without its last byte: a key that is merely a beginning of the prefix must be
  // refused too.
  auto shorter = parse_kv("/vorn/metaservice/electio", "", kPrefix);
  ASSERT_FALSE(shorter.ok());
  EXPECT_THAT(shorter.error().to_string(), ::testing::StartsWith("Invalid KV: [47, 118,"));
  EXPECT_THAT(shorter.error().to_string(), ::testing::EndsWith(", 111] -> []"));

  // The key is valid here, so only the value can cause the failure; byte 0xff never occurs in
  // UTF-8.
  auto bad_value = parse_kv(kPrefix + "/7a", "\xff", kPrefix);
  ASSERT_FALSE(bad_value.ok());
  EXPECT_EQ(bad_value.error().to_string(), "the leader address is not valid UTF-8: [255]");
  // The value is taken unchanged: no trimming, no scheme, empty allowed.
  for (std::string v : {"", " h:1 ", "http://h:1"}) {
    auto r = parse_kv(kPrefix + "/1", v, kPrefix);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->address, v);
  }
}

// The end of a prefix range is the prefix with trailing 0xff bytes dropped and the last remaining
// byte raised by one: "a\xff\xff" becomes "b". When no byte can be raised, the result is a single
// zero byte, which etcd reads as "every key from the start key on".
TEST(PrefixRangeEndTest, Table) {
  EXPECT_EQ(prefix_range_end(kPrefix), "/vorn/metaservice/electioo");
  EXPECT_EQ(prefix_range_end("a\xff\xff"), "b");
  EXPECT_EQ(prefix_range_end("a\xfe"), "a\xff");
  EXPECT_EQ(prefix_range_end(""), std::string(1, '\0'));
  EXPECT_EQ(prefix_range_end("\xff\xff"), std::string(1, '\0'));
}

// Each pair in `events` is an event type number and whether the event carries a key-value pair.
// The type is a plain int so that a case can pass 2, which is neither put (0) nor delete (1).
etcdserverpb::WatchResponse response(int64_t id, std::vector<std::pair<int, bool>> events,
                                     bool canceled = false) {
  etcdserverpb::WatchResponse r;
  r.set_watch_id(id);
  r.set_canceled(canceled);
  for (auto [type, with_kv] : events) {
    auto* e = r.add_events();
    e->set_type(static_cast<mvccpb::Event::EventType>(type));
    if (with_kv) e->mutable_kv()->set_key(kPrefix + "/1");
  }
  return r;
}

// The cases fix the order of judgement: a cancel of our own watch ends it even if an event has an
// unknown type. Otherwise an unknown type is an error only when its event carries a pair, and a
// valid put before it does not hide that error.
TEST(JudgeWatchResponseTest, Table) {
  struct Case {
    std::string name;
    etcdserverpb::WatchResponse response;
    std::optional<WatchStep> step;  // nullopt: an error
    std::string error = {};
  } cases[] = {
      {"progress answer", response(5, {}), WatchStep::kNothing},
      {"put", response(5, {{0, true}}), WatchStep::kReread},
      {"delete", response(5, {{1, true}}), WatchStep::kReread},
      {"events without a pair", response(5, {{0, false}, {1, false}, {2, false}}),
       WatchStep::kNothing},
      {"unknown type with a pair", response(5, {{0, true}, {2, true}}), std::nullopt,
       "unknown event 2"},
      {"our watch cancelled", response(5, {{2, true}}, true), WatchStep::kEnd},
      {"another watch cancelled", response(6, {}, true), WatchStep::kNothing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = judge_watch_response(c.response, 5);
    if (c.step) {
      ASSERT_TRUE(got.ok()) << got.error().to_string();
      EXPECT_EQ(*got, *c.step);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().to_string(), c.error);
    }
  }
}

// A listener that takes connections and never speaks, so a watch stays
// waiting for its first response.
class SilentListener {
 public:
  // The port is left at zero, so the kernel picks a free one and getsockname reads it back.
  // Connections complete in the listen backlog without an accept.
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "no listener";
      return;
    }
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A watch opened by an abandoned start_watch (stopped while it waits for the
// create answer) is cancelled, and the client lock is free again.
TEST(LeaderTermTest, AbandonedWatchOpenIsClosed) {
  using namespace std::chrono_literals;
  namespace asio = boost::asio;
  SilentListener silent;
  // Declared before the client and the term so that it is destroyed after them: an ended watch
  // call is let go on this executor.
  vorn::testing::TestRuntime runtime;
  // `open` does not wait for the connection; `connect` would time out on this listener.
  auto client = etcd::EtcdClient::open(fmt::format("127.0.0.1:{}", silent.port()));
  ASSERT_TRUE(client.ok());
  auto shared = std::make_shared<system::async::RwLock<std::shared_ptr<etcd::EtcdClient>>>(*client);
  {
    LeaderTerm term(kPrefix, shared);
    // The term is passed as a parameter because a capture would live in the temporary lambda,
    // which is gone before the coroutine finishes.
    auto opening = system::async::spawn(
        runtime.executor(), [](LeaderTerm& t) -> asio::awaitable<bool> {
          co_return (co_await t.start_watch()).ok();
        }(term));
    // The count rises when the watch call is created, so aborting earlier could stop the task
    // before there was anything to cancel.
    ASSERT_TRUE(vorn::testing::eventually([] { return etcd::EtcdClient::open_watch_calls() > 0; }));
    ASSERT_EQ(etcd::EtcdClient::open_watch_calls(), 1u);
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(opening.is_finished()) << "the create answer cannot have come";
    opening.abort();
    auto joined = runtime.run(
        [](system::async::JoinHandle<bool>& h) -> asio::awaitable<bool> {
          co_return (co_await h.join()).ok();
        }(opening),
        5s);
    EXPECT_EQ(joined, false) << "the abandoned open ended as cancelled";
    // The count falls in OnDone, on gRPC's side and independently of the join, so it has to be
    // polled.
    EXPECT_TRUE(vorn::testing::eventually([] { return etcd::EtcdClient::open_watch_calls() == 0; }))
        << etcd::EtcdClient::open_watch_calls() << " watch calls still open";
    // A write lock needs exclusive access, so a guard left behind by the aborted task would keep
    // this waiting until the time limit.
    auto locked = runtime.run(
        [](system::async::RwLock<std::shared_ptr<etcd::EtcdClient>>& l) -> asio::awaitable<bool> {
          auto guard = co_await l.write();
          co_return true;
        }(*shared),
        5s);
    EXPECT_EQ(locked, true);
  }
}

}  // namespace
}  // namespace vorn::service_discovery::election
