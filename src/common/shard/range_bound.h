// One end of a key range that may be open: below every key, a key, or above
// every key. Used to look shards up by key range.
#pragma once

#include <compare>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace vorn::common::shard {

// Below every key.
struct NegInf {
  friend bool operator==(const NegInf&, const NegInf&) = default;
};
// A key, compared as a row handle (unsigned bytewise); may be empty.
struct Key {
  std::string bytes;
  friend bool operator==(const Key&, const Key&) = default;
};
// Above every key.
struct PosInf {
  friend bool operator==(const PosInf&, const PosInf&) = default;
};

class RangeBound {
 public:
  RangeBound(NegInf v) : v_(v) {}          // NOLINT: a bound is its alternative
  RangeBound(Key v) : v_(std::move(v)) {}  // NOLINT
  RangeBound(PosInf v) : v_(v) {}          // NOLINT

  bool is_neg_inf() const { return std::holds_alternative<NegInf>(v_); }
  bool is_key() const { return std::holds_alternative<Key>(v_); }
  bool is_pos_inf() const { return std::holds_alternative<PosInf>(v_); }

  // The key's bytes. Precondition: is_key(). The reference lives as long as
  // this bound is unchanged.
  const std::string& key() const { return std::get<Key>(v_).bytes; }

  // Equality that ignores trailing zero bytes of keys: 61 62 equals
  // 61 62 00 00, and the empty key equals any key of zero bytes only. An
  // infinite bound equals only the same infinity.
  static bool effective_eq(const RangeBound& a, const RangeBound& b);

  // "-inf", the key as lowercase hexadecimal, or "inf".
  std::string debug_string() const;

  // Exact equality: keys must match byte for byte (see effective_eq).
  friend bool operator==(const RangeBound&, const RangeBound&) = default;
  // NegInf < every Key < PosInf; keys compare bytewise, unsigned, a proper
  // prefix first. Trailing zero bytes are significant here.
  friend std::strong_ordering operator<=>(const RangeBound& a, const RangeBound& b);

 private:
  std::variant<NegInf, Key, PosInf> v_;
};

}  // namespace vorn::common::shard

// "{}" and "{:?}" both give the debug form.
template <>
struct fmt::formatter<vorn::common::shard::RangeBound> {
  constexpr auto parse(format_parse_context& ctx) -> decltype(ctx.begin()) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '?') ++it;
    if (it != ctx.end() && *it != '}') throw format_error("invalid format for RangeBound");
    return it;
  }
  template <typename FormatContext>
  auto format(const vorn::common::shard::RangeBound& b, FormatContext& ctx) const
      -> decltype(ctx.out()) {
    return fmt::format_to(ctx.out(), "{}", b.debug_string());
  }
};
