#include "fulmex/src/indexer/index_writer/operation_channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <optional>
#include <thread>
#include <vector>

namespace fulmex::indexer::index_writer {
namespace {

OperationBatch batch_of(uint64_t opstamp) {
  OperationBatch b;
  b.push_back(AddOperation{opstamp, document::CompactDoc()});
  return b;
}

TEST(OperationChannel, DeliversInOrderAndDrainsAfterTheSenderIsGone) {
  auto [sender, receiver] = operation_channel(4);
  OperationReceiver second = receiver;
  EXPECT_FALSE(sender.send(batch_of(1)).has_value());
  EXPECT_FALSE(sender.send(OperationBatch{}).has_value());
  EXPECT_FALSE(sender.send(batch_of(2)).has_value());
  { OperationSender gone = std::move(sender); }
  auto first = second.recv();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->front().opstamp, 1u);
  auto empty = receiver.recv();  // an empty batch arrives as it was sent
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  auto next = receiver.recv();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->front().opstamp, 2u);
  EXPECT_FALSE(receiver.recv().has_value());
  EXPECT_FALSE(second.recv().has_value());
}

TEST(OperationChannel, SendFailsOnceNoReceiverIsLeft) {
  auto [sender, receiver] = operation_channel(1);
  EXPECT_FALSE(sender.send(batch_of(1)).has_value());
  // The channel is full: the send blocks until the last receiver goes.
  std::optional<OperationBatch> returned;
  std::thread blocked([&, &s = sender] { returned = s.send(batch_of(2)); });
  { OperationReceiver gone = std::move(receiver); }
  blocked.join();
  ASSERT_TRUE(returned.has_value());
  EXPECT_EQ(returned->front().opstamp, 2u);
  EXPECT_TRUE(sender.send(batch_of(3)).has_value());
}


TEST(OperationChannel, RecvManyTakesWhatIsQueuedInOrderUpToItsLimit) {
  auto [sender, receiver] = operation_channel(8);
  for (uint64_t i = 1; i <= 5; ++i) EXPECT_FALSE(sender.send(batch_of(i)).has_value());
  std::deque<OperationBatch> taken;
  ASSERT_TRUE(receiver.recv_many(taken, 3));
  ASSERT_EQ(taken.size(), 3u);
  ASSERT_TRUE(receiver.recv_many(taken, 0));  // a limit of 0 still takes one
  ASSERT_TRUE(receiver.recv_many(taken, 64));
  ASSERT_EQ(taken.size(), 5u);
  for (uint64_t i = 0; i < 5; ++i) EXPECT_EQ(taken[i].front().opstamp, i + 1);
  { OperationSender gone = std::move(sender); }
  EXPECT_FALSE(receiver.recv_many(taken, 64));
  EXPECT_EQ(taken.size(), 5u);
}

TEST(OperationChannel, RecvManyReleasesASenderBlockedOnAFullChannel) {
  auto [sender, receiver] = operation_channel(2);
  EXPECT_FALSE(sender.send(batch_of(1)).has_value());
  EXPECT_FALSE(sender.send(batch_of(2)).has_value());
  std::optional<OperationBatch> returned = batch_of(0);
  std::thread blocked([&, &s = sender] { returned = s.send(batch_of(3)); });
  std::deque<OperationBatch> taken;
  ASSERT_TRUE(receiver.recv_many(taken, 64));
  blocked.join();
  EXPECT_FALSE(returned.has_value());
  ASSERT_TRUE(receiver.recv_many(taken, 64));
  ASSERT_EQ(taken.size(), 3u);
  EXPECT_EQ(taken.back().front().opstamp, 3u);
}

OperationBatch run_of(uint64_t first, size_t n) {
  OperationBatch b;
  for (size_t i = 0; i < n; ++i) b.push_back(AddOperation{first + i, document::CompactDoc()});
  return b;
}

