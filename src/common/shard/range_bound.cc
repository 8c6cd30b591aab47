/*
 * Gives bounds a total order, a looser equality and a printable form. Comparisons go by the kind
 * of bound first and look at bytes only when both sides are keys.
 */
#include "common/shard/range_bound.h"

#include <algorithm>

#include "codec/hex.h"
#include "vorn_shard/utils/handle.h"

namespace vorn::common::shard {

namespace {

// The alternative's rank in the order of bounds.
int rank(const RangeBound& b) { return b.is_neg_inf() ? 0 : b.is_key() ? 1 : 2; }

}  // namespace

bool RangeBound::effective_eq(const RangeBound& a, const RangeBound& b) {
  // The empty key ranks 1 and NegInf 0, so they differ.
  if (!a.is_key() || !b.is_key()) return rank(a) == rank(b);
  std::string_view shorter = a.key();
  std::string_view longer = b.key();
  // Swaps only the views; the keys stay untouched.
  if (shorter.size() > longer.size()) std::swap(shorter, longer);
  if (longer.substr(0, shorter.size()) != shorter) return false;
  const std::string_view rest = longer.substr(shorter.size());
  // An empty rest passes, which covers identical keys.
  return std::all_of(rest.begin(), rest.end(), [](char c) { return c == '\0'; });
}

std::string RangeBound::debug_string() const {
  if (is_neg_inf()) return "-inf";
  if (is_pos_inf()) return "inf";
  return codec::hex_lower(key());
}

std::strong_ordering operator<=>(const RangeBound& a, const RangeBound& b) {
  if (a.is_key() && b.is_key()) {
    return vorn::shard::utils::handle::compare_handle_bytes(a.key(), b.key());
  }
  // At most one side is a key here, so equal ranks mean the same infinity.
  return rank(a) <=> rank(b);
}

}  // namespace vorn::common::shard
