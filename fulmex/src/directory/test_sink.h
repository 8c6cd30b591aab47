// Test-only writers: the bottom of a writer chain, observable after the
// chain has released it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "fulmex/common/write.h"

namespace fulmex::directory::testing {

// What a ScriptedSink saw; shared so a test can look after the sink is gone.
struct SinkRecord {
  std::vector<uint8_t> bytes;    // every byte accepted, in order
  std::vector<std::string> log;  // "flush", "terminate", "destroyed"
};

// Accepts at most `chunk` bytes per write call, fails the calls numbered in
// `failing_calls` (from 0) with kOther "disk full", and fails termination
// with `terminate_error` when set.
class ScriptedSink final : public common::TerminatingWrite {
 public:
  explicit ScriptedSink(std::shared_ptr<SinkRecord> record) : record_(std::move(record)) {}
  ~ScriptedSink() override { record_->log.push_back("destroyed"); }

  size_t chunk = std::numeric_limits<size_t>::max();
  std::set<size_t> failing_calls;
  std::optional<common::IoError> terminate_error;

  common::IoResult<size_t> write(std::span<const uint8_t> bytes) override {
    if (failing_calls.contains(calls_++)) {
      return common::IoError(common::IoError::Kind::kOther, "disk full");
    }
    size_t n = std::min(chunk, bytes.size());
    record_->bytes.insert(record_->bytes.end(), bytes.begin(), bytes.begin() + n);
    return n;
  }
  common::IoResult<void> flush() override {
    record_->log.push_back("flush");
    return {};
  }
  common::IoResult<void> terminate_ref() override {
    record_->log.push_back("terminate");
    if (terminate_error) return *terminate_error;
    return {};
  }

 private:
  std::shared_ptr<SinkRecord> record_;
  size_t calls_ = 0;
};

}  // namespace fulmex::directory::testing
