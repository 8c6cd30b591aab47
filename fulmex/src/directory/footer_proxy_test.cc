/*
 * Drives a FooterProxy on top of a scripted in-memory sink and checks which bytes and calls arrive
 * there. The tests set the sink's chunk size or failures through a Chain, act on the proxy, then
 * inspect the record that the sink fills. Finished files are read back with
 * Footer::extract_footer, so writer and reader are checked against each other.
 */
#include "fulmex/src/directory/footer_proxy.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fulmex/ownedbytes/file_slice.h"
#include "fulmex/src/directory/footer.h"
#include "fulmex/src/directory/test_sink.h"

namespace fulmex::directory {
namespace {

using common::IoError;
using ownedbytes::FileSlice;
using testing::ScriptedSink;
using testing::SinkRecord;

const std::vector<uint8_t> kTen = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};

struct Chain {
  // Shared with the sink, so the bytes and the log can still be read once the sink is gone.
  std::shared_ptr<SinkRecord> record = std::make_shared<SinkRecord>();
  // Borrowed: the proxy owns the sink and terminate_ref destroys it, so use this pointer only
  // before termination.
  ScriptedSink* sink;
  std::unique_ptr<FooterProxy> proxy;

  Chain() {
    auto s = std::make_unique<ScriptedSink>(record);
    sink = s.get();
    proxy = std::make_unique<FooterProxy>(std::move(s));
  }
};

// The footer and body of what reached the sink.
std::pair<Footer, std::vector<uint8_t>> read_back(const SinkRecord& record) {
  auto r = Footer::extract_footer(FileSlice::from(record.bytes));
  // EXPECT rather than ASSERT, because ASSERT needs a function returning void; the next line does
  // the early exit.
  EXPECT_TRUE(r.ok()) << r.error().to_string();
  if (!r.ok()) return {};
  auto body = r->second.read_bytes();
  auto span = body->as_span();
  return {r->first, std::vector<uint8_t>(span.begin(), span.end())};
}

TEST(FooterProxyTest, EmptyBodyGivesThe85ByteFile) {
  Chain c;
  ASSERT_TRUE(c.proxy->terminate_ref().ok());
  // 77 bytes of record, 4 of length and 4 of magic.
  ASSERT_EQ(c.record->bytes.size(), 85u);
  auto [footer, body] = read_back(*c.record);
  EXPECT_EQ(footer, Footer::for_body_crc(0));
  EXPECT_TRUE(body.empty());
  // The sink is destroyed inside terminate_ref, while the proxy itself is still alive.
  EXPECT_EQ(c.record->log, (std::vector<std::string>{"terminate", "destroyed"}));
}

TEST(FooterProxyTest, ChecksumCoversOnlyAcceptedBytes) {
  Chain c;
  c.sink->chunk = 3;
  // A short write: only the first three bytes reach the file.
  auto n = c.proxy->write(kTen);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 3u);
  // write_all goes chunk by chunk (calls 1..3), call 4 fails and adds nothing.
  ASSERT_TRUE(c.proxy->write_all(std::span(kTen).subspan(3, 7)).ok());
  // Calls count from 0, the short write being the first. The seven bytes then went as 3, 3 and 1,
  // which makes the next write call 4.
  c.sink->failing_calls = {4};
  auto failed = c.proxy->write(kTen);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string(), "disk full");
  // Writes go on after a failed one; then the footer, itself in chunks of 3.
  ASSERT_TRUE(c.proxy->write_all(std::span(kTen).first(2)).ok());
  ASSERT_TRUE(c.proxy->terminate_ref().ok());

  // The accepted bytes are 3 + 7 + 0 + 2 = 12; the failed write must leave no trace in body or
  // checksum.
  std::vector<uint8_t> expected_body(kTen);
  expected_body.insert(expected_body.end(), {0, 1});
  auto [footer, body] = read_back(*c.record);
  EXPECT_EQ(body, expected_body);
  EXPECT_EQ(footer.crc, crc32_update(0, expected_body));
  EXPECT_EQ(footer.version, VERSION);
}

TEST(FooterProxyTest, FlushPassesThroughAndNothingIsAllowedAfterTermination) {
  Chain c;
  ASSERT_TRUE(c.proxy->write_all(kTen).ok());
  ASSERT_TRUE(c.proxy->flush().ok());
  ASSERT_TRUE(c.proxy->terminate_ref().ok());
  EXPECT_EQ(c.record->log, (std::vector<std::string>{"flush", "terminate", "destroyed"}));
  const size_t file_len = c.record->bytes.size();

  EXPECT_FALSE(c.proxy->write(kTen).ok());
  EXPECT_FALSE(c.proxy->write_all(kTen).ok());
  EXPECT_FALSE(c.proxy->flush().ok());
  // A second termination must not append another footer; the unchanged size below confirms it.
  EXPECT_FALSE(c.proxy->terminate_ref().ok());
  EXPECT_EQ(c.record->bytes.size(), file_len);
}

TEST(FooterProxyTest, FailuresWhileTerminatingAreReturnedAndReleaseTheWriter) {
  {
    SCOPED_TRACE("footer write fails: the layer below is not terminated");
    Chain c;
    // No body was written, so call 0 is the first write of the footer.
    c.sink->failing_calls = {0};
    auto r = c.proxy->terminate_ref();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "disk full");
    EXPECT_EQ(c.record->log, (std::vector<std::string>{"destroyed"}));
    EXPECT_FALSE(Footer::extract_footer(FileSlice::from(c.record->bytes)).ok());
  }
  {
    SCOPED_TRACE("termination below fails");
    Chain c;
    // Here the footer is accepted and only the step after it fails; the sink is released all the
    // same.
    c.sink->terminate_error = IoError(IoError::Kind::kOther, "fsync failed");
    auto r = c.proxy->terminate_ref();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "fsync failed");
    EXPECT_EQ(c.record->log, (std::vector<std::string>{"terminate", "destroyed"}));
  }
}

}  // namespace
}  // namespace fulmex::directory
