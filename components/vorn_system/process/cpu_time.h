// The process's CPU usage between samples, in CPU seconds per wall second
// (1.0 = one core busy; not divided by the number of cores, not clamped).
#pragma once

#include <sys/resource.h>

#include <cstdint>
#include <functional>

#include "base/result.h"

namespace vorn::system::process {

// A monotonic reading or a CPU time: whole seconds and nanoseconds < 1e9.
struct TimeParts {
  int64_t seconds = 0;
  uint32_t nanos = 0;
};

// User plus system time; microseconds summed, then whole seconds carried.
TimeParts cpu_time_of(const rusage& usage);

// The platform calls, replaceable for tests. `read_usage` returns 0 or an
// error number.
struct ProcessStatSources {
  std::function<int(rusage&)> read_usage;
  std::function<TimeParts()> read_clock;
  static ProcessStatSources system();
};

class ProcessStat {
 public:
  // Reads the clock, then the resource usage, as the first baseline (a failed
  // usage read leaves a zero CPU baseline).
  explicit ProcessStat(ProcessStatSources sources = ProcessStatSources::system());

  // CPU time since the previous successful call over the wall time since
  // then; 0.0 when no wall time passed. A failed usage read returns the I/O
  // error and moves neither baseline. Not thread-safe: one caller at a time.
  base::Result<double> cpu_usage();

 private:
  ProcessStatSources sources_;
  TimeParts instant_;
  TimeParts cpu_;
};

}  // namespace vorn::system::process
