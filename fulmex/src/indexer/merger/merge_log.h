// The merger's log target and its debug timers.
#pragma once

#include <spdlog/spdlog.h>

#include <chrono>
#include <optional>
#include <string_view>

#include "base/log.h"

namespace fulmex::indexer {

inline spdlog::logger& merge_log() {
  static spdlog::logger& log = vorn::base::log::target("fulmex::indexer::merger");
  return log;
}

// Logs "<label> took <duration>" at debug level when it goes out of scope.
// It reads the clock only when debug logging was on as it started, so a
// merge pays nothing for timers nobody sees.
class DebugTimer {
 public:
  explicit DebugTimer(std::string_view label) : label_(label) {
    if (merge_log().should_log(spdlog::level::debug)) start_ = std::chrono::steady_clock::now();
  }
  ~DebugTimer() {
    if (!start_) return;
    const auto elapsed = std::chrono::steady_clock::now() - *start_;
    const double us = std::chrono::duration<double, std::micro>(elapsed).count();
    if (us < 1000.0) {
      merge_log().debug("{} took {:.3}µs", label_, us);
    } else {
      merge_log().debug("{} took {:.3}ms", label_, us / 1000.0);
    }
  }
  DebugTimer(const DebugTimer&) = delete;
  DebugTimer& operator=(const DebugTimer&) = delete;

 private:
  std::string_view label_;
  std::optional<std::chrono::steady_clock::time_point> start_;
};

}  // namespace fulmex::indexer
