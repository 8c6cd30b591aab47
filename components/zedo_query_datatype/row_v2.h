// The database's row format version 2 (header, column ids, end offsets,
// values, optional checksum) and the re-encoding of one column's value as a
// datum for DatumDecoder::read_datum.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "zedo_query_datatype/error.h"
#include "zedo_query_datatype/field_type.h"

namespace zedo_query_datatype {

inline constexpr uint8_t kRowCodecVersion = 128;
inline constexpr uint8_t kRowFlagBig = 0x01;
inline constexpr uint8_t kRowFlagChecksum = 0x02;
inline constexpr uint8_t kChecksumExtraBit = 0x08;

struct RowChecksum {
  uint8_t header = 0;
  uint32_t checksum = 0;
  std::optional<uint32_t> extra;  // when header bit 3 is set
};

// A parsed row: views into the row bytes, valid while they are. The
// checksums are kept, not verified.
class RowSlice {
 public:
  // Parses `row`. A version other than 128 and a checksum part other than 5
  // or 9 bytes are corrupt rows; short input is "Unexpected EOF" (header) or
  // the "codec:" truncation error (ids and offsets).
  static Result<RowSlice> from_bytes(Bytes row);

  bool is_big() const { return big_; }
  size_t non_null_count() const { return non_null_ids_.size() / id_width(); }
  size_t null_count() const { return null_ids_.size() / id_width(); }
  uint64_t non_null_id(size_t i) const { return read_le(non_null_ids_, i, id_width()); }
  uint64_t null_id(size_t i) const { return read_le(null_ids_, i, id_width()); }
  Bytes values() const { return values_; }
  Bytes row() const { return row_; }
  const std::optional<RowChecksum>& checksum() const { return checksum_; }

  // The (start, end) of column `id`'s value in values(), nothing when it is
  // not a non-null column, `OffsetError` when its offset entry is missing.
  // The caller checks start <= end <= values().size().
  Result<std::optional<std::pair<size_t, size_t>>> search_in_non_null_ids(int64_t id) const;

 private:
  size_t id_width() const { return big_ ? 4 : 1; }
  size_t offset_width() const { return big_ ? 4 : 2; }
  static uint64_t read_le(Bytes b, size_t i, size_t width) {
    const uint8_t* p = b.data() + i * width;
    if (width == 1) return p[0];
    if (width == 2) return static_cast<uint64_t>(p[0]) | static_cast<uint64_t>(p[1]) << 8;
    return static_cast<uint64_t>(p[0]) | static_cast<uint64_t>(p[1]) << 8 | static_cast<uint64_t>(p[2]) << 16 |
           static_cast<uint64_t>(p[3]) << 24;
  }

  bool big_ = false;
  Bytes row_, non_null_ids_, null_ids_, offsets_, values_;
  std::optional<RowChecksum> checksum_;
};

struct V1CompatibleEncoder {
  // Appends flag 3 and the int payload of a 1, 2, 4 or 8-byte signed
  // little-endian value; "Failed to decode row v2 data as i64" otherwise.
  static Status write_v2_as_datum_i64(std::vector<uint8_t>& out, Bytes value);
  // Flag 4 and 8 bytes big-endian of the zero-extended value.
  static Status write_v2_as_datum_u64(std::vector<uint8_t>& out, Bytes value);
};

// Appends the datum of one row-v2 value of column `col`, by its type code.
Status write_v2_value_as_datum(std::vector<uint8_t>& out, Bytes value,
                               const zedopb::protos::schema::ColumnInfo& col);

}  // namespace zedo_query_datatype
