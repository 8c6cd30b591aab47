/*
 * Decodes three delta encodings that build on one another. Packed integers come first; byte arrays
 * with delta lengths read their lengths that way and slice the bytes that follow; prefix-sharing
 * arrays read prefix lengths, then suffixes as such byte arrays, and join them. `consumed` carries
 * the end of one stream to the start of the next. Malformed input yields kDataCorruption, possibly
 * with `out` partly filled. The string views point into the input and must not outlive it.
 */
#include "parquet/delta_encoding.h"

#include <fmt/format.h>

namespace vorn::parquet {

using base::Error;
using base::ErrorKind;
using base::Result;
using base::Status;

namespace {

Error bad(std::string_view what) {
  return Error(ErrorKind::kDataCorruption, fmt::format("delta encoding: {}", what));
}

class Cursor {
 public:
  explicit Cursor(std::string_view b) : b_(b) {}
  size_t pos() const { return pos_; }
  size_t left() const { return b_.size() - pos_; }
  // Seven bits per byte, lowest group first, with the top bit set while more follow: 0xAC 0x02
  // gives 44 + 2 * 128 = 300.
  Result<uint64_t> uleb() {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ >= b_.size()) return bad("stream ends inside a number");
      const uint8_t c = static_cast<uint8_t>(b_[pos_++]);
      v |= static_cast<uint64_t>(c & 0x7F) << shift;
      if ((c & 0x80) == 0) return v;
    }
    return bad("number longer than 10 bytes");
  }
  // Signs alternate so that small magnitudes stay short: 0, 1, 2, 3 decode to 0, -1, 1, -2.
  Result<int64_t> zigzag() {
    VORN_ASSIGN_OR_RETURN(uint64_t z, uleb());
    return static_cast<int64_t>(z >> 1) ^ -static_cast<int64_t>(z & 1);
  }
  Result<uint8_t> byte() {
    if (pos_ >= b_.size()) return bad("stream ends inside a block header");
    return static_cast<uint8_t>(b_[pos_++]);
  }
  // The value of `width` bits at bit `bit` of the `bytes` bytes from here.
  uint64_t bits_at(uint64_t bit, int width) const {
    uint64_t v = 0;
    // Takes from each byte what it still holds of the value, low bits first. Five bits at bit 6
    // are two from the first byte and three from the next. Nothing is bounds-checked here, so the
    // caller must first check that the whole miniblock is present. A width of 0 reads nothing and
    // gives 0.
    for (int got = 0; got < width;) {
      const uint64_t at = bit + static_cast<uint64_t>(got);
      const uint8_t c = static_cast<uint8_t>(b_[pos_ + at / 8]);
      const int off = static_cast<int>(at % 8);
      const int take = std::min(8 - off, width - got);
      v |= static_cast<uint64_t>((c >> off) & ((1u << take) - 1)) << got;
      got += take;
    }
    return v;
  }
  void skip(size_t n) { pos_ += n; }

 private:
  std::string_view b_;
  size_t pos_ = 0;
};

}  // namespace

