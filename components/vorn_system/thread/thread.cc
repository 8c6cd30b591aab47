/*
 * Supplies the logging callbacks of `VornCopy`, which share one logger that is looked up on first
 * use and kept by reference.
 */
#include "vorn_system/thread/thread.h"

#include "base/log.h"

namespace vorn::system::thread {
namespace {

spdlog::logger& logger() {
  static spdlog::logger& l = base::log::target("vorn_system::system_mod::thread");
  return l;
}

}  // namespace

void VornCopy::log_thread_name(uint32_t tid, const std::string& name) {
  auto& l = logger();
  // Checking the level first skips the logging call when debug output is off.
  if (l.should_log(spdlog::level::debug)) l.debug("tid {} thread name is {}", tid, name);
}

void VornCopy::log_body_failure(std::string_view thread, std::string_view what) {
  logger().error("thread {} ended by an exception: {}", thread, what);
}

}  // namespace vorn::system::thread
