#include "fulmex/columnar/column_values/line.h"

#include "fulmex/common/vint.h"

namespace fulmex::columnar::column_values {

using common::VInt;

Line Line::train(std::span<const uint64_t> ys, std::span<uint64_t> residuals) {
  auto n = static_cast<uint32_t>(ys.size());
  uint64_t first = ys[0];
  uint64_t last = ys[n - 1];
  bool keep = residuals.size() == ys.size();
  if (n == 1) {
    if (keep) residuals[0] = ys[0];
    return Line{};
  }
  constexpr uint64_t k2Pow32 = uint64_t{1} << 32;
  Line line;
  uint64_t dy = last - first;
  if (dy <= uint64_t{1} << 63) {
    line.slope = dy < k2Pow32 ? (dy << 32) / (n - 1) : 0;
  } else {
    uint64_t ady = first - last;
    line.slope = ady < k2Pow32 ? ~((ady << 32) / (n - 1)) : 0;
  }
  // The intercept: the residual against the slope alone that is smallest
  // once every residual is shifted so that the first code sits just below
  // 2^32; residuals then stay small and unsigned around the line.
  uint64_t shift = first - (k2Pow32 - 1);
  uint64_t best = ys[0];  // eval(0) is 0 with intercept 0
  uint64_t best_key = best - shift;
  if (keep) residuals[0] = best;
  for (uint32_t i = 1; i < n; ++i) {
    uint64_t r = ys[i] - line.eval(i);
    if (keep) residuals[i] = r;
    uint64_t key = r - shift;
    // Strict, so among equal keys the first wins; selects instead of
    // branching, since noisy codes make the branch unpredictable.
    bool better = key < best_key;
    best = better ? r : best;
    best_key = better ? key : best_key;
  }
  line.intercept = best;
  if (keep) {
    for (uint64_t& r : residuals) r -= best;
  }
  return line;
}

IoResult<void> Line::serialize(common::Write& out) const {
  uint8_t buf[2 * VInt::kMaxLen];
  size_t len = VInt::serialize_into(slope, std::span<uint8_t, VInt::kMaxLen>(buf, VInt::kMaxLen));
  len += VInt::serialize_into(intercept,
                              std::span<uint8_t, VInt::kMaxLen>(buf + len, VInt::kMaxLen));
  return out.write_all(std::span<const uint8_t>(buf, len));
}

uint64_t Line::num_bytes() const { return VInt::encoded_len(slope) + VInt::encoded_len(intercept); }

IoResult<Line> Line::deserialize(std::span<const uint8_t>& in) {
  std::span<const uint8_t> rest = in;
  Line line;
  VORN_ASSIGN_OR_RETURN(line.slope, VInt::deserialize_u64(rest));
  VORN_ASSIGN_OR_RETURN(line.intercept, VInt::deserialize_u64(rest));
  in = rest;
  return line;
}

}  // namespace fulmex::columnar::column_values