Status decode_delta_binary_packed(std::string_view bytes, size_t count, std::vector<int64_t>& out,
                                  size_t* consumed) {
  Cursor c(bytes);
  VORN_ASSIGN_OR_RETURN(uint64_t block_size, c.uleb());
  VORN_ASSIGN_OR_RETURN(uint64_t minis, c.uleb());
  VORN_ASSIGN_OR_RETURN(uint64_t total, c.uleb());
  VORN_ASSIGN_OR_RETURN(int64_t first, c.zigzag());
  // Miniblocks of a multiple of 32 values fill whole bytes at any width: 32 values of 3 bits take
  // 12. The limits also keep `minis` at 32,768 or less, which bounds the width list allocated per
  // block.
  if (block_size == 0 || block_size % 128 != 0 || block_size > (1u << 20) || minis == 0 ||
      block_size % minis != 0 || (block_size / minis) % 32 != 0) {
    return bad(fmt::format("block of {} values in {} miniblocks", block_size, minis));
  }
  if (total != count) return bad(fmt::format("stream of {} values where {} are expected", total, count));
  out.clear();
  out.reserve(count);
  const uint64_t per_mini = block_size / minis;
  // The sum is kept unsigned so that deltas wrap around, where signed overflow would be undefined.
  uint64_t value = static_cast<uint64_t>(first);
  if (count > 0) out.push_back(first);
  while (out.size() < count) {
    VORN_ASSIGN_OR_RETURN(int64_t min_delta, c.zigzag());
    std::vector<uint8_t> widths(minis);
    // A block header lists a width for each of its miniblocks, even those after the last value, so
    // all are read. Only the widths of miniblocks actually decoded are checked.
    for (auto& w : widths) {
      VORN_ASSIGN_OR_RETURN(w, c.byte());
    }
    for (uint64_t m = 0; m < minis && out.size() < count; ++m) {
      const int w = widths[m];
      if (w > 64) return bad(fmt::format("miniblock bit width {}", w));
      const uint64_t mini_bytes = per_mini * static_cast<uint64_t>(w) / 8;
      if (mini_bytes > c.left()) return bad("miniblock past the end");
      for (uint64_t i = 0; i < per_mini && out.size() < count; ++i) {
        value += static_cast<uint64_t>(min_delta) + c.bits_at(i * static_cast<uint64_t>(w), w);
        out.push_back(static_cast<int64_t>(value));
      }
      // Skips the whole miniblock even if `count` was reached inside it, so `consumed` points past
      // the padding.
      c.skip(mini_bytes);
    }
  }
  *consumed = c.pos();
  return {};
}

Status decode_delta_length_byte_array(std::string_view bytes, size_t count, std::vector<std::string_view>& out) {
  std::vector<int64_t> lengths;
  size_t used = 0;
  VORN_RETURN_IF_ERROR(decode_delta_binary_packed(bytes, count, lengths, &used));
  out.clear();
  out.reserve(count);
  size_t pos = used;
  for (int64_t len : lengths) {
    // `pos` never exceeds the size, so the subtraction cannot wrap, while adding `len` to `pos`
    // might.
    if (len < 0 || static_cast<uint64_t>(len) > bytes.size() - pos) {
      return bad(fmt::format("byte array of {} bytes past the end", len));
    }
    out.push_back(bytes.substr(pos, static_cast<size_t>(len)));
    pos += static_cast<size_t>(len);
  }
  return {};
}

Status decode_delta_byte_array(std::string_view bytes, size_t count, uint64_t max_bytes,
                               std::vector<std::string>& out) {
  std::vector<int64_t> prefixes;
  size_t used = 0;
  VORN_RETURN_IF_ERROR(decode_delta_binary_packed(bytes, count, prefixes, &used));
  std::vector<std::string_view> suffixes;
  VORN_RETURN_IF_ERROR(decode_delta_length_byte_array(bytes.substr(used), count, suffixes));
  out.clear();
  out.reserve(count);
  uint64_t total = 0;
  for (size_t i = 0; i < count; ++i) {
    // The first value has no predecessor, so its prefix must be 0. After "apple", a prefix of 3
    // and the suffix "ly" give "apply".
    const size_t prev = i == 0 ? 0 : out.back().size();
    if (prefixes[i] < 0 || static_cast<uint64_t>(prefixes[i]) > prev) {
      return bad(fmt::format("prefix of {} bytes of a value of {}", prefixes[i], prev));
    }
    // Counts the rebuilt lengths, since repeated prefixes can make the output far larger than the
    // input. The check comes before the value is allocated.
    total += static_cast<uint64_t>(prefixes[i]) + suffixes[i].size();
    if (total > max_bytes) return bad("values exceed the bytes a read may take");
    std::string v;
    v.reserve(static_cast<size_t>(prefixes[i]) + suffixes[i].size());
    if (i > 0) v.append(out.back(), 0, static_cast<size_t>(prefixes[i]));
    v.append(suffixes[i]);
    out.push_back(std::move(v));
  }
  return {};
}

}  // namespace vorn::parquet
