// Reading the values of a Parquet file's one BYTE_ARRAY column, as other
// writers emit it too: PLAIN or dictionary-encoded pages (PLAIN_DICTIONARY or
// RLE_DICTIONARY), v1 and v2 data pages, REQUIRED or OPTIONAL, Snappy or
// uncompressed. Nothing in the file is trusted: every size, count, offset,
// level and index is checked before it is used or allocated for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "parquet/metadata.h"

namespace vorn::parquet {

// A Parquet file's bytes (borrowed; the caller keeps them alive) with its
// footer decoded and its row counts checked against each other.
class ParquetFile {
 public:
  // kDataCorruption errors: too short, a missing magic, an encrypted footer,
  // a footer length past the file, a bad footer, row counts that disagree.
  static base::Result<ParquetFile> parse(std::string_view bytes);

  const FileMetaData& metadata() const { return metadata_; }
  std::string_view bytes() const { return bytes_; }
  // Where the column data may lie: after the leading magic, before the footer.
  size_t data_end() const { return data_end_; }

 private:
  ParquetFile(std::string_view bytes, FileMetaData m, size_t data_end)
      : bytes_(bytes), metadata_(std::move(m)), data_end_(data_end) {}
  std::string_view bytes_;
  FileMetaData metadata_;
  size_t data_end_ = 0;
};

// The checked plan for reading the single column.
struct ByteArrayColumn {
  std::string name;
  int max_definition_level = 0;  // 1 for OPTIONAL
};

// Checks that the file is one flat BYTE_ARRAY column (REQUIRED or OPTIONAL)
// and that every row group holds exactly that column's chunk, inline.
base::Result<ByteArrayColumn> plan_byte_array_column(const ParquetFile& file);

// What a read may take: the values' bytes and their number, across calls.
struct ReadBudget {
  uint64_t bytes_left = 0;
  uint64_t values_left = 0;
};

// Appends the values of row group `row_group` (below the file's row-group
// count; `column` planned on this file) to `out`, a null as an empty string. Page value counts must add up to the chunk's `num_values`, and that
// to the row group's `num_rows`. Exceeding `budget` is a kDataCorruption
// error raised before the values are copied.
base::Status read_byte_array_row_group(const ParquetFile& file, const ByteArrayColumn& column,
                                       size_t row_group, ReadBudget& budget,
                                       std::vector<std::string>& out);

}  // namespace vorn::parquet
