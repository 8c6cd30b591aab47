// The per-connection settings that conversions depend on, and the warnings
// they leave behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "zedo_query_datatype/error.h"

namespace zedo_query_datatype {

// SQL-mode bits the time code tests.
inline constexpr uint64_t kModeStrictTransTables = 1ull << 21;
inline constexpr uint64_t kModeStrictAllTables = 1ull << 22;
inline constexpr uint64_t kModeNoZeroInDate = 1ull << 23;
inline constexpr uint64_t kModeNoZeroDate = 1ull << 24;
inline constexpr uint64_t kModeAllowInvalidDates = 1ull << 25;
// Flag-word bit 0: a strict-mode zero-date error becomes a warning.
inline constexpr uint64_t kFlagIgnoreTruncate = 1;

// A time zone as a fixed offset east of UTC. Only UTC is ever configured, so
// named and local zones are not modelled.
struct Tz {
  int32_t offset_seconds = 0;
};

struct EvalConfig {
  Tz tz;
  uint64_t flag = 0;
  uint64_t sql_mode = 0;
  size_t max_warning_cnt = 64;

  bool strict() const { return (sql_mode & (kModeStrictTransTables | kModeStrictAllTables)) != 0; }
};

class EvalContext {
 public:
  // UTC, no flags, SQL mode 0, 64 warnings kept.
  EvalContext();
  explicit EvalContext(std::shared_ptr<const EvalConfig> config);

  const EvalConfig& config() const { return *config_; }
  // Counts the warning and keeps its record while fewer than the maximum are kept.
  void warn(const Error& e);
  const std::vector<zedopb::protos::select::Error>& warning_list() const { return warnings_; }
  uint64_t warning_count() const { return warning_count_; }

 private:
  std::shared_ptr<const EvalConfig> config_;
  std::vector<zedopb::protos::select::Error> warnings_;
  uint64_t warning_count_ = 0;
};

}  // namespace zedo_query_datatype
