#include "worker/task_turns.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "testing/runtime/eventually.h"
#include "testing/runtime/test_runtime.h"
#include "vorn_system/async/channel.h"

namespace vorn::worker {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using vorn::testing::eventually;

// What one holder saw: 't' a turn, 'n' nothing (closed), 'a' an aborted wait.
// The holder keeps its turn until `release` gets a value or its sender goes.
asio::awaitable<char> hold(std::shared_ptr<TaskTurns> turns, system::async::Receiver<bool> release,
                           std::shared_ptr<std::atomic<int>> order, std::shared_ptr<std::vector<int>> log, int id) {
  std::optional<TaskTurns::Turn> turn;
  try {
    turn = co_await turns->take();
  } catch (const boost::system::system_error&) {
    co_return 'a';
  }
  if (!turn) co_return 'n';
  (*log)[static_cast<size_t>(order->fetch_add(1))] = id;
  (void)co_await release.recv();
  co_return 't';
}

struct Holder {
  std::optional<system::async::Sender<bool>> release;
  asio::cancellation_signal signal;
  std::future<char> outcome;
};

class TaskTurnsTest : public ::testing::Test {
 protected:
  // Starts holder `id`, waiting until it holds or waits (unless `counted`
  // is false: a take after the close ends at once).
  void start(int id, bool counted = true) {
    auto& h = holders_[static_cast<size_t>(id)];
    auto [tx, rx] = system::async::channel<bool>(1);
    h.release.emplace(std::move(tx));
    const size_t before = turns_->held() + turns_->waiting();
    h.outcome = rt_.spawn(hold(turns_, std::move(rx), order_, log_, id), h.signal);
    if (!counted) return;
    ASSERT_TRUE(eventually([&] { return turns_->held() + turns_->waiting() == before + 1; })) << id;
  }
  char outcome(int id) {
    auto r = vorn::testing::TestRuntime::wait(std::move(holders_[static_cast<size_t>(id)].outcome), 60s);
    return r ? *r : '?';
  }

  vorn::testing::TestRuntime rt_{3};
  std::shared_ptr<TaskTurns> turns_ = TaskTurns::create(2);
  std::vector<Holder> holders_ = std::vector<Holder>(6);
  std::shared_ptr<std::atomic<int>> order_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::vector<int>> log_ = std::make_shared<std::vector<int>>(6, -1);
};

// Two turns, five takers: two hold, the rest wait in arrival order; an
// aborted waiter leaves the queue without a turn and without taking one from
// the others; each given-back turn goes to the longest waiter; close wakes
// the last waiter with nothing and refuses later takes.
TEST_F(TaskTurnsTest, TurnsGoInArrivalOrderAbortsTakeNoneAndCloseEndsTheWait) {
  for (int id = 0; id < 5; ++id) start(id);
  EXPECT_EQ(turns_->held(), 2u);
  EXPECT_EQ(turns_->waiting(), 3u);

  rt_.cancel(holders_[2].signal);  // the first waiter gives up
  EXPECT_EQ(outcome(2), 'a');
  EXPECT_EQ(turns_->waiting(), 2u);
  EXPECT_EQ(turns_->held(), 2u);

  holders_[0].release.reset();  // its turn passes to 3, not to the aborted 2
  EXPECT_EQ(outcome(0), 't');
  ASSERT_TRUE(eventually([&] { return order_->load() == 3; }));
  EXPECT_EQ(turns_->held(), 2u);
  EXPECT_EQ(turns_->waiting(), 1u);

  turns_->close();
  EXPECT_EQ(outcome(4), 'n');
  start(5, false);
  EXPECT_EQ(outcome(5), 'n');
  EXPECT_EQ(turns_->waiting(), 0u);

  // Turns held at the close stay valid and are given back as usual.
  holders_[1].release.reset();
  holders_[3].release.reset();
  EXPECT_EQ(outcome(1), 't');
  EXPECT_EQ(outcome(3), 't');
  EXPECT_EQ(turns_->held(), 0u);
  EXPECT_EQ((*log_)[0] + (*log_)[1], 1);  // 0 and 1 first, in either order
  EXPECT_EQ((*log_)[2], 3);
}

// A turn taken without waiting counts like any other: none is had while
// every turn is held, its return passes to the longest waiter, and none is
// had once closed.
TEST_F(TaskTurnsTest, TryTakeTakesOnlyAFreeTurn) {
  std::optional<TaskTurns::Turn> first = turns_->try_take();
  ASSERT_TRUE(first.has_value());
  start(0);
  EXPECT_EQ(turns_->held(), 2u);
  EXPECT_FALSE(turns_->try_take().has_value());
  start(1);
  EXPECT_EQ(turns_->waiting(), 1u);

  first.reset();
  ASSERT_TRUE(eventually([&] { return order_->load() == 2; }));
  EXPECT_EQ(turns_->held(), 2u);
  EXPECT_EQ(turns_->waiting(), 0u);
  EXPECT_FALSE(turns_->try_take().has_value());

  holders_[0].release.reset();
  EXPECT_EQ(outcome(0), 't');
  EXPECT_EQ(turns_->held(), 1u);
  turns_->close();
  EXPECT_FALSE(turns_->try_take().has_value());
  holders_[1].release.reset();
  EXPECT_EQ(outcome(1), 't');
  EXPECT_EQ(turns_->held(), 0u);
}

// A gauge given to the turns follows what they hold, whether a turn is
// taken at once, after a wait or passed on, and an aborted waiter counts
// nothing; turns of another TaskTurns add to the same gauge.
TEST_F(TaskTurnsTest, AHeldGaugeCountsEveryTurnHeld) {
  auto gauge = std::make_shared<system::prometheus::IntGauge>();
  turns_ = TaskTurns::create(2, gauge);
  std::shared_ptr<TaskTurns> others = TaskTurns::create(1, gauge);
  std::optional<TaskTurns::Turn> first = turns_->try_take();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(gauge->get(), 1);
  start(0);
  start(1);
  start(2);
  EXPECT_EQ(gauge->get(), 2);
  rt_.cancel(holders_[2].signal);
  EXPECT_EQ(outcome(2), 'a');
  EXPECT_EQ(gauge->get(), 2);

  first.reset();  // passes to holder 1
  ASSERT_TRUE(eventually([&] { return order_->load() == 2; }));
  EXPECT_EQ(gauge->get(), 2);
  std::optional<TaskTurns::Turn> other = others->try_take();
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(gauge->get(), 3);
  other.reset();
  holders_[0].release.reset();
  EXPECT_EQ(outcome(0), 't');
  EXPECT_EQ(gauge->get(), 1);
  turns_->close();
  holders_[1].release.reset();
  EXPECT_EQ(outcome(1), 't');
  EXPECT_EQ(gauge->get(), 0);
  EXPECT_EQ(turns_->held(), 0u);
}

}  // namespace
}  // namespace vorn::worker
