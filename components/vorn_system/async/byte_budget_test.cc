#include "vorn_system/async/byte_budget.h"

#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "vorn_system/async/channel.h"
#include "vorn_system/async/task.h"

namespace vorn::system::async {
namespace {

namespace asio = boost::asio;

// One io_context driven from the test thread: once poll() has run what is
// ready, a request that still waits is parked for sure.
class ByteBudgetTest : public ::testing::Test {
 protected:
  void settle() {
    io_.restart();
    io_.poll();
  }
  JoinHandle<ByteCredit> request(const std::shared_ptr<ByteBudget>& budget, std::size_t bytes) {
    return spawn(io_.get_executor(), [](std::shared_ptr<ByteBudget> b, std::size_t n) -> asio::awaitable<ByteCredit> {
      co_return co_await b->acquire(n);
    }(budget, bytes));
  }
  JoinResult<ByteCredit> result(JoinHandle<ByteCredit>& h) {
    settle();
    EXPECT_TRUE(h.is_finished());
    std::optional<JoinResult<ByteCredit>> out;
    spawn(io_.get_executor(), [](JoinHandle<ByteCredit>& h, std::optional<JoinResult<ByteCredit>>& out)
                                  -> asio::awaitable<void> { out.emplace(co_await h.join()); }(h, out));
    settle();
    return std::move(*out);
  }
  ByteCredit granted(JoinHandle<ByteCredit>& h) {
    JoinResult<ByteCredit> r = result(h);
    EXPECT_TRUE(r.ok());
    return r.ok() ? std::move(r).value() : ByteCredit();
  }

