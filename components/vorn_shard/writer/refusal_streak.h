// When a refusal of object storage has lasted. A healthy store may answer
// AccessDenied, InvalidAccessKeyId or NoSuchBucket for seconds to minutes
// while a policy, a key or a bucket spreads through it, so one refused
// upload says little; the same refusal over kRefusalAttempts attempts and
// kRefusalSpan says the store means it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/result.h"
#include "vorn_system/async/clock.h"

namespace vorn::shard::writer {

// Both must hold: with min(n, 60) s between attempts the third comes about
// 3 s after the first, so the span is what decides, unless attempts came
// far apart already (then three are still needed).
inline constexpr uint64_t kRefusalAttempts = 3;
inline constexpr std::chrono::seconds kRefusalSpan{30};

// The refusals in a row of one upload with the same S3 error code.
//
// An attempt uploads several files, and it counts as refused when any of
// them was: `failure` is the attempt's refusal when it had one
// (utils::s3::upload_frag reports the first refused file in file order
// before any other failure), so a 503 or a reset of another file beside it
// neither ends nor restarts the streak. Its code is the refusal's code
// (AccessDenied, NoSuchBucket, ...); a store that denies the bucket or has
// lost it answers each file alike, so the code of the first refused file
// stands for the attempt.
class RefusalStreak {
 public:
  // Counts the failed attempt `failure`, answered at `at`, and says whether
  // its refusal has now lasted. A refusal with the streak's code goes on
  // with it; one with another code starts a new streak; a failure that is
  // no refusal (an attempt none of whose files was refused: it can pass)
  // ends the streak.
  bool lasted(const base::Error& failure, system::async::MonoTime at);

  const std::string& code() const { return code_; }
  uint64_t attempts() const { return attempts_; }
  // From the streak's first refusal to its last.
  system::async::Span span() const { return last_ - first_; }

 private:
  std::string code_;  // empty: no streak
  uint64_t attempts_ = 0;
  system::async::MonoTime first_;
  system::async::MonoTime last_;
};

}  // namespace vorn::shard::writer
