// Writing a sorted-string table: keys in strictly increasing byte order, each
// with a value of the value writer's type, cut into blocks of a little over
// 4,000 key bytes, followed by the block index and the footer.
// Layout: docs/formats/engine-sstable.md.
//
//   Writer<RangeValueWriter> w(out);
//   VORN_RETURN_IF_ERROR(w.insert(key, ByteRange{0, 10}));
//   VORN_RETURN_IF_ERROR(std::move(w).finish());
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <algorithm>
#include <vector>

#include "fulmex/common/write.h"
#include "fulmex/sstable/delta_writer.h"
#include "fulmex/sstable/sstable_index.h"
#include "fulmex/sstable/value.h"

namespace fulmex::sstable {

inline constexpr uint32_t kSSTableVersion = 3;

// The kInvalidInput error of a key not above the one before it:
// "Keys should be increasing. ([..] > [..])" with both keys as byte lists.
IoError keys_not_increasing(std::span<const uint8_t> previous, std::span<const uint8_t> key);

// Writes the terminator, the index and the footer after the blocks.
IoResult<void> write_table_end(DeltaWriter& out, const SSTableIndexBuilder& index,
                               uint64_t num_terms);

// VW is VoidValueWriter, RangeValueWriter or another ValueWriter with
// `using Value` and `void write(const Value&)`. Borrows `out`, which must
// outlive the writer. Not copyable or movable (the block writer refers to
// the output). After an error other than an out-of-order key the table is
// incomplete and the writer must be dropped.
template <typename VW>
class Writer {
 public:
  using Value = typename VW::Value;

  explicit Writer(common::Write& out) : delta_(out) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Adds `key` with `value`. A key not strictly above the last one is
  // refused (the table stays as it was); write errors of a closing block are
  // returned.
  IoResult<void> insert(std::span<const uint8_t> key, const Value& value) {
    const size_t common = common_prefix_len(last_key_.span(), key);
    // Checked against the last key of the table, not of the block: the
    // block's previous key is empty after every block boundary.
    if (has_last_key_ && (common == key.size() ||
                          (common < last_key_.size() && last_key_[common] > key[common]))) {
      return keys_not_increasing(last_key_.span(), key);
    }
    has_last_key_ = true;
    const bool first_of_block = first_ordinal_of_block_ == num_terms_;
    if (first_of_block && index_.num_blocks() > 0) index_.shorten_last_separator(key);
    // The first key of a block is coded against the empty key, so that
    // every block decodes by itself.
    const size_t keep = first_of_block ? 0 : common;
    delta_.write_key(keep, key.subspan(keep));
    last_key_.truncate(common);
    last_key_.append(key.subspan(common));
    values_.write(value);
    ++num_terms_;
    if (delta_.key_section_len() > kBlockLen) return close_block();
    return {};
  }
  template <typename V = Value>
    requires std::is_same_v<V, VoidValue>
  IoResult<void> insert(std::span<const uint8_t> key) {
    return insert(key, VoidValue{});
  }

  // Writes the last block, the terminator, the index and the footer, and
  // flushes the output.
  IoResult<void> finish() && {
    VORN_RETURN_IF_ERROR(close_block());
    return write_table_end(delta_, index_, num_terms_);
  }

  uint64_t num_terms() const { return num_terms_; }

 private:
  IoResult<void> close_block() {
    VORN_ASSIGN_OR_RETURN(auto range, delta_.flush_block(values_));
    if (range) {
      index_.add_block(last_key_.span(), *range, first_ordinal_of_block_);
      first_ordinal_of_block_ = num_terms_;
    }
    return {};
  }

  DeltaWriter delta_;
  VW values_;
  SSTableIndexBuilder index_;
  // The last key written: the block's previous key for coding (except at a
  // block's start) and the table's last key for the order check.
  ByteBuf last_key_{50};
  bool has_last_key_ = false;
  uint64_t num_terms_ = 0;
  uint64_t first_ordinal_of_block_ = 0;
};

using VoidSSTableWriter = Writer<VoidValueWriter>;
using RangeSSTableWriter = Writer<RangeValueWriter>;

}  // namespace fulmex::sstable
