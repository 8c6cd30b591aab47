/*
 * Packs term infos into blocks and reads single ones back by ordinal. The writer gathers up to 256
 * infos, then turns them into one fixed-size meta and a byte-aligned run of bit-packed records;
 * serialize() closes the last block and puts a 16-byte head before metas and bits. The reader
 * checks the head and every meta once on opening, so get() can compute positions without further
 * checks. Both sides must agree on the field order in the meta and in the records, and on a
 * record's end being the start held by the next one.
 */
#include "fulmex/src/termdict/term_info_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace fulmex::termdict {
namespace {

using common::IoError;

// Appends the lowest `width` bytes of `v`, at most 8, and drops higher ones silently, so callers
// must know that the value fits. Width 0 appends nothing, which BitWriter::flush relies on.
void put_le(std::vector<uint8_t>& out, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Bytes beyond `width` count as zero, so a tail of fewer than 8 bytes gives a valid word. The cast
// comes before the shift because a promoted int could not hold shifts of 32 and more.
uint64_t get_le(const uint8_t* p, int width) {
  uint64_t v = 0;
  for (int i = 0; i < width; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

// 0 needs 0 bits and 300 needs 9. From 57 bits up the answer is 64, a width that
// TermInfoStore::open refuses.
uint8_t num_bits(uint64_t v) {
  const auto n = static_cast<uint8_t>(std::bit_width(v));
  return n > MAX_READ_NBITS ? 64 : n;
}

// Appends values LSB first to a little-endian bit stream.
class BitWriter {
 public:
  explicit BitWriter(std::vector<uint8_t>& out) : out_(out) {}
  void write(uint64_t v, unsigned width) {
    // Between calls nbits_ is below 64 and acc_ holds that many pending bits with zeros above
    // them, so the shift by nbits_ is defined and the OR cannot disturb earlier values.
    if (width == 0) return;
    if (width < 64) v &= (uint64_t{1} << width) - 1;
    acc_ |= v << nbits_;
    const unsigned total = nbits_ + width;
    if (total >= 64) {
      put_le(out_, acc_, 8);
      // Keeps the part of `v` that did not fit. With 60 bits pending and a width of 9, four bits
      // complete the word and v >> 4 leaves 5. With none pending nothing is left over, and the
      // shift by 64 would be undefined.
      acc_ = nbits_ == 0 ? 0 : v >> (64 - nbits_);
      nbits_ = total - 64;
    } else {
      nbits_ = total;
    }
  }
  // Completes the last byte with zero bits.
  void flush() {
    // Rounds up to whole bytes, so 45 pending bits take 6. The destructor does not flush: without
    // this call the last bits are lost.
    put_le(out_, acc_, static_cast<int>((nbits_ + 7) / 8));
    acc_ = 0;
    nbits_ = 0;
  }

 private:
  std::vector<uint8_t>& out_;
  uint64_t acc_ = 0;
  unsigned nbits_ = 0;
};

// w <= 56 bits at bit `pos`; bytes past the end read as zero.
inline uint64_t read_bits(const uint8_t* data, size_t len, uint64_t pos, uint8_t width) {
  if (width == 0) return 0;
  const uint64_t byte = pos / 8;
  uint64_t word = 0;
  // Loads 8 bytes at once from any alignment. The value starts at most 7 bits into the word, so 7
  // + 56 = 63 bits are enough and one load covers every permitted width. Near the end the
  // remaining bytes are gathered singly to avoid reading past the buffer.
  if (byte + 8 <= len) {
    std::memcpy(&word, data + byte, 8);
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  } else if (byte < len) {
    word = get_le(data + byte, static_cast<int>(len - byte));
  }
  return (word >> (pos % 8)) & ((uint64_t{1} << width) - 1);
}

IoError eof() { return IoError(IoError::Kind::kUnexpectedEof, "failed to fill whole buffer"); }

}  // namespace

// 8 + 4 + 8 + 4 + 8 + 4 + 3 = 39 bytes. Ranges are kept as a start and a four-byte length, which
// is why write_term_info limits the lengths.
void TermInfoBlockMeta::serialize(std::vector<uint8_t>& out) const {
  put_le(out, offset, 8);
  put_le(out, ref_term_info.doc_freq, 4);
  put_le(out, ref_term_info.postings_range.start, 8);
  put_le(out, ref_term_info.postings_range.end - ref_term_info.postings_range.start, 4);
  put_le(out, ref_term_info.positions_range.start, 8);
  put_le(out, ref_term_info.positions_range.end - ref_term_info.positions_range.start, 4);
  out.push_back(doc_freq_nbits);
  out.push_back(postings_offset_nbits);
  out.push_back(positions_offset_nbits);
}

TermInfoBlockMeta TermInfoBlockMeta::deserialize(const uint8_t* p) {
  TermInfoBlockMeta m;
  m.offset = get_le(p, 8);
  m.ref_term_info.doc_freq = static_cast<uint32_t>(get_le(p + 8, 4));
  const uint64_t postings_start = get_le(p + 12, 8);
  m.ref_term_info.postings_range = {postings_start, postings_start + get_le(p + 20, 4)};
  const uint64_t positions_start = get_le(p + 24, 8);
  m.ref_term_info.positions_range = {positions_start, positions_start + get_le(p + 32, 4)};
  m.doc_freq_nbits = p[36];
  m.postings_offset_nbits = p[37];
  m.positions_offset_nbits = p[38];
  return m;
}

common::IoResult<void> TermInfoStoreWriter::write_term_info(const TermInfo& info) {
  constexpr uint64_t kMaxLen = 0xFFFF'FFFFULL;
  // The differences are unsigned, so a range that ends before it starts wraps to a huge length and
  // is refused too. The check precedes any change, so a refused info takes no ordinal and the
  // writer can go on.
  if (info.postings_range.end - info.postings_range.start > kMaxLen ||
      info.positions_range.end - info.positions_range.start > kMaxLen) {
    return IoError(IoError::Kind::kInvalidInput,
                   fmt::format("term info ranges must each be below 4 GiB, got postings {} bytes and "
                               "positions {} bytes",
                               info.postings_range.end - info.postings_range.start,
                               info.positions_range.end - info.positions_range.start));
  }
  ++num_terms_;
  pending_.push_back(info);
  if (pending_.size() >= BLOCK_LEN) flush_block();
  return {};
}

void TermInfoStoreWriter::flush_block() {
  if (pending_.empty()) return;
  const TermInfo& ref = pending_.front();
  const TermInfo& last = pending_.back();
  // The largest offset in the block: starts increase and none passes the last end, so its width
  // suits every offset. For postings 100-130, 130-140 and 140-200 it is 100, which needs 7 bits.
  const uint64_t postings_end = last.postings_range.end - ref.postings_range.start;
  const uint64_t positions_end = last.positions_range.end - ref.positions_range.start;
  uint32_t max_doc_freq = 0;
  // Starts at 1 because the first info's doc_freq is stored whole in the meta and should not widen
  // the records.
  for (size_t i = 1; i < pending_.size(); ++i) max_doc_freq = std::max(max_doc_freq, pending_[i].doc_freq);

  TermInfoBlockMeta meta;
  // Taken before the records are appended, so it marks where they begin. Each block ends with a
  // flush, so this is a whole byte position.
  meta.offset = term_info_bits_.size();
  meta.ref_term_info = ref;
  meta.doc_freq_nbits = num_bits(max_doc_freq);
  meta.postings_offset_nbits = num_bits(postings_end);
  meta.positions_offset_nbits = num_bits(positions_end);
  meta.serialize(block_meta_bytes_);

  BitWriter bits(term_info_bits_);
  for (size_t i = 1; i < pending_.size(); ++i) {
    bits.write(pending_[i].postings_range.start - ref.postings_range.start, meta.postings_offset_nbits);
    bits.write(pending_[i].positions_range.start - ref.positions_range.start, meta.positions_offset_nbits);
    bits.write(pending_[i].doc_freq, meta.doc_freq_nbits);
  }
  // A closing record without doc_freq. Records hold starts alone and an info's end is read from
  // the next record, so the last info needs this one. A block with a single info consists of just
  // this record.
  bits.write(postings_end, meta.postings_offset_nbits);
  bits.write(positions_end, meta.positions_offset_nbits);
  bits.flush();
  // Comes last because `ref` and `last` point into pending_.
  pending_.clear();
}

common::IoResult<uint64_t> TermInfoStoreWriter::serialize(common::Write& writer) {
  // Must run before the head is built, since it may add a meta and so change the length written
  // there.
  flush_block();
  std::vector<uint8_t> head;
  put_le(head, block_meta_bytes_.size(), 8);
  put_le(head, num_terms_, 8);
  for (const std::vector<uint8_t>* part : {&head, &block_meta_bytes_, &term_info_bits_}) {
    auto r = writer.write_all(*part);
    if (!r.ok()) return std::move(r).error();
  }
  return uint64_t{16} + block_meta_bytes_.size() + term_info_bits_.size();
}

common::IoResult<TermInfoStore> TermInfoStore::open(ownedbytes::OwnedBytes data) {
  if (data.len() < 16) return eof();
  const uint64_t meta_len = get_le(data.data(), 8);
  const uint64_t num_terms = get_le(data.data() + 8, 8);
  // Subtracting from the length, known to be at least 16, cannot wrap, whereas 16 + meta_len could
  // for a corrupt value.
  if (meta_len > data.len() - 16) {
    return IoError(IoError::Kind::kInvalidData,
                   fmt::format("term info block metas of {} bytes exceed the {} bytes of the store",
                               meta_len, data.len() - 16));
  }
  // Rounds up without adding 255 first, which would wrap for counts near 2^64. The next test
  // divides meta_len instead of multiplying num_blocks for the same reason; 300 terms need 2
  // blocks and so 78 bytes.
  const uint64_t num_blocks = num_terms / BLOCK_LEN + (num_terms % BLOCK_LEN != 0 ? 1 : 0);
  if (meta_len % TERM_INFO_BLOCK_META_LEN != 0 || meta_len / TERM_INFO_BLOCK_META_LEN != num_blocks) {
    return IoError(IoError::Kind::kInvalidData,
                   fmt::format("term info block metas of {} bytes do not fit {} terms", meta_len, num_terms));
  }
  TermInfoStore store;
  store.num_terms_ = num_terms;
  store.block_meta_bytes_ = data.slice(16, 16 + meta_len);
  store.term_info_bits_ = data.slice(16 + meta_len, data.len());
  for (uint64_t b = 0; b < num_blocks; ++b) {
    const TermInfoBlockMeta meta =
        TermInfoBlockMeta::deserialize(store.block_meta_bytes_.data() + b * TERM_INFO_BLOCK_META_LEN);
    // An offset equal to the length is allowed, because a block whose widths are all 0 has no
    // bits. A larger one would make the subtraction in get() wrap.
    if (meta.doc_freq_nbits > MAX_READ_NBITS || meta.postings_offset_nbits > MAX_READ_NBITS ||
        meta.positions_offset_nbits > MAX_READ_NBITS || meta.offset > store.term_info_bits_.len()) {
      return IoError(IoError::Kind::kInvalidData,
                     fmt::format("term info block {} is corrupt: offset {} in {} bytes, widths {}, {}, {}", b,
                                 meta.offset, store.term_info_bits_.len(), meta.doc_freq_nbits,
                                 meta.postings_offset_nbits, meta.positions_offset_nbits));
    }
  }
  return store;
}

TermInfo TermInfoStore::get(uint64_t ord) const {
  const uint64_t block = ord / BLOCK_LEN;
  const uint64_t j = ord % BLOCK_LEN;
  const TermInfoBlockMeta meta =
      TermInfoBlockMeta::deserialize(block_meta_bytes_.data() + block * TERM_INFO_BLOCK_META_LEN);
  if (j == 0) return meta.ref_term_info;
  const uint8_t* data = term_info_bits_.data() + meta.offset;
  const size_t len = term_info_bits_.len() - meta.offset;
  const uint64_t n = meta.num_bits();
  // The block's first info has no record, so info j sits at record j - 1. With widths 7, 6 and 3 a
  // record has 16 bits, and ordinal 2 starts at bit 16.
  const uint64_t base = (j - 1) * n;
  const uint8_t pw = meta.postings_offset_nbits;
  const uint8_t qw = meta.positions_offset_nbits;
  const uint64_t ps = meta.ref_term_info.postings_range.start;
  const uint64_t qs = meta.ref_term_info.positions_range.start;
  TermInfo info;
  info.postings_range.start = ps + read_bits(data, len, base, pw);
  info.positions_range.start = qs + read_bits(data, len, base + pw, qw);
  info.doc_freq = static_cast<uint32_t>(read_bits(data, len, base + pw + qw, meta.doc_freq_nbits));
  // The end is the start field of the following record, or of the closing record for the block's
  // last info. In that example ordinal 2 reads 100 at bit 32, and 100 + 100 gives its postings end
  // of 200.
  info.postings_range.end = ps + read_bits(data, len, base + n, pw);
  info.positions_range.end = qs + read_bits(data, len, base + n + pw, qw);
  return info;
}

}  // namespace fulmex::termdict
