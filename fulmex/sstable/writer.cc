/*
 * Writes the closing part of a table, which is terminator, index and footer, and builds the error
 * for keys out of order.
 */
#include "fulmex/sstable/writer.h"

#include "fmt/format.h"
#include "fmt/ranges.h"
#include "fulmex/common/little_endian.h"

namespace fulmex::sstable {

IoError keys_not_increasing(std::span<const uint8_t> previous, std::span<const uint8_t> key) {
  return IoError(IoError::Kind::kInvalidInput,
                 fmt::format("Keys should be increasing. ([{}] > [{}])", fmt::join(previous, ", "),
                             fmt::join(key, ", ")));
}

IoResult<void> write_table_end(DeltaWriter& out, const SSTableIndexBuilder& index,
                               uint64_t num_terms) {
  const uint8_t terminator[4] = {0, 0, 0, 0};
  VORN_RETURN_IF_ERROR(out.write_raw(terminator));
  // Taken after the terminator and before the tail, so it is exactly where the index starts.
  const uint64_t index_offset = out.position();
  std::vector<uint8_t> tail;
  VORN_ASSIGN_OR_RETURN(const uint64_t fst_len, index.serialize(tail));
  // With fewer than two blocks serialize appends nothing, so `at` is 0 and the tail is the footer
  // alone, with a transducer length of 0.
  const size_t at = tail.size();
  tail.resize(at + 28);
  common::store_le64(tail.data() + at, fst_len);
  common::store_le64(tail.data() + at + 8, index_offset);
  common::store_le64(tail.data() + at + 16, num_terms);
  for (int i = 0; i < 4; ++i) tail[at + 24 + i] = static_cast<uint8_t>(kSSTableVersion >> (8 * i));
  VORN_RETURN_IF_ERROR(out.write_raw(tail));
  return out.flush();
}

}  // namespace fulmex::sstable
