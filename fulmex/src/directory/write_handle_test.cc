/*
 * Checks when bytes leave the handle's buffer, in what order, and what happens to the writer below
 * at termination, destruction or failure. Most tests build a Chain, write through its handle and
 * then read the shared record, which outlives the sink. The last one puts a FooterProxy between
 * handle and sink and compares the output with that of an unbuffered proxy.
 */
#include "fulmex/src/directory/write_handle.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fulmex/src/directory/footer_proxy.h"
#include "fulmex/src/directory/test_sink.h"

namespace fulmex::directory {
namespace {

using testing::ScriptedSink;
using testing::SinkRecord;

std::vector<uint8_t> pattern(size_t n, uint8_t seed = 0) {
  std::vector<uint8_t> v(n);
  // The values repeat only every 256 bytes, as 7 is odd, so a lost or swapped 1000-byte chunk
  // changes the sequence. Different seeds tell the pieces apart.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

struct Chain {
  std::shared_ptr<SinkRecord> record = std::make_shared<SinkRecord>();
  // Borrowed from the handle, which owns the sink: it dangles once the handle is terminated or
  // destroyed, so set up failures before that.
  ScriptedSink* sink = nullptr;
  std::unique_ptr<WriteHandle> handle;

  explicit Chain(size_t chunk = SIZE_MAX) {
    auto s = std::make_unique<ScriptedSink>(record);
    s->chunk = chunk;
    sink = s.get();
    handle = std::make_unique<WriteHandle>(std::move(s));
  }
};

TEST(WriteHandleTest, SmallWritesStayBufferedUntilTermination) {
  Chain chain;
  auto body = pattern(100);
  ASSERT_TRUE(chain.handle->write_all(body).ok());
  EXPECT_TRUE(chain.record->bytes.empty());
  ASSERT_TRUE(chain.handle->terminate_ref().ok());
  EXPECT_EQ(chain.record->bytes, body);
  // "destroyed" is logged although the handle still exists, because termination releases the sink;
  // no "flush" comes before it.
  EXPECT_EQ(chain.record->log, (std::vector<std::string>{"terminate", "destroyed"}));
}

TEST(WriteHandleTest, FullBufferAndLargeWritesGoBelowInOrderDespiteShortWrites) {
  Chain chain(/*chunk=*/1000);
  // a nearly fills the buffer, b would overflow it, c is over two buffers.
  constexpr size_t kCap = WriteHandle::kBufferCapacity;
  auto a = pattern(kCap - 192, 1);
  auto b = pattern(500, 2);
  auto c = pattern(2 * kCap + kCap / 2, 3);
  ASSERT_TRUE(chain.handle->write_all(a).ok());
  EXPECT_TRUE(chain.record->bytes.empty());
  // 65344 bytes are pending and 500 more make 65844, over the capacity of 65536, so a leaves in 66
  // sink calls and b stays buffered.
  ASSERT_TRUE(chain.handle->write_all(b).ok());
  EXPECT_EQ(chain.record->bytes, a);  // b would overflow: a goes out first
  // First b is written out, then c goes straight below, 1000 bytes a call. After 99 calls 64840
  // bytes remain, less than a buffer, so they are buffered until termination.
  ASSERT_TRUE(chain.handle->write_all(c).ok());
  ASSERT_TRUE(chain.handle->terminate_ref().ok());
  std::vector<uint8_t> expected = a;
  expected.insert(expected.end(), b.begin(), b.end());
  expected.insert(expected.end(), c.begin(), c.end());
  EXPECT_EQ(chain.record->bytes, expected);
}

TEST(WriteHandleTest, DroppedHandleWritesOutItsBufferWithoutTerminating) {
  Chain chain;
  auto body = pattern(300);
  ASSERT_TRUE(chain.handle->write_all(body).ok());
  chain.handle.reset();
  EXPECT_EQ(chain.record->bytes, body);
  EXPECT_EQ(chain.record->log, (std::vector<std::string>{"destroyed"}));
}

TEST(WriteHandleTest, FailedWriteOutIsReportedAndTheHandleIsFinished) {
  Chain chain;
  // Call 0 is the write-out inside terminate_ref, because the ten bytes written next only reach
  // the buffer.
  chain.sink->failing_calls = {0};
  ASSERT_TRUE(chain.handle->write_all(pattern(10)).ok());
  auto status = chain.handle->terminate_ref();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().to_string(), "disk full");
  // Not terminated below, but released.
  EXPECT_EQ(chain.record->log, (std::vector<std::string>{"destroyed"}));
  EXPECT_EQ(chain.handle->terminate_ref().error().kind(), common::IoError::Kind::kOther);
  EXPECT_FALSE(chain.handle->write(pattern(1)).ok());
}

TEST(WriteHandleTest, FooterBelowTheBufferIsAppendedAfterTheBody) {
  auto body = pattern(9000);
  auto direct = std::make_shared<SinkRecord>();
  {
    FooterProxy proxy(std::make_unique<ScriptedSink>(direct));
    ASSERT_TRUE(proxy.write_all(body).ok());
    ASSERT_TRUE(proxy.terminate_ref().ok());
  }
  auto buffered = std::make_shared<SinkRecord>();
  WriteHandle handle(
      std::make_unique<FooterProxy>(std::make_unique<ScriptedSink>(buffered)));
  // Splitting the body makes both pieces pass through the buffer; the footer must still match the
  // one made from a single direct write.
  ASSERT_TRUE(handle.write_all(std::span(body).first(10)).ok());
  ASSERT_TRUE(handle.write_all(std::span(body).subspan(10)).ok());
  ASSERT_TRUE(handle.terminate_ref().ok());
  EXPECT_EQ(buffered->bytes, direct->bytes);
  // Equality alone would also hold if neither chain had appended a footer.
  EXPECT_GT(buffered->bytes.size(), body.size());
}

}  // namespace
}  // namespace fulmex::directory
