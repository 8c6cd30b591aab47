/*
 * Stores the byte range and first ordinal of blocks compactly and finds them again by block number
 * or by ordinal. The writer gathers blocks into groups; flush_block fits one line through a
 * group's starts and another through its ordinals, puts slopes and widths into a fixed-size
 * record, and packs the distances from the lines into a bit stream. The reader evaluates the line
 * at the wanted position and adds the stored distance. Both sides compute bit positions and bias
 * for themselves, so they must change together.
 */
#include "fulmex/sstable/block_addr_store.h"

#include <bit>

#include "fulmex/common/little_endian.h"

namespace fulmex::sstable {
namespace {

// Position j in a group, counted from 1, and a value relative to the group's first block. slope_of
// divides by j, so it must not be 0.
struct Point {
  uint64_t j;
  uint64_t v;
};

// The line through the two points of extreme v/j ratios (ratios compared as
// u32, the later point winning ties), rounded: it follows the average block
// size (or key count) so that residuals stay small.
uint32_t slope_of(const std::vector<Point>& pts) {
  // With no points, as for the ordinals of a one-block group, these defaults give (0 + 1) / 2 = 0.
  Point lo{1, 0};
  Point hi{1, 0};
  if (!pts.empty()) {
    lo = hi = pts[0];
    uint32_t lo_r = static_cast<uint32_t>(lo.v / lo.j);
    uint32_t hi_r = lo_r;
    for (size_t i = 1; i < pts.size(); ++i) {
      const uint32_t r = static_cast<uint32_t>(pts[i].v / pts[i].j);
      if (r <= lo_r) { lo = pts[i]; lo_r = r; }
      if (r >= hi_r) { hi = pts[i]; hi_r = r; }
    }
  }
  // Adding js / 2 rounds to nearest. Values 100, 220, 330 at j = 1, 2, 3 have ratios 100, 110,
  // 110, so the extremes are the first and third points and the slope is (430 + 2) / 4 = 108.
  const uint64_t js = lo.j + hi.j;
  return static_cast<uint32_t>((lo.v + hi.v + js / 2) / js);
}

// The bit length b of the largest deviation from the line (64 once it
// reaches 2^56, beyond what an 8-byte read can carry).
unsigned deviation_bits(const std::vector<Point>& pts, uint32_t slope) {
  uint64_t d = 0;
  for (const Point& p : pts) {
    // A point below the line wraps around; read as signed it is negative, and is then negated.
    // With slope 108 the values 100, 220, 330 deviate by -8, 4 and 6, so d = 8 and takes 4 bits.
    const uint64_t diff = p.v - p.j * slope;
    const uint64_t mag = static_cast<int64_t>(diff) < 0 ? uint64_t{0} - diff : diff;
    if (mag > d) d = mag;
  }
  if (d >= (uint64_t{1} << 56)) return 64;
  return static_cast<unsigned>(std::bit_width(d));
}

// Added to a deviation to make it non-negative: with b = 4 the bias 16 turns -8, 4, 6 into 8, 20,
// 22, which fit in b + 1 = 5 bits. A shift by 64 would be undefined.
uint64_t bias(unsigned b) { return b >= 64 ? 0 : uint64_t{1} << b; }

// Appends values low bits first, filling each byte from its lowest bit. A new writer opens a fresh
// byte, which lets every group begin at a whole byte offset.
class BitWriter {
 public:
  explicit BitWriter(std::vector<uint8_t>& out) : out_(out) {}
  void write(uint64_t v, unsigned width) {
    for (unsigned done = 0; done < width;) {
      if (used_ == 0) out_.push_back(0);
      const unsigned take = std::min(width - done, 8 - used_);
      // Shifting a 64-bit value by 64 or more is undefined, so bits past the 64th are written as
      // zeros.
      const uint64_t part = done < 64 ? (v >> done) & ((uint64_t{1} << take) - 1) : 0;
      out_.back() |= static_cast<uint8_t>(part << used_);
      used_ = (used_ + take) % 8;
      done += take;
    }
  }

