// The placement client's configuration, built in code from the defaults and
// the configured endpoint.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace plax_client {

struct Config {
  std::vector<std::string> endpoints{"127.0.0.1:2379"};
  // The pause between construction attempts and between the stream watcher's
  // reconnections, and the base of the reconnection window.
  std::chrono::milliseconds retry_interval{300};
  // The period of the membership refresh.
  std::chrono::milliseconds update_interval{std::chrono::seconds(600)};
  // -1: as many attempts as possible; v >= 0: v + 1 attempts (saturating);
  // below -1: none.
  int64_t retry_max_count = std::numeric_limits<int64_t>::max();
  // Every this many failed attempts a warning is logged (at least 1).
  size_t retry_log_every = 10;
  bool enable_forwarding = false;
};

// The number of construction attempts `retry_max_count` allows.
int64_t construction_attempts(int64_t retry_max_count);

}  // namespace plax_client
