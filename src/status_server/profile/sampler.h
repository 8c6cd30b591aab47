// The SIGPROF sampler: the process's profiling interval timer interrupts
// whichever thread is using CPU, and the signal handler records that thread's
// id and call stack into a ring that was allocated before the timer started.
// The handler allocates nothing and takes no lock; samples whose interrupted
// PC lies in a blocklisted library are dropped, because unwinding from inside
// the C library or the unwinder itself can deadlock or fault.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace vorn::status_server::profile {

inline constexpr size_t kMaxStackDepth = 64;

// One recorded stack: pcs[0] is the interrupted instruction, the later ones
// are return addresses, outward.
struct RawSample {
  std::atomic<uint32_t> ready;  // 1 once the handler finished writing the slot
  uint32_t tid;
  uint32_t depth;
  uintptr_t pcs[kMaxStackDepth];
};

// An address range [start, end) of a blocklisted library's segment.
struct AddressRange {
  uintptr_t start;
  uintptr_t end;
};

// The library names whose segments are never sampled.
const std::vector<std::string>& default_blocklist();

class CpuSampler {
 public:
  // Starts sampling at `frequency` per second of CPU time (period
  // 1,000,000 / frequency microseconds; above 1,000,000 the period is 0 and
  // nothing is sampled). Refuses a frequency below 1, and a second sampler
  // while one runs (the timer is process-wide). `capacity` bounds the
  // samples kept; later ones are counted as lost.
  static base::Result<std::unique_ptr<CpuSampler>> start(int frequency, const std::vector<std::string>& blocklist,
                                                         size_t capacity = kDefaultCapacity);

  // Stops (if not yet stopped) and frees the ring.
  ~CpuSampler();
  CpuSampler(const CpuSampler&) = delete;
  CpuSampler& operator=(const CpuSampler&) = delete;

  // Switches the timer off, waits for handlers still running and puts the
  // earlier SIGPROF disposition back (SIG_IGN in place of SIG_DFL, whose
  // action would end the process for a signal still on its way). Idempotent.
  void stop();

  // Visits every completed sample so far. Safe while sampling runs; the
  // pointer is valid until this sampler is destroyed.
  template <typename F>
  void for_each_sample(F f) const {
    size_t n = committed();
    for (size_t i = 0; i < n; ++i) {
      const RawSample& s = ring_[i];
      if (s.ready.load(std::memory_order_acquire) == 1) f(s);
    }
  }

  int frequency() const { return frequency_; }
  const std::vector<AddressRange>& blocked_ranges() const { return blocked_; }
  // Samples dropped because their PC was in a blocked range.
  uint64_t blocked_count() const;
  // Samples dropped because the ring was full.
  uint64_t lost_count() const;
  // The thread names known when sampling started (tid -> full name), for
  // threads that ended before the report.
  const std::vector<std::pair<uint32_t, std::string>>& names_at_start() const { return names_at_start_; }

  static constexpr size_t kDefaultCapacity = 1 << 16;

 private:
  CpuSampler() = default;
  size_t committed() const;

  int frequency_ = 0;
  RawSample* ring_ = nullptr;
  size_t capacity_ = 0;
  size_t mapped_bytes_ = 0;
  bool stopped_ = false;
  std::vector<AddressRange> blocked_;
  std::vector<std::pair<uint32_t, std::string>> names_at_start_;
};

// The blocked address ranges of the libraries loaded now whose path holds
// one of `names` as a substring.
std::vector<AddressRange> blocked_ranges_now(const std::vector<std::string>& names);

}  // namespace vorn::status_server::profile
