// Records of the placement client for the process-global structured logger.
// Fields are built only when the record's level is enabled, since the logger
// discards everything in this system and the timestamp road is hot.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "log_wrappers/global_logger.h"

namespace plax_client::detail {

using log_wrappers::KeyValue;
using log_wrappers::Level;

// `fields()` returns the record's std::vector<KeyValue>.
template <typename Fields, typename... Args>
void slog(Level level, Fields&& fields, fmt::format_string<Args...> f, Args&&... args) {
  auto logger = log_wrappers::borrow_global_logger();
  if (!logger->is_enabled(level)) return;
  logger->log(level, std::forward<Fields>(fields)(), f, std::forward<Args>(args)...);
}

inline std::vector<KeyValue> no_fields() { return {}; }

}  // namespace plax_client::detail
