#include "fulmex/src/indexer/index_writer/operation_channel.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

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
  auto first = second.recv_non_empty();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->front().opstamp, 1u);
  auto next = receiver.recv_non_empty();  // the empty batch is skipped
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

}  // namespace
}  // namespace fulmex::indexer::index_writer
