// Test helpers of the placement client's tests: a drain that keeps every
// structured record.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log_wrappers/global_logger.h"

namespace plax_client::testing {

// Keeps records in arrival order under one mutex, since threads of the client may log while the
// test reads.
class Capture : public log_wrappers::Drain {
 public:
  bool is_enabled(log_wrappers::Level) const override { return true; }
  void log(const log_wrappers::Record& r) override {
    std::lock_guard lock(mu_);
    records_.push_back(r);
  }
  // Matches the whole message text, not a part of it, and returns copies that stay usable after
  // the lock is released or the records are cleared.
  std::vector<log_wrappers::Record> with_message(std::string_view message) const {
    std::lock_guard lock(mu_);
    std::vector<log_wrappers::Record> out;
    for (const auto& r : records_) {
      if (r.message == message) out.push_back(r);
    }
    return out;
  }
  // Takes no lock itself: with_message locks the mutex, which is not recursive.
  size_t count(std::string_view message) const { return with_message(message).size(); }
  // Every record, one a line, for failure messages.
  std::string dump() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& r : records_) {
      out += r.message;
      for (const auto& kv : r.fields) out += " " + kv.key + "=" + kv.value;
      out += "\n";
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mu_);
    records_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<log_wrappers::Record> records_;
};

// Installs a Capture as the global logger for the scope.
class CaptureScope {
 public:
  // Members are initialised in declaration order, so `capture` must stay declared before
  // `previous_`, whose initialiser hands it to the new logger.
  CaptureScope()
      : capture(std::make_shared<Capture>()),
        previous_(log_wrappers::swap_global_logger(
            std::make_shared<log_wrappers::Logger>(capture, std::vector<log_wrappers::KeyValue>{}))) {}
  // Puts back the logger found at construction, so nested scopes must end in reverse order.
  ~CaptureScope() { log_wrappers::swap_global_logger(previous_); }
  std::shared_ptr<Capture> capture;

 private:
  std::shared_ptr<const log_wrappers::Logger> previous_;
};

// Gives the first field with this key; the marker tells a missing field from an empty value.
inline std::string field(const log_wrappers::Record& r, std::string_view key) {
  for (const auto& kv : r.fields) {
    if (kv.key == key) return kv.value;
  }
  return "<absent>";
}

}  // namespace plax_client::testing
