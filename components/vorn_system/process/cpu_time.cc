/*
 * Measures CPU usage as the ratio of two differences, CPU time over wall time, between successive
 * readings. ProcessStat keeps the last pair of readings as its baseline, and cpu_usage() replaces
 * it on each successful call.
 */
#include "vorn_system/process/cpu_time.h"

#include <time.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace vorn::system::process {
namespace {

// Difference in seconds, 0 when `now` is before `prev`.
double seconds_between(const TimeParts& now, const TimeParts& prev) {
  // Nanoseconds decide only when the seconds are equal.
  bool before = now.seconds != prev.seconds ? now.seconds < prev.seconds : now.nanos < prev.nanos;
  if (before) return 0.0;
  int64_t s = now.seconds - prev.seconds;
  int64_t ns = static_cast<int64_t>(now.nanos) - static_cast<int64_t>(prev.nanos);
  // Borrows a second: 3.2 s minus 1.9 s gives s = 2 and ns = -700,000,000, which becomes 1 and
  // 300,000,000, or 1.3 s.
  if (ns < 0) {
    s -= 1;
    ns += 1'000'000'000;
  }
  return static_cast<double>(s) + static_cast<double>(ns) / 1e9;
}

}  // namespace

TimeParts cpu_time_of(const rusage& usage) {
  uint64_t micros = static_cast<uint64_t>(usage.ru_utime.tv_usec) +
                    static_cast<uint64_t>(usage.ru_stime.tv_usec);
  uint64_t nanos = micros * 1000;
  int64_t seconds = static_cast<int64_t>(usage.ru_utime.tv_sec) + usage.ru_stime.tv_sec;
  // Carries whole seconds: 700,000 + 600,000 microseconds adds 1 here and leaves 300,000,000
  // nanoseconds.
  seconds += static_cast<int64_t>(nanos / 1'000'000'000);
  return {seconds, static_cast<uint32_t>(nanos % 1'000'000'000)};
}

ProcessStatSources ProcessStatSources::system() {
  return {
      [](rusage& u) { return getrusage(RUSAGE_SELF, &u) == 0 ? 0 : errno; },
      [] {
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return TimeParts{ts.tv_sec, static_cast<uint32_t>(ts.tv_nsec)};
      },
  };
}

ProcessStat::ProcessStat(ProcessStatSources sources) : sources_(std::move(sources)) {
  instant_ = sources_.read_clock();
  rusage u{};
  if (sources_.read_usage(u) == 0) cpu_ = cpu_time_of(u);
}

base::Result<double> ProcessStat::cpu_usage() {
  rusage u{};
  if (int err = sources_.read_usage(u); err != 0) {
    return base::Error(base::ErrorKind::kIo,
                       fmt::format("{} (os error {})", std::strerror(err), err));
  }
  // Baselines move only after the usage read has succeeded, so the next call after a failure spans
  // the whole gap.
  TimeParts prev_cpu = cpu_;
  cpu_ = cpu_time_of(u);
  TimeParts prev_instant = instant_;
  instant_ = sources_.read_clock();
  double wall = seconds_between(instant_, prev_instant);
  // Avoids dividing by zero; both baselines have already moved by now.
  if (!(wall > 0.0)) return 0.0;
  return seconds_between(cpu_, prev_cpu) / wall;
}

}  // namespace vorn::system::process
