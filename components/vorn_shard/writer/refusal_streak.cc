/*
 * Tells a lasting refusal from a passing one by counting failures with one code and timing them
 * from the first, starting over when the code changes.
 */
#include "vorn_shard/writer/refusal_streak.h"

#include "vorn_common/s3/client.h"

namespace vorn::shard::writer {

bool RefusalStreak::lasted(const base::Error& failure, system::async::MonoTime at) {
  std::string code = common::s3::refusal_code(failure);
  if (code.empty()) {
    code_.clear();
    attempts_ = 0;
    return false;
  }
  if (code != code_) {
    code_ = std::move(code);
    attempts_ = 0;
    // Set before span() is read, so a new streak begins with a span of zero.
    first_ = at;
  }
  ++attempts_;
  last_ = at;
  return attempts_ >= kRefusalAttempts && span() >= kRefusalSpan;
}

}  // namespace vorn::shard::writer
