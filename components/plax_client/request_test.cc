// The retry schedule of util::Request on a scripted client state: which
// attempts are made, where reconnections are forced, the pauses after failed
// ones, and the records written on the way.
#include "plax_client/request.h"

#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dwirl/future/block_on.h"
#include "plax_client/test_util.h"
#include "quaro_util/timer/global_timer.h"

namespace plax_client::util {
namespace {

using namespace std::chrono_literals;
namespace df = dwirl::future;
using Out = vorn::base::Result<int, Error>;

// Records attempts ("a1", "a2", ...) and forced reconnections ("r") in order;
// each reconnection succeeds or fails as scripted (default: succeeds).
struct ScriptedClient {
  std::vector<std::string> events;
  std::deque<bool> reconnect_outcomes;
  bool default_outcome = true;
  std::vector<bool> forces;

  // Request looks only at whether this result is ok: success resets its per-connection attempt
  // count, failure leads to the pause.
  df::Task<vorn::base::Result<void, Error>> reconnect(bool force) {
    events.push_back("r");
    forces.push_back(force);
    bool ok = default_outcome;
    if (!reconnect_outcomes.empty()) {
      ok = reconnect_outcomes.front();
      reconnect_outcomes.pop_front();
    }
    if (ok) co_return vorn::base::Result<void, Error>();
    co_return PLAX_OTHER_ERROR("cancel reconnection due to too small interval");
  }
  const quaro_util::timer::TimerHandle& timer() const { return quaro_util::timer::global_timer_handle(); }
};

Error grpc_unavailable() { return Error(plax_proto::grpc::GrpcError::rpc_failure(14, "down")); }
Error stream_gone() { return Error(SendError{SendErrorKind::kDisconnected}); }

// Attempt i (1-based) answers `script[i-1]`; past the script it succeeds with i.
struct Script {
  // An empty entry counts as success too, so a script can place a good answer between errors.
  std::vector<std::optional<Error>> answers;
};

Out run(const std::shared_ptr<ScriptedClient>& client, Script script, uint64_t retry,
        std::chrono::milliseconds pause = 1ms) {
  // The counter and the answers live on the heap because `func` is copied and moved into the
  // Request; every copy must go on counting the same attempts.
  auto n = std::make_shared<int>(0);
  auto answers = std::make_shared<std::vector<std::optional<Error>>>(std::move(script.answers));
  auto func = [n, answers](const std::shared_ptr<ScriptedClient>& c, std::string req) -> df::Task<Out> {
    // The inner lambda captures nothing and takes all it needs as parameters, which are kept in
    // the coroutine frame. Captures would live in the closure, a temporary that is gone before the
    // awaited task has finished.
    return [](std::shared_ptr<ScriptedClient> c, std::string req, int i,
              std::shared_ptr<std::vector<std::optional<Error>>> answers) -> df::Task<Out> {
      c->events.push_back("a" + std::to_string(i));
      EXPECT_EQ(req, "message");  // every attempt gets the whole message
      if (static_cast<size_t>(i - 1) < answers->size() && (*answers)[i - 1]) co_return *(*answers)[i - 1];
      // The value is the attempt's own number, so a result of 2 shows that the second attempt
      // succeeded.
      co_return i;
    }(c, std::move(req), ++*n, answers);
  };
  return df::block_on(make_request(std::string("message"), func, client, retry, pause).execute());
}

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : " ") + s;
  return out;
}

