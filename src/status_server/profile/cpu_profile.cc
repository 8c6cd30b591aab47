/*
 * Takes one CPU profile by giving ProfileGuard two callables and the stop future. The first starts
 * the sampler and notes the time; the second turns the running sampler into a report and then into
 * pprof bytes or a flame graph. The RunningProfile passed between them owns the sampler, so
 * dropping it releases the sampler too.
 */
#include "status_server/profile/cpu_profile.h"

#include <chrono>
#include <memory>

#include <fmt/format.h>

#include "status_server/profile/flamegraph.h"
#include "status_server/profile/pprof.h"
#include "status_server/profile/report.h"
#include "status_server/profile/sampler.h"
#include "status_server/profile/thread_name.h"

namespace vorn::status_server::profile {
namespace {

// Two clocks: the wall time dates the profile, while the steady one measures its length unaffected
// by clock changes.
struct RunningProfile {
  std::unique_ptr<CpuSampler> sampler;
  int64_t start_time_ns = 0;
  std::chrono::steady_clock::time_point started;
};

int64_t wall_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

base::Result<std::string> finish_profile(RunningProfile running, bool protobuf) {
  // The sampler stops on every path out of here, by hand or by release.
  auto duration = std::chrono::steady_clock::now() - running.started;
  // The duration is already fixed, so the time spent building the report is not counted in it.
  auto report = report_from_sampler(
      *running.sampler, running.start_time_ns,
      std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count(),
      [](std::string name) { return extract_thread_name(name); });
  if (!report.ok()) {
    return base::Error(fmt::format("create cpu profiling report fail, err={}", report.error().to_string()));
  }
  std::string bytes;
  if (protobuf) {
    auto encoded = encode_pprof(*report);
    if (!encoded.ok()) return std::move(encoded).error();
    bytes = std::move(encoded).value();
  } else if (!report->groups.empty()) {
    // Without groups `bytes` stays empty and nothing is rendered; the protobuf branch encodes even
    // an empty report.
    bytes = render_flamegraph(fold_report(*report));
  }
  running.sampler->stop();
  return bytes;
}

}  // namespace

boost::asio::awaitable<base::Result<std::string>> start_one_cpu_profile(StopFuture stop, int frequency,
                                                                          bool protobuf) {
  using Guard = ProfileGuard<RunningProfile, std::string>;
  auto start = [frequency]() -> base::Result<RunningProfile> {
    auto sampler = CpuSampler::start(frequency, default_blocklist());
    if (!sampler.ok()) {
      return base::Error(fmt::format("CpuSampler::start fail, err={}", sampler.error().to_string()));
    }
    // Braced initialisers run left to right, so both clocks are read after the sampler has
    // started.
    return RunningProfile{std::move(sampler).value(), wall_now_ns(), std::chrono::steady_clock::now()};
  };
  auto finish = [protobuf](RunningProfile running) { return finish_profile(std::move(running), protobuf); };
  base::Result<Guard> guard = Guard::make(start, finish, std::move(stop));
  // An error from making the guard is passed on unchanged, before anything is awaited.
  if (!guard.ok()) co_return std::move(guard).error();
  base::Result<std::string> out = co_await Guard::run(std::move(guard).value());
  co_return out;
}

}  // namespace vorn::status_server::profile
