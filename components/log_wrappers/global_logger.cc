/*
 * Keeps the process-wide logger in one slot, created on first use with a logger that discards
 * everything. Borrowing loads the shared pointer and swapping exchanges it.
 */
#include "log_wrappers/global_logger.h"

#include "base/shared_slot.h"

namespace log_wrappers {
namespace {

class DiscardDrain final : public Drain {
 public:
  // Returning false makes `Logger::log` leave before it formats, so `log` below is not reached
  // that way.
  bool is_enabled(Level) const override { return false; }
  void log(const Record&) override {}
};

vorn::base::SharedSlot<const Logger>& slot() {
  // Never destroyed: threads may log while the process exits.
  static auto* s = new vorn::base::SharedSlot<const Logger>(make_discarding_logger());
  return *s;
}

}  // namespace

std::shared_ptr<const Logger> make_discarding_logger() {
  return std::make_shared<const Logger>(std::make_shared<DiscardDrain>(), std::vector<KeyValue>{});
}

std::shared_ptr<const Logger> borrow_global_logger() { return slot().load(); }

std::shared_ptr<const Logger> swap_global_logger(std::shared_ptr<const Logger> logger) {
  return slot().exchange(std::move(logger));
}

}  // namespace log_wrappers