 private:
  std::vector<uint8_t>& out_;
  unsigned used_ = 0;
};

// `width` (<= 64) bits at bit position `pos`; bytes past the end read as 0.
uint64_t read_bits(std::span<const uint8_t> bits, uint64_t pos, unsigned width) {
  if (width == 0) return 0;
  const uint64_t byte = pos / 8;
  unsigned __int128 word = 0;
  // 64 bits that start up to 7 bits into a byte reach 71 bits, hence nine bytes and a 128-bit
  // word.
  for (unsigned i = 0; i < 9; ++i) {
    if (byte + i < bits.size()) word |= static_cast<unsigned __int128>(bits[byte + i]) << (8 * i);
  }
  word >>= pos % 8;
  const uint64_t mask = width >= 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1;
  return static_cast<uint64_t>(word) & mask;
}

}  // namespace

void BlockAddrBlockMetadata::serialize(std::vector<uint8_t>& out) const {
  uint8_t rec[kGroupRecordLen];
  common::store_le64(rec, offset);
  common::store_le64(rec + 8, ref_start);
  common::store_le64(rec + 16, ref_ordinal);
  for (int i = 0; i < 4; ++i) rec[24 + i] = static_cast<uint8_t>(start_slope >> (8 * i));
  for (int i = 0; i < 4; ++i) rec[28 + i] = static_cast<uint8_t>(ordinal_slope >> (8 * i));
  // ordinal_width comes first here, although in the bit stream the start residual precedes the
  // ordinal one; deserialize expects this order.
  rec[32] = ordinal_width;
  rec[33] = start_width;
  rec[34] = static_cast<uint8_t>(num_blocks_minus_one);
  rec[35] = static_cast<uint8_t>(num_blocks_minus_one >> 8);
  out.insert(out.end(), rec, rec + kGroupRecordLen);
}

BlockAddrBlockMetadata BlockAddrBlockMetadata::deserialize(std::span<const uint8_t> b) {
  BlockAddrBlockMetadata m;
  m.offset = common::load_le64(b.data());
  m.ref_start = common::load_le64(b.data() + 8);
  m.ref_ordinal = common::load_le64(b.data() + 16);
  m.start_slope = static_cast<uint32_t>(common::load_le64(b.data() + 24));
  m.ordinal_slope = static_cast<uint32_t>(common::load_le64(b.data() + 24) >> 32);
  m.ordinal_width = b[32];
  m.start_width = b[33];
  m.num_blocks_minus_one = static_cast<uint16_t>(b[34] | (b[35] << 8));
  return m;
}

std::optional<BlockLocation> BlockAddrBlockMetadata::deserialize_block_addr(
    std::span<const uint8_t> bits, size_t j) const {
  if (j > num_blocks_minus_one || start_width > 64 || ordinal_width > 64) return std::nullopt;
  const uint64_t stride = uint64_t{start_width} + ordinal_width;
  // The end of block j is the start at position j + 1, the last field read. With widths 5 and 2, j
  // = 2 needs 2 * 7 + 5 = 19 bits, so 3 bytes.
  const uint64_t needed_bits = j * stride + start_width;
  if (bits.size() < (needed_bits + 7) / 8) return std::nullopt;
  const uint64_t sbias = start_width == 0 ? 0 : bias(start_width - 1u);
  const uint64_t obias = ordinal_width == 0 ? 0 : bias(ordinal_width - 1u);
  // Start residual of position i (1..n+1) is at bit (i-1)*stride, the
  // ordinal residual of position i (1..n) right after it.
  auto start_at = [&](uint64_t i) {
    if (i == 0) return ref_start;
    const uint64_t r = read_bits(bits, (i - 1) * stride, start_width);
    return ref_start + i * start_slope + r - sbias;
  };
  BlockLocation loc;
  loc.byte_range = ByteRange{start_at(j), start_at(j + 1)};
  if (j == 0) {
    loc.first_ordinal = ref_ordinal;
  } else {
    const uint64_t q = read_bits(bits, (j - 1) * stride + start_width, ordinal_width);
    loc.first_ordinal = ref_ordinal + j * ordinal_slope + q - obias;
  }
  return loc;
}

void BlockAddrStoreWriter::write_block_meta(const BlockLocation& loc) {
  pending_.push_back(loc);
  if (pending_.size() == kBlocksPerGroup) flush_block();
}

void BlockAddrStoreWriter::flush_block() {
  if (pending_.empty()) return;
  const size_t k = pending_.size();
  BlockAddrBlockMetadata m;
  m.offset = bits_.size();
  m.ref_start = pending_[0].byte_range.start;
  m.ref_ordinal = pending_[0].first_ordinal;
  m.num_blocks_minus_one = static_cast<uint16_t>(k - 1);

  std::vector<Point> starts;
  std::vector<Point> ords;
  for (size_t j = 1; j < k; ++j) {
    starts.push_back({j, pending_[j].byte_range.start - m.ref_start});
    ords.push_back({j, pending_[j].first_ordinal - m.ref_ordinal});
  }
  // The final point is the end of the last block. Other ends are not stored: a block is taken to
  // end where the next starts, so blocks in a group must be contiguous.
  starts.push_back({k, pending_[k - 1].byte_range.end - m.ref_start});

  m.start_slope = slope_of(starts);
  m.ordinal_slope = slope_of(ords);
  const unsigned sb = deviation_bits(starts, m.start_slope);
  const unsigned ob = deviation_bits(ords, m.ordinal_slope);
  m.start_width = static_cast<uint8_t>(sb + 1);
  m.ordinal_width = static_cast<uint8_t>(ob + 1);
  m.serialize(records_);

  BitWriter w(bits_);
  for (size_t j = 1; j <= k; ++j) {
    const Point& s = starts[j - 1];
    w.write(s.v - s.j * m.start_slope + bias(sb), m.start_width);
    if (j < k) {
      const Point& o = ords[j - 1];
      w.write(o.v - o.j * m.ordinal_slope + bias(ob), m.ordinal_width);
    }
  }
  pending_.clear();
}

// Emits flushed groups alone: blocks still in pending_ are left out, so flush_block has to run
// first for a last, partly filled group.
void BlockAddrStoreWriter::serialize(std::vector<uint8_t>& out) const {
  uint8_t len[8];
  common::store_le64(len, records_.size());
  out.insert(out.end(), len, len + 8);
  out.insert(out.end(), records_.begin(), records_.end());
  out.insert(out.end(), bits_.begin(), bits_.end());
}

std::optional<BlockAddrStore> BlockAddrStore::open(ownedbytes::OwnedBytes bytes) {
  if (bytes.len() < 8) return std::nullopt;
  const uint64_t m = common::load_le64(bytes.data());
  // Compared this way round because m + 8 could overflow for a huge m.
  if (m > bytes.len() - 8) return std::nullopt;
  BlockAddrStore s;
  s.records_ = bytes.slice(8, 8 + m);
  s.bits_ = bytes.slice(8 + m, bytes.len());
  return s;
}

std::span<const uint8_t> BlockAddrStore::group_bits(const BlockAddrBlockMetadata& m) const {
  if (m.offset > bits_.len()) return {};
  return bits_.as_span().subspan(m.offset);
}

std::optional<BlockLocation> BlockAddrStore::get(uint64_t b) const {
  const uint64_t g = b / kBlocksPerGroup;
  if (g >= num_groups()) return std::nullopt;
  const BlockAddrBlockMetadata m = group(g);
  if (m.offset > bits_.len()) return std::nullopt;
  return m.deserialize_block_addr(group_bits(m), b % kBlocksPerGroup);
}

// Finds the last block whose first ordinal is at most ord, given ascending ordinals. An ord before
// the first block gives block 0, and one past the last key still gives the last block, since no
// key count is checked here.
std::optional<std::pair<uint64_t, BlockLocation>> BlockAddrStore::binary_search_ord(
    uint64_t ord) const {
  const size_t groups = num_groups();
  if (groups == 0) return std::nullopt;
  // First group whose reference ordinal is >= ord.
  size_t lo = 0;
  size_t hi = groups;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (group(mid).ref_ordinal < ord) lo = mid + 1; else hi = mid;
  }
  if (lo < groups && group(lo).ref_ordinal == ord) {
    auto loc = get(lo * kBlocksPerGroup);
    if (!loc) return std::nullopt;
    return std::make_pair(uint64_t{lo} * kBlocksPerGroup, *loc);
  }
  const size_t g = lo == 0 ? 0 : lo - 1;
  const BlockAddrBlockMetadata m = group(g);
  if (m.offset > bits_.len()) return std::nullopt;
  const auto bits = group_bits(m);
  // First position j in 1..n whose first ordinal is >= ord.
  size_t jlo = 1;
  size_t jhi = size_t{m.num_blocks_minus_one} + 1;
  while (jlo < jhi) {
    // mid stays below jhi, so position n, which has no block, is not decoded.
    const size_t mid = jlo + (jhi - jlo) / 2;
    auto loc = m.deserialize_block_addr(bits, mid);
    if (!loc) return std::nullopt;
    if (loc->first_ordinal < ord) jlo = mid + 1; else jhi = mid;
  }
  // jlo is a lower bound, so the wanted block is the one before it unless jlo matches exactly. For
  // first ordinals 0, 10, 22, both 15 and 22 give jlo = 2, then j = 1 for 15 and j = 2 for 22.
  size_t j = jlo - 1;
  if (jlo <= m.num_blocks_minus_one) {
    auto loc = m.deserialize_block_addr(bits, jlo);
    if (loc && loc->first_ordinal == ord) j = jlo;
  }
  const uint64_t b = uint64_t{g} * kBlocksPerGroup + j;
  auto loc = get(b);
  if (!loc) return std::nullopt;
  return std::make_pair(b, *loc);
}

}  // namespace fulmex::sstable