  asio::io_context io_;
};

TEST_F(ByteBudgetTest, RequestsWaitForRoomAndAreServedInArrivalOrder) {
  auto budget = ByteBudget::create(100);
  std::optional<ByteCredit> first = budget->try_acquire(60);
  ASSERT_TRUE(first);
  EXPECT_FALSE(budget->try_acquire(50));

  auto big = request(budget, 50);
  settle();
  EXPECT_FALSE(big.is_finished());
  // 30 would fit beside the 60 held, but the 50 came first: no overtaking,
  // neither by a waiting request nor by a try.
  auto small = request(budget, 30);
  settle();
  EXPECT_FALSE(small.is_finished());
  EXPECT_FALSE(budget->try_acquire(1));
  // Both requests waited; the failed tries did not.
  EXPECT_EQ(budget->parked_total(), 2u);

  first->release();
  first->release();  // once given back, a credit holds nothing
  EXPECT_EQ(first->bytes(), 0u);
  ByteCredit b = granted(big);
  ByteCredit s = granted(small);
  EXPECT_EQ(b.bytes() + s.bytes(), 80u);
  EXPECT_EQ(budget->held(), 80u);

  // A moved credit gives its bytes back once, from where it ended up.
  ByteCredit moved = std::move(b);
  b = ByteCredit();
  EXPECT_EQ(budget->held(), 80u);
  { ByteCredit gone = std::move(moved); }
  EXPECT_EQ(budget->held(), 30u);
  s = ByteCredit();
  EXPECT_EQ(budget->held(), 0u);
  EXPECT_EQ(budget->peak_held(), 80u);
  // A request that fits at once never parks.
  auto fits = request(budget, 100);
  EXPECT_EQ(granted(fits).bytes(), 100u);
  EXPECT_EQ(budget->parked_total(), 2u);
  // At most three asked at once, one holding and two waiting: grants move
  // a request from waiting to holding, and given-back credits count no
  // more.
  EXPECT_EQ(budget->peak_requests(), 3u);
}

TEST_F(ByteBudgetTest, ARequestLargerThanTheBudgetPassesAloneOnceNothingIsHeld) {
  auto budget = ByteBudget::create(100);
  std::optional<ByteCredit> small = budget->try_acquire(10);
  ASSERT_TRUE(small);
  auto huge = request(budget, 250);
  auto behind = request(budget, 10);
  settle();
  EXPECT_FALSE(huge.is_finished());
  EXPECT_FALSE(behind.is_finished());

  small.reset();
  ByteCredit h = granted(huge);
  EXPECT_EQ(budget->held(), 250u);
  // Nothing passes beside it, however small.
  settle();
  EXPECT_FALSE(behind.is_finished());
  h.release();
  EXPECT_EQ(granted(behind).bytes(), 10u);

  // With nothing held it passes at once, also without waiting.
  std::optional<ByteCredit> alone = budget->try_acquire(1000);
  ASSERT_TRUE(alone);
  EXPECT_EQ(budget->peak_held(), 1000u);
}

// Bytes that arrived before their size was known count at once, past the
// budget if need be; requests wait until they are given back.
TEST_F(ByteBudgetTest, TakenBytesCountAtOnceEvenPastTheBudget) {
  auto budget = ByteBudget::create(100);
  std::optional<ByteCredit> slot = budget->try_acquire(1);
  ASSERT_TRUE(slot);
  ByteCredit arrived = budget->take(180);
  slot.reset();
  EXPECT_EQ(budget->held(), 180u);
  EXPECT_EQ(budget->peak_held(), 181u);
  EXPECT_FALSE(budget->try_acquire(1));
  auto next = request(budget, 1);
  settle();
  EXPECT_FALSE(next.is_finished());
  arrived.release();
  ByteCredit after = granted(next);
  EXPECT_EQ(after.bytes(), 1u);
  EXPECT_EQ(budget->held(), 1u);
}

TEST_F(ByteBudgetTest, AnAbortedRequestTakesNothingAndLetsTheOnesBehindItPass) {
  auto budget = ByteBudget::create(100);
  std::optional<ByteCredit> held = budget->try_acquire(70);
  ASSERT_TRUE(held);
  auto front = request(budget, 80);
  auto behind = request(budget, 20);
  settle();
  ASSERT_FALSE(front.is_finished());
  ASSERT_FALSE(behind.is_finished());

  front.abort();
  JoinResult<ByteCredit> aborted = result(front);
  ASSERT_FALSE(aborted.ok());
  EXPECT_TRUE(aborted.error().is_cancelled());
  // The 20 held back by the front request fits beside the 70.
  EXPECT_EQ(granted(behind).bytes(), 20u);
  EXPECT_EQ(budget->held(), 70u);
}

// Tasks of two runtimes share one budget (as the node's uploads and a
// test's or bench's second runtime do). A request parked when its runtime
// ends is dropped with it: no later grant goes to it (it would post into a
// runtime that is gone) and it no longer holds back the ones behind it.
TEST_F(ByteBudgetTest, ARequestParkedWhenItsRuntimeEndsTakesNothingAndBlocksNoOne) {
  auto budget = ByteBudget::create(100);
  std::optional<ByteCredit> held = budget->try_acquire(70);
  ASSERT_TRUE(held);
  auto other = std::make_unique<asio::io_context>();
  JoinHandle<ByteCredit> gone = spawn(other->get_executor(), [](std::shared_ptr<ByteBudget> b) -> asio::awaitable<ByteCredit> {
    co_return co_await b->acquire(80);
  }(budget));
  other->poll();
  auto behind = request(budget, 20);
  settle();
  ASSERT_EQ(budget->waiting(), 2u);
  ASSERT_FALSE(behind.is_finished());

  other.reset();
  EXPECT_EQ(budget->waiting(), 0u);
  // The 20 held back by the request that is gone fits beside the 70.
  EXPECT_EQ(granted(behind).bytes(), 20u);
  EXPECT_TRUE(gone.is_finished());
  held.reset();
  EXPECT_EQ(budget->held(), 0u);
  EXPECT_TRUE(budget->try_acquire(100));
}

// What a pipeline relies on: credits ride in the values of a channel, so a
// receiver that is gone gives back what its queue held, and a sender
// waiting for room is not left waiting for ever.
TEST_F(ByteBudgetTest, CreditsInAChannelComeBackWhenTheReceiverIsGone) {
  struct Entry {
    ByteCredit credit;
  };
  auto budget = ByteBudget::create(100);
  auto [tx, rx] = channel<Entry>(10);
  for (int i = 0; i < 2; ++i) {
    std::optional<ByteCredit> c = budget->try_acquire(50);
    ASSERT_TRUE(c);
    ASSERT_TRUE(tx.try_send(Entry{std::move(*c)}).ok());
  }
  auto waiting = request(budget, 50);
  settle();
  ASSERT_FALSE(waiting.is_finished());

  // Taken out and done with: its bytes come back.
  { auto first = rx.try_recv(); ASSERT_TRUE(first.ok()); }
  ByteCredit third = granted(waiting);
  auto more = request(budget, 50);
  settle();
  ASSERT_FALSE(more.is_finished());

  { auto gone = std::move(rx); }
  ByteCredit fourth = granted(more);
  EXPECT_EQ(fourth.bytes(), 50u);
  // A send that fails hands its value, and so its credit, back.
  auto refused = tx.try_send(Entry{std::move(third)});
  ASSERT_FALSE(refused.ok());
  { auto dropped = std::move(refused); }
  EXPECT_EQ(budget->held(), 50u);
}

}  // namespace
}  // namespace vorn::system::async
