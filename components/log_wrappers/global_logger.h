// The process-global structured logger: the sink of records written by the
// placement client and its runtime utilities. The slot starts with (and in
// this system keeps) a discarding logger, whose records are never formatted.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace log_wrappers {

enum class Level { kCritical, kError, kWarning, kInfo, kDebug, kTrace };

struct KeyValue {
  std::string key;
  std::string value;
};

// A formatted record as a drain receives it.
struct Record {
  Level level;
  std::string message;
  std::vector<KeyValue> fields;  // the logger's context first, then the record's own
};

// Where records go. Implementations must be thread-safe.
class Drain {
 public:
  virtual ~Drain() = default;
  virtual bool is_enabled(Level level) const = 0;
  virtual void log(const Record& record) = 0;
};

class Logger {
 public:
  Logger(std::shared_ptr<Drain> drain, std::vector<KeyValue> context)
      : drain_(std::move(drain)), context_(std::move(context)) {}

  bool is_enabled(Level level) const { return drain_->is_enabled(level); }

  // Formats and hands on the record only when its level is enabled.
  template <typename... Args>
  void log(Level level, std::vector<KeyValue> fields, fmt::format_string<Args...> f,
           Args&&... args) const {
    if (!is_enabled(level)) return;
    Record r{level, fmt::format(f, std::forward<Args>(args)...), context_};
    for (auto& kv : fields) r.fields.push_back(std::move(kv));
    drain_->log(r);
  }
  template <typename... Args>
  void log(Level level, fmt::format_string<Args...> f, Args&&... args) const {
    log(level, {}, f, std::forward<Args>(args)...);
  }

 private:
  std::shared_ptr<Drain> drain_;
  std::vector<KeyValue> context_;
};

// A logger without context whose drain reports every level disabled and
// drops every record.
std::shared_ptr<const Logger> make_discarding_logger();

// The current logger; the returned reference keeps it alive while held even
// when the slot is swapped meanwhile. Borrow it per record.
std::shared_ptr<const Logger> borrow_global_logger();

// Installs `logger` atomically and returns the previous one.
std::shared_ptr<const Logger> swap_global_logger(std::shared_ptr<const Logger> logger);

}  // namespace log_wrappers
