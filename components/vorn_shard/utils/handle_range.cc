/*
 * Creates handle ranges and tests membership, both by unsigned byte order: half_open checks the
 * order of the ends before it calls the private constructor.
 */
#include "vorn_shard/utils/handle_range.h"

#include "codec/hex.h"

namespace vorn::shard::utils::handle {

base::Result<HandleRange> HandleRange::half_open(std::string_view start, std::string_view end) {
  // Equal ends are refused too: 01 with 01 fails, while 01 with 0100 passes because a proper
  // prefix sorts first.
  if (compare_handle_bytes(start, end) >= 0) {
    return base::Error(
        base::ErrorKind::kInvalidInput,
        fmt::format("Invalid handle range: start cannot be greater than end={} >= {}",
                    codec::hex_lower(start), codec::hex_lower(end)));
  }
  return HandleRange(Handle(std::string(start)), Handle(std::string(end)));
}

bool HandleRange::contains_bytes(std::string_view h) const {
  return compare_handle_bytes(start_.bytes(), h) <= 0 && compare_handle_bytes(h, end_.bytes()) < 0;
}

std::string HandleRange::debug_string() const {
  return fmt::format("HandleRange {{ start: {}, end: {} }}", start_, end_);
}

}  // namespace vorn::shard::utils::handle
