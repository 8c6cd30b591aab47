/*
 * Each call logs under one shared target and returns at once, except the dump request, which logs
 * nothing and only inspects its path.
 */
#include "status_server/profile/alloc_controls.h"

#include "base/log.h"

namespace vorn::status_server::profile {
namespace {

spdlog::logger& logger() { return base::log::target("vorn::status_server::profile::alloc_controls"); }

}  // namespace

ProfStatus activate_prof() {
  logger().info("activate_prof");
  return {};
}

ProfStatus deactivate_prof() {
  logger().info("deactivate_prof");
  return {};
}

ProfStatus dump_prof(std::string_view path) {
  // The error carries the offset of the first NUL and its own copy of the path: "a\0b" gives
  // offset 1.
  if (size_t nul = path.find('\0'); nul != std::string_view::npos) {
    return quaro_alloc::ProfError(quaro_alloc::ProfError::PathWithNulError{nul, std::string(path)});
  }
  return {};
}

void jeprof_purge_arena() {
  // The arena count is not read from the allocator.
  constexpr unsigned kArenas = 0;
  logger().info("jeprof_purge_arena purge {} arenas", kArenas);
  logger().info("jeprof_purge_arena purge {} arenas done", kArenas);
}

}  // namespace vorn::status_server::profile
