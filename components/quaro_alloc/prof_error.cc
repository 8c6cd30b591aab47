/*
 * Builds the display text of a ProfError: to_string visits the stored variant with Show, which has
 * one overload per alternative, so a new alternative without an overload does not compile. The I/O
 * message and the non-Unicode path pass through debug_quote, while a path holding a 0 byte is
 * written out as byte numbers.
 */
#include "quaro_alloc/prof_error.h"

#include <fmt/format.h>

#include "text/debug_str.h"

namespace quaro_alloc {
namespace {

struct Show {
  std::string operator()(const ProfError::MemProfilingNotEnabled&) const {
    return "mem-profiling was not enabled";
  }
  std::string operator()(const ProfError::IoError& e) const {
    return fmt::format("io error occurred Os {{ code: {}, kind: {}, message: {} }}", e.code,
                       vorn::base::error_kind_name(e.kind),
                       vorn::system::text::debug_quote(e.message));
  }
  std::string operator()(const ProfError::JemallocError& e) const {
    return "jemalloc error " + e.message;
  }
  std::string operator()(const ProfError::PathEncodingError& e) const {
    return fmt::format("Dump target path {} is not unicode encoding",
                       vorn::system::text::debug_quote(e.path));
  }
  std::string operator()(const ProfError::PathWithNulError& e) const {
    std::string bytes;
    for (size_t i = 0; i < e.path.size(); ++i) {
      if (i > 0) bytes += ", ";
      // Without the cast, bytes from 0x80 up would print as negative numbers where char is signed:
      // 0xFF gives 255, not -1.
      bytes += std::to_string(static_cast<unsigned char>(e.path[i]));
    }
    return fmt::format("Dump target path NulError({}, [{}]) contain an internal 0 byte", e.position,
                       bytes);
  }
};

}  // namespace

std::string ProfError::to_string() const { return std::visit(Show{}, v_); }

}  // namespace quaro_alloc
