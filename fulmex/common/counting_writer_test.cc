/*
 * Drives a counting writer over writers whose behaviour is fixed beforehand and compares its count
 * with what they took. ScriptedWriter covers short writes, writes of nothing and failures, and its
 * log shows which flush and terminate calls reached the bottom of the chain. The other tests use
 * ready-made writers to check ownership and the ending of a chain.
 */
#include "fulmex/common/counting_writer.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace fulmex::common {
namespace {

// Accepts at most `chunk` bytes per write call, records every call, and
// fails once `fail_after` calls have gone by.
class ScriptedWriter : public TerminatingWrite {
 public:
  ScriptedWriter(size_t chunk, size_t fail_after, std::vector<std::string>* log)
      : chunk_(chunk), fail_after_(fail_after), log_(log) {}

  IoResult<size_t> write(std::span<const uint8_t> bytes) override {
    // The old value is compared, so with fail_after 3 the calls that see 0, 1 and 2 pass and the
    // fourth, seeing 3, fails.
    if (calls_++ >= fail_after_) return IoError(IoError::Kind::kOther, "broken pipe");
    size_t n = std::min(chunk_, bytes.size());
    accepted.insert(accepted.end(), bytes.begin(), bytes.begin() + n);
    return n;
  }
  IoResult<void> flush() override {
    log_->push_back("flush");
    return {};
  }
  IoResult<void> terminate_ref() override {
    log_->push_back("terminate");
    return IoError(IoError::Kind::kOther, "no footer");
  }

  std::vector<uint8_t> accepted;

 private:
  size_t chunk_;
  size_t fail_after_;
  size_t calls_ = 0;
  // Kept outside the writer, because a test that gives its writer away still reads the log
  // afterwards.
  std::vector<std::string>* log_;
};

const std::vector<uint8_t> kTen = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};

TEST(CountingWriterTest, CountsOnlyWhatTheWrappedWriterAccepted) {
  std::vector<std::string> log;
  // Ten bytes in chunks of 4 take three calls, 4 + 4 + 2, which uses up every call that may
  // succeed.
  ScriptedWriter inner(4, 3, &log);
  CountingWriter w = CountingWriter::borrowing(inner);

  IoResult<size_t> n = w.write(kTen);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 4u);
  EXPECT_EQ(w.bytes_written(), 4u);

  // write_all needs 2 more calls (4 + 2) to finish the rest: calls 2 and 3.
  ASSERT_TRUE(w.write_all(std::span(kTen).subspan(4)).ok());
  EXPECT_EQ(w.bytes_written(), 10u);
  EXPECT_EQ(inner.accepted, kTen);

  // The 4th call fails: the error passes through and the count stays.
  IoResult<size_t> failed = w.write(kTen);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string(), "broken pipe");
  EXPECT_EQ(w.bytes_written(), 10u);
  EXPECT_FALSE(w.write_all(kTen).ok());
  EXPECT_EQ(w.bytes_written(), 10u);
}

TEST(CountingWriterTest, WriteAllOfAWriterThatAcceptsNothingIsWriteZero) {
  std::vector<std::string> log;
  // A chunk of 0 makes each write succeed with 0 bytes, and the limit of 100 keeps the scripted
  // failure away, so the error has to come from write_all.
  ScriptedWriter inner(0, 100, &log);
  CountingWriter w = CountingWriter::borrowing(inner);
  IoResult<void> r = w.write_all(kTen);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), IoError(IoError::Kind::kWriteZero, "failed to write whole buffer"));
  EXPECT_EQ(w.bytes_written(), 0u);
}

TEST(CountingWriterTest, FlushAndTerminatePassDownTheChain) {
  std::vector<std::string> log;
  auto counting = std::make_unique<CountingWriter>(
      std::make_unique<ScriptedWriter>(100, 100, &log));
  ASSERT_TRUE(counting->flush().ok());
  IoResult<void> r = terminate(std::move(counting));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "no footer");
  // The single flush is the explicit one above: terminating reaches the wrapped writer's
  // terminate_ref without flushing it first.
  EXPECT_EQ(log, (std::vector<std::string>{"flush", "terminate"}));
}

TEST(CountingWriterTest, HandsBackTheOwnedWriter) {
  CountingWriter w(std::make_unique<VecWriter>());
  ASSERT_TRUE(w.write_all(kTen).ok());
  std::unique_ptr<Write> inner = std::move(w).into_inner();
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(static_cast<VecWriter&>(*inner).bytes(), kTen);
}

TEST(CountingWriterTest, TerminatingOverAPlainWriterOnlyFlushes) {
  CountingWriter w(std::make_unique<NullWriter>());
  EXPECT_TRUE(w.terminate_ref().ok());
}

}  // namespace
}  // namespace fulmex::common
