// A per-thread pseudo-random generator (xoshiro256**), seeded once per thread
// from the system's entropy source mixed with the thread's identity. It feeds
// steal-order shuffles, fresh task-group ids and level draws; none of these
// need cryptographic quality, only speed and independence between threads.
#pragma once

#include <cstdint>

namespace dwirl::platform {

class ThreadRng {
 public:
  explicit ThreadRng(uint64_t seed);
  uint64_t next_u64();
  // Uniform in [0, 1) from the top 53 bits of one draw.
  double next_f64();
  // Uniform in [0, bound); bound must be > 0.
  uint64_t below(uint64_t bound);

 private:
  uint64_t s_[4];
};

// The calling thread's generator; valid for the thread's life.
ThreadRng& thread_rng();

}  // namespace dwirl::platform