// The room bounds queued documents, however they are grouped: a run of
// three and a run of two do not fit in four, and a run larger than the
// whole room still goes into an empty channel (or it could never be sent).
TEST(OperationChannel, RoomCountsTheDocumentsOfABatch) {
  auto [sender, receiver] = operation_channel(4);
  EXPECT_FALSE(sender.send(run_of(1, 3)).has_value());
  std::atomic<bool> sent{false};
  std::thread blocked([&, &s = sender] {
    EXPECT_FALSE(s.send(run_of(4, 2)).has_value());
    sent = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(sent.load()) << "a run was queued beyond the room";
  std::optional<OperationBatch> first = receiver.recv();
  blocked.join();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->size(), 3u);
  std::optional<OperationBatch> second = receiver.recv();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->front().opstamp, 4u);
  EXPECT_FALSE(sender.send(run_of(6, 10)).has_value());  // empty channel: fits though larger
  std::optional<OperationBatch> big = receiver.recv();
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->size(), 10u);
  // Singles and empty batches each take one place, as before.
  for (uint64_t i = 0; i < 4; ++i) EXPECT_FALSE(sender.send(i % 2 == 0 ? batch_of(i) : OperationBatch{}).has_value());
  std::deque<OperationBatch> taken;
  ASSERT_TRUE(receiver.recv_many(taken, 64));
  EXPECT_EQ(taken.size(), 4u);
}

// Wakes are only sent to sleeping threads: with a tiny capacity both sides
// sleep all the time, and a lost wake would hang this test. Every batch
// arrives exactly once, and each receiver sees its batches in send order.
TEST(OperationChannel, EveryBatchArrivesOnceWithSleepingSendersAndReceivers) {
  constexpr uint64_t kBatches = 4000;
  auto [sender, receiver] = operation_channel(2);
  std::vector<std::vector<uint64_t>> seen(3);
  std::vector<std::thread> receivers;
  for (size_t r = 0; r < seen.size(); ++r) {
    receivers.emplace_back([r, &seen, rx = receiver] {
      std::deque<OperationBatch> taken;
      while (true) {
        if (r == 0) {
          std::optional<OperationBatch> one = rx.recv();
          if (!one) return;
          taken.push_back(std::move(*one));
        } else if (!rx.recv_many(taken, r == 1 ? 1 : 64)) {
          return;
        }
        for (OperationBatch& b : taken) seen[r].push_back(b.front().opstamp);
        taken.clear();
      }
    });
  }
  { OperationReceiver mine = std::move(receiver); }
  for (uint64_t i = 0; i < kBatches; ++i) ASSERT_FALSE(sender.send(batch_of(i)).has_value());
  { OperationSender gone = std::move(sender); }
  for (std::thread& t : receivers) t.join();
  std::vector<uint64_t> all;
  for (const auto& s : seen) {
    EXPECT_TRUE(std::is_sorted(s.begin(), s.end()));
    all.insert(all.end(), s.begin(), s.end());
  }
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), kBatches);
  for (uint64_t i = 0; i < kBatches; ++i) ASSERT_EQ(all[i], i);
}


// A receiver that finds the channel empty naps, then sleeps; senders wake a
// napping one only once several documents are queued. A lone batch must
// still reach it without another send and without the channel closing,
// whether it comes during the nap, at its end or after it.
TEST(OperationChannel, ALoneBatchReachesAReceiverThatNapsOrSleeps) {
  for (const auto delay : {std::chrono::microseconds(0), detail::kReceiverNap / 2, detail::kReceiverNap,
                           std::chrono::microseconds(20'000)}) {
    auto [sender, receiver] = operation_channel(100);
    std::atomic<bool> got{false};
    std::thread rx([&got, r = std::move(receiver)] {
      std::deque<OperationBatch> taken;
      if (r.recv_many(taken, 64) && taken.size() == 1) got = true;
    });
    std::this_thread::sleep_for(delay);
    ASSERT_FALSE(sender.send(batch_of(7)).has_value());
    for (int i = 0; i < 5000 && !got; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(got) << "delay " << delay.count() << " us";
    { OperationSender gone = std::move(sender); }  // ends the receiver if the batch never came
    rx.join();
  }
}

}  // namespace
}  // namespace fulmex::indexer::index_writer
