// A writer of Parquet files with one REQUIRED BYTE_ARRAY column and no
// logical type: v1 data pages, PLAIN values, Snappy on every page, chunk
// statistics in unsigned byte order, a column index and an offset index.
//
// Values are written PLAIN and never through a dictionary: the files this
// serves hold distinct values, where a dictionary only adds its own page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "parquet/metadata.h"

namespace vorn::parquet {

struct ByteArrayWriterOptions {
  std::string column_name;
  std::vector<KeyValue> key_value_metadata;
  std::string created_by;
  size_t max_row_group_rows = 1'048'576;
  size_t max_page_rows = 20'000;
  // A page is cut once its PLAIN bytes (length prefixes included) reach this.
  size_t max_page_bytes = 1 << 20;
};

// Column-index bounds are cut to this many bytes.
inline constexpr size_t kColumnIndexTruncateLength = 64;
// Chunk statistics are left out when the minimum or maximum is longer.
inline constexpr size_t kMaxStatisticsSize = 4096;

// The column index's forms of a page's bounds: the minimum cut to `limit`
// bytes; the maximum cut and then raised past every value it stood for by
// incrementing its last byte below 0xFF (the bytes after it dropped). A
// maximum whose first `limit` bytes are all 0xFF cannot be raised and is kept
// whole.
std::string truncate_min(std::string_view min, size_t limit = kColumnIndexTruncateLength);
std::string truncate_max(std::string_view max, size_t limit = kColumnIndexTruncateLength);

// Writes to a file descriptor the caller opened for writing and closes after
// `close`; the writer never closes or syncs it. Not copyable.
class ByteArrayWriter {
 public:
  // Writes the leading magic; an I/O failure is returned.
  static base::Result<ByteArrayWriter> open(int fd, ByteArrayWriterOptions options);

  ByteArrayWriter(ByteArrayWriter&&) noexcept;
  ByteArrayWriter& operator=(ByteArrayWriter&&) noexcept;
  ByteArrayWriter(const ByteArrayWriter&) = delete;
  ByteArrayWriter& operator=(const ByteArrayWriter&) = delete;
  ~ByteArrayWriter();

  // Appends rows; the views are read before the call returns. Row groups
  // and pages are cut as the options say.
  base::Status write(std::span<const std::string_view> values);
  // Writes the pending row group, the page indexes and the footer.
  base::Status close();

 private:
  struct State;
  explicit ByteArrayWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

}  // namespace vorn::parquet
