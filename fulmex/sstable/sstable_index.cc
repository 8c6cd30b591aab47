/*
 * Turns finished blocks into a searchable index and answers lookups by key, block number or
 * ordinal. While a table is written, the builder gathers one separator and location per block, and
 * serialize writes them as a transducer from separator to block number followed by the address
 * store. A loaded index holds one of three forms in a variant, and each lookup branches on the
 * form held. The block number joins the two halves: a key lookup yields a number, and get_block
 * turns that number into a location.
 */
#include "fulmex/sstable/sstable_index.h"

#include <algorithm>

#include "fulmex/common/little_endian.h"
#include "fulmex/common/write.h"
#include "fulmex/fulmex-fst/raw/builder.h"
#include "fulmex/fulmex-fst/raw/stream.h"
#include "fulmex/sstable/block_reader.h"

namespace fulmex::sstable {
namespace {

IoError corruption() { return IoError(IoError::Kind::kInvalidData, "SSTable corruption"); }

IoError fst_io_error(const fst::raw::FstError& e) {
  return IoError(IoError::Kind::kOther, e.to_string());
}

}  // namespace

// For example, "abcde" against "abxyz" has p = 2, so the 'd' at position 3 becomes 'e' and the
// result is "abce". It still sorts below `next` because byte 2 is unchanged. When `sep` is a
// prefix of `next`, p equals its size, the loop never runs and `sep` stays whole.
void shorten_separator(std::vector<uint8_t>& sep, std::span<const uint8_t> next) {
  const size_t n = std::min(sep.size(), next.size());
  size_t p = 0;
  while (p < n && sep[p] == next[p]) ++p;
  // Position p itself is left alone: raising it could reach next[p].
  for (size_t i = p + 1; i < sep.size(); ++i) {
    // Raising 0xFF would wrap to 0 and sort the separator below the block's last key, so such
    // bytes are passed over.
    if (sep[i] != 0xFF) {
      ++sep[i];
      sep.resize(i + 1);
      return;
    }
  }
}

void SSTableIndexBuilder::add_block(std::span<const uint8_t> last_key, ByteRange range,
                                    uint64_t first_ordinal) {
  blocks_.push_back(Entry{{last_key.begin(), last_key.end()}, BlockLocation{range, first_ordinal}});
}

void SSTableIndexBuilder::shorten_last_separator(std::span<const uint8_t> next_key) {
  shorten_separator(blocks_.back().key, next_key);
}

IoResult<uint64_t> SSTableIndexBuilder::serialize(std::vector<uint8_t>& out) const {
  // A length of 0 tells the caller that no index was written; a lone block needs no search.
  if (blocks_.size() < 2) return uint64_t{0};
  common::VecWriter fst_out(std::move(out));
  auto builder = fst::raw::Builder::new_type(fst_out, 0);
  if (!builder.ok()) return fst_io_error(builder.error());
  for (size_t i = 0; i < blocks_.size(); ++i) {
    // The output is the block's position in blocks_. The address store below is filled in the same
    // order, so one number serves both.
    auto r = builder->insert(blocks_[i].key, i);
    if (!r.ok()) return fst_io_error(r.error());
  }
  auto fst_len = builder->into_inner();
  if (!fst_len.ok()) return fst_io_error(fst_len.error());
  out = std::move(fst_out).take();

  BlockAddrStoreWriter store;
  for (const Entry& e : blocks_) store.write_block_meta(e.loc);
  store.flush_block();
  store.serialize(out);
  // load_v3 needs this length to split the area: everything after the transducer belongs to the
  // address store.
  return *fst_len;
}

SSTableIndex SSTableIndex::single_block(uint64_t data_len) {
  return SSTableIndex(Single{BlockLocation{ByteRange{0, data_len}, 0}});
}

IoResult<SSTableIndex> SSTableIndex::load_v3(ownedbytes::OwnedBytes bytes, uint64_t fst_len) {
  // The lower bound also keeps the two eight-byte reads below inside the buffer, and the upper
  // bound must hold before the split.
  if (fst_len < 32 || fst_len > bytes.len()) return corruption();
  const uint8_t* f = bytes.data();
  const uint64_t version = common::load_le64(f);
  const uint64_t root = common::load_le64(f + fst_len - 8);
  // A root address of 0 is accepted only at exactly 32 bytes, the size of a transducer without
  // keys.
  if ((version != 1 && version != 2) || (root == 0 && fst_len != 32)) return corruption();
  auto [fst_bytes, rest] = bytes.split(fst_len);
  auto fst = fst::raw::Fst::create(std::move(fst_bytes));
  if (!fst.ok()) return corruption();
  auto store = BlockAddrStore::open(std::move(rest));
  if (!store) return corruption();
  return SSTableIndex(V3{std::move(fst).value(), std::move(*store)});
}

// The version-2 index is itself stored as delta-coded blocks, with separators as keys and
// locations as values, so it is read to the end into memory. An area without entries loads as an
// empty list.
IoResult<SSTableIndex> SSTableIndex::load_v2(ownedbytes::OwnedBytes bytes) {
  V2 v2;
  DeltaReader<IndexValueReader> reader{BlockReader(std::move(bytes))};
  for (;;) {
    auto more = reader.advance();
    if (!more.ok()) return corruption();
    if (!*more) break;
    v2.entries.emplace_back(std::vector<uint8_t>(reader.key().begin(), reader.key().end()),
                            reader.value());
  }
  return SSTableIndex(std::move(v2));
}

// With separators "c" and "f", key "c" gives block 0, "d" gives 1 and "g" gives nothing. The
// single-block form has no separator to compare with and gives 0 for every key, so a result never
// proves that the key exists.
std::optional<uint64_t> SSTableIndex::locate_with_key(std::span<const uint8_t> key) const {
  if (std::holds_alternative<Single>(v_)) return uint64_t{0};
  if (const V2* v2 = std::get_if<V2>(&v_)) {
    auto it = std::lower_bound(v2->entries.begin(), v2->entries.end(), key,
                               [](const auto& e, std::span<const uint8_t> k) {
                                 return std::lexicographical_compare(e.first.begin(), e.first.end(),
                                                                     k.begin(), k.end());
                               });
    if (it == v2->entries.end()) return std::nullopt;
    return static_cast<uint64_t>(it - v2->entries.begin());
  }
  const V3& v3 = std::get<V3>(v_);
  // The stream starts at the smallest separator not below `key`, so its first item plays the part
  // of lower_bound above.
  fst::raw::StreamWithState s(v3.fst, fst::raw::Bound::included(key));
  auto item = s.next();
  if (!item) return std::nullopt;
  return item->out;
}

std::optional<BlockLocation> SSTableIndex::get_block(uint64_t b) const {
  if (const Single* s = std::get_if<Single>(&v_)) {
    if (b != 0) return std::nullopt;
    return s->loc;
  }
  if (const V2* v2 = std::get_if<V2>(&v_)) {
    if (b >= v2->entries.size()) return std::nullopt;
    return v2->entries[b].second;
  }
  return std::get<V3>(v_).store.get(b);
}

std::optional<BlockLocation> SSTableIndex::get_block_with_key(std::span<const uint8_t> key) const {
  auto b = locate_with_key(key);
  if (!b) return std::nullopt;
  return get_block(*b);
}

std::optional<std::pair<uint64_t, BlockLocation>> SSTableIndex::locate_with_ord(
    uint64_t ord) const {
  if (const Single* s = std::get_if<Single>(&v_)) return std::make_pair(uint64_t{0}, s->loc);
  if (const V2* v2 = std::get_if<V2>(&v_)) {
    // Without this check an empty list would reach entries[0] below.
    if (v2->entries.empty()) return std::nullopt;
    // First entry starting above ord; the one before it holds ord.
    auto it = std::upper_bound(v2->entries.begin(), v2->entries.end(), ord,
                               [](uint64_t o, const auto& e) { return o < e.second.first_ordinal; });
    // With first ordinals 0, 40 and 90, ordinal 40 stops at the third entry and gives block 1,
    // while 1000 runs to the end and gives block 2. The clamp to 0 avoids subtracting from zero
    // when the first entry already starts above `ord`.
    const size_t b = it == v2->entries.begin() ? 0 : static_cast<size_t>(it - v2->entries.begin()) - 1;
    return std::make_pair(uint64_t{b}, v2->entries[b].second);
  }
  return std::get<V3>(v_).store.binary_search_ord(ord);
}

}  // namespace fulmex::sstable
