// A shard's handle range [start, end), both ends given. The change-log reader
// keeps only the row events inside it; compaction trims merged fragments to it.
//
// Empty end key: read as the empty handle, below every other one, so a range
// ending there would be empty and `half_open` refuses it. The node-side
// common::shard::HandleRange (src/common/shard/handle_range.h) reads the same
// empty end as "no upper bound"; the two are kept apart on purpose, as this
// type holds a shard's own, always bounded range.
//
// Users: the shard writer's change-log reader (cdc_log_reader.cc) builds it
// from the shard's start and end handles, and the compaction
// (compact_frags.cc, frag_utils.cc) trims merged fragments to it.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/result.h"
#include "vorn_shard/utils/handle.h"

namespace vorn::shard::utils::handle {

class HandleRange {
 public:
  // The range [start, end) in handle order, with copies of both byte strings.
  // Fails unless start < end with an ErrorKind::kInvalidInput error
  // "Invalid handle range: start cannot be greater than end={} >= {}" (start
  // and end as hexadecimal); the range is therefore never empty.
  //
  // An empty `end` is always refused: no byte string sorts below it. Callers
  // that receive a shard's end key from outside, where an empty end key can
  // mean "unbounded above" (see common::shard::HandleRange), should test
  // `is_unbounded_end` first to tell that case apart in their logs.
  static base::Result<HandleRange> half_open(std::string_view start, std::string_view end);

  // True when `end` is the empty key, which `half_open` refuses whatever the
  // start is, while the node-side range type reads it as "no upper bound".
  static bool is_unbounded_end(std::string_view end) { return end.empty(); }

  // start <= h < end.
  bool contains(const Handle& h) const { return contains_bytes(h.bytes()); }
  bool contains_bytes(std::string_view h) const;

  // References live as long as this range.
  const Handle& start() const { return start_; }
  const Handle& end() const { return end_; }

  // "HandleRange { start: 0a, end: 0b }", the form used in log lines.
  std::string debug_string() const;

  friend bool operator==(const HandleRange&, const HandleRange&) = default;

 private:
  HandleRange(Handle start, Handle end) : start_(std::move(start)), end_(std::move(end)) {}

  Handle start_;
  Handle end_;
};

}  // namespace vorn::shard::utils::handle

// "{}" and "{:?}" both give the debug form.
template <>
struct fmt::formatter<vorn::shard::utils::handle::HandleRange> {
  constexpr auto parse(format_parse_context& ctx) -> decltype(ctx.begin()) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '?') ++it;
    if (it != ctx.end() && *it != '}') throw format_error("invalid format for HandleRange");
    return it;
  }
  template <typename FormatContext>
  auto format(const vorn::shard::utils::handle::HandleRange& r, FormatContext& ctx) const
      -> decltype(ctx.out()) {
    return fmt::format_to(ctx.out(), "{}", r.debug_string());
  }
};