TEST(Request, RetrySchedules) {
  struct Case {
    std::string name;
    // The budget includes the first attempt: 1 means a single attempt and no retry.
    uint64_t retry;
    std::vector<std::optional<Error>> answers;
    bool reconnects_succeed;
    std::string events;
    // The record is written only when another attempt will follow, so ten failures under a budget
    // of 10 leave 9.
    size_t retry_lines;
    std::string result;  // "ok <n>" or the error's debug form prefix
  };
  std::vector<std::optional<Error>> ten_gone(10, stream_gone());
  // With 10 attempts and working reconnections, a3 and a6 reach the limit of three. After that the
  // remaining budget decides: a8 is the second attempt on its connection with 2 left, and 2 < 2
  // fails, so a reconnection is forced early; a9 does the same with 1 against 1. When
  // reconnections fail the count is never reset, so each failure from a3 to a9 forces one.
  const Case cases[] = {
      {"one attempt, Grpc error", 1, {grpc_unavailable()}, true, "a1", 0, "Grpc("},
      {"ten StreamDisconnect, reconnections succeed", 10, ten_gone, true,
       "a1 a2 a3 r a4 a5 a6 r a7 a8 r a9 r a10", 9, "StreamDisconnect("},
      {"ten StreamDisconnect, reconnections fail", 10, ten_gone, false,
       "a1 a2 a3 r a4 r a5 r a6 r a7 r a8 r a9 r a10", 9, "StreamDisconnect("},
      {"not bootstrapped, then success", 10, {Error(Error::ClusterNotBootstrapped{7})}, true, "a1 a2", 1, "ok 2"},
      {"Other ends at once", 10, {PLAX_OTHER_ERROR("get timestamp timeout")}, true, "a1", 0, "Other("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop so that each case counts only its own records.
    testing::CaptureScope logs;
    auto client = std::make_shared<ScriptedClient>();
    client->default_outcome = c.reconnects_succeed;
    Out got = run(client, Script{c.answers}, c.retry);
    EXPECT_EQ(joined(client->events), c.events);
    EXPECT_EQ(logs.capture->count("request failed, retry"), c.retry_lines);
    for (bool f : client->forces) EXPECT_TRUE(f);
    if (c.result.starts_with("ok")) {
      ASSERT_TRUE(got.ok());
      EXPECT_EQ("ok " + std::to_string(got.value()), c.result);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(got.error().debug().starts_with(c.result)) << got.error().debug();
    }
  }
}

TEST(Request, ABudgetOfZeroFailsWithoutAnAttempt) {
  auto client = std::make_shared<ScriptedClient>();
  Out got = run(client, Script{}, 0);
  ASSERT_FALSE(got.ok());
  ASSERT_TRUE(got.error().is<Error::Other>());
  EXPECT_TRUE(got.error().get_if<Error::Other>()->message.ends_with("]: request retry exceeds limit"));
  // The budget is checked before the attempt function or the client is touched.
  EXPECT_TRUE(client->events.empty());
}

TEST(Request, EveryFailedReconnectionCostsOnePause) {
  auto client = std::make_shared<ScriptedClient>();
  client->default_outcome = false;
  const auto start = std::chrono::steady_clock::now();
  Out got = run(client, Script{std::vector<std::optional<Error>>(10, stream_gone())}, 10, 30ms);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(got.ok());
  // Seven failed reconnections (after attempts 3 to 9), 30 ms each.
  EXPECT_GE(took, 7 * 30ms);
  // The upper bound also shows that the given pause is used: seven of Request's default one-second
  // pauses would take 7 s.
  EXPECT_LT(took, 5s);
}

TEST(Request, TheRecordsOfAFailedAttemptCarryItsCode) {
  testing::CaptureScope logs;
  auto client = std::make_shared<ScriptedClient>();
  // One failure leaves 1 attempt sent and 2 remaining; 1 < 2, so the second attempt goes out on
  // the same connection and, being past the script, succeeds.
  Out got = run(client, Script{{grpc_unavailable()}}, 3);
  ASSERT_TRUE(got.ok());
  auto lines = logs.capture->with_message("request failed, retry");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(testing::field(lines[0], "err_code"), "Mox:Plax:Grpc");
  EXPECT_TRUE(testing::field(lines[0], "err").starts_with("Grpc(")) << testing::field(lines[0], "err");
  // This record precedes the decision whether to reconnect, so it appears here although no
  // reconnection takes place.
  auto remain = logs.capture->with_message("reconnecting ...");
  ASSERT_EQ(remain.size(), 1u);
  EXPECT_EQ(testing::field(remain[0], "remain"), "2");
  EXPECT_EQ(logs.capture->count("request sent: 1"), 1u);
  EXPECT_EQ(logs.capture->count("request sent: 2"), 1u);
}

}  // namespace
}  // namespace plax_client::util
