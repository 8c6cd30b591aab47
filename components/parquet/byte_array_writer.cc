/*
 * Writes a one-column Parquet file front to back without seeking: magic, compressed pages as they
 * fill, column and offset indexes, then the footer. `write` gathers PLAIN bytes and running bounds
 * in `State`; `flush_page` appends a page and records it in the indexes and group totals;
 * `flush_row_group` turns those totals into a footer entry. The latter sees flushed pages only, so
 * an open page must be flushed before it. The file is complete once `close` has succeeded, which
 * comes once, after the last `write`.
 */
#include "parquet/byte_array_writer.h"

#include <errno.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "parquet/page_compression.h"

namespace vorn::parquet {

using base::Error;
using base::Result;
using base::Status;

// A prefix never sorts after the value it was cut from, so it stays a valid lower bound without
// adjustment.
std::string truncate_min(std::string_view min, size_t limit) {
  return std::string(min.substr(0, limit));
}

// With a limit of 3, "ab\xffz" is cut to "ab\xff", loses the 0xFF and becomes "ac", which sorts
// after the original. A value within the limit is returned unchanged and stays exact.
std::string truncate_max(std::string_view max, size_t limit) {
  if (max.size() <= limit) return std::string(max);
  std::string cut(max.substr(0, limit));
  while (!cut.empty() && static_cast<uint8_t>(cut.back()) == 0xFF) cut.pop_back();
  if (cut.empty()) return std::string(max);
  // The last byte is at most 0xFE after the loop, so adding one cannot wrap it to zero.
  cut.back() = static_cast<char>(static_cast<uint8_t>(cut.back()) + 1);
  return cut;
}

namespace {

// `memcmp` compares bytes as unsigned, so 0xFF sorts last, whatever the sign of `char`. When one
// value is a prefix of the other, the shorter comes first: "a" before "a\xff".
bool less(std::string_view a, std::string_view b) {
  const int c = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
  return c < 0 || (c == 0 && a.size() < b.size());
}

// Buffered writes to a borrowed descriptor, counting the file offset.
class Output {
 public:
  explicit Output(int fd) : fd_(fd) {}
  // Where the next appended byte will land, buffered bytes included. Counting starts at 0, so the
  // offsets stored in the file hold if the descriptor starts at the beginning of the file.
  int64_t offset() const { return written_ + static_cast<int64_t>(buf_.size()); }
  Status append(std::string_view bytes) {
    if (buf_.size() + bytes.size() > kFlushAt) VORN_RETURN_IF_ERROR(flush());
    // A piece this large skips the buffer. Order is kept because any buffered bytes pushed the sum
    // over the limit and were flushed on the line above.
    if (bytes.size() >= kFlushAt) return write_all(bytes);
    buf_.append(bytes);
    return {};
  }
  Status flush() {
    VORN_RETURN_IF_ERROR(write_all(buf_));
    buf_.clear();
    return {};
  }

 private:
  static constexpr size_t kFlushAt = 1 << 20;
  Status write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      // `write` may take fewer bytes than offered, so the loop goes on with the rest, and a call
      // interrupted by a signal is repeated.
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Error::from_errno(errno);
      }
      written_ += n;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }
  int fd_;
  int64_t written_ = 0;
  std::string buf_;
};

struct PageBounds {
  std::string min;
  std::string max;
};

}  // namespace

// State shared by `write` and `close`, in three tiers: the open page feeds the row group, and the
// row group feeds the footer.
struct ByteArrayWriter::State {
  State(int fd, ByteArrayWriterOptions o) : out(fd), options(std::move(o)) {}

  Output out;
  ByteArrayWriterOptions options;
  FileMetaData footer;
  // Entry i of both index vectors belongs to `footer.row_groups[i]`; `close` relies on this.
  std::vector<ColumnIndex> column_indexes;
  std::vector<OffsetIndex> offset_indexes;

  // The page being filled.
  std::string page;
  // Zero means no page is open, and the bounds below then mean nothing.
  size_t page_rows = 0;
  // Into the caller's values during a call; into the copies between calls.
  std::string_view page_min, page_max;
  std::string page_min_copy, page_max_copy;
  // The row group being filled.
  size_t group_rows = 0;
  size_t group_pages = 0;
  int64_t group_start = 0;
  int64_t group_uncompressed = 0;
  int64_t group_compressed = 0;
  std::string group_min, group_max;
  ColumnIndex column_index;
  OffsetIndex offset_index;
  // Scratch buffers reused across pages.
  std::string compressed, header;

  Status flush_page() {
    if (page_rows == 0) return {};
    snappy_compress(page, compressed);
    PageHeader h;
    h.type = kDataPage;
    h.uncompressed_page_size = static_cast<int32_t>(page.size());
    h.compressed_page_size = static_cast<int32_t>(compressed.size());
    h.data_page_header = DataPageHeader{static_cast<int32_t>(page_rows), kPlain, kRle, kRle};
    header.clear();
    encode(h, header);
    // Taken before the header is appended, so it is the page's own start.
    const int64_t at = out.offset();
    if (group_pages == 0) group_start = at;
    VORN_RETURN_IF_ERROR(out.append(header));
    VORN_RETURN_IF_ERROR(out.append(compressed));
    // The row index counts from the start of the row group, so `group_rows` must not yet include
    // this page: pages of 3, 3 and 1 rows get 0, 3 and 6.
    offset_index.page_locations.push_back(PageLocation{
        at, static_cast<int32_t>(header.size() + compressed.size()), static_cast<int64_t>(group_rows)});
    column_index.null_pages.push_back(false);
    column_index.min_values.push_back(truncate_min(page_min));
    column_index.max_values.push_back(truncate_max(page_max));
    column_index.null_counts.push_back(0);
    // On a group's first page `group_min` and `group_max` still hold the previous group's values
    // and must be replaced without comparing. The bounds used here are the full ones, not the cut
    // ones of the column index.
    if (group_pages == 0 || less(page_min, group_min)) group_min.assign(page_min);
    if (group_pages == 0 || less(group_max, page_max)) group_max.assign(page_max);
    group_uncompressed += static_cast<int64_t>(header.size() + page.size());
    group_compressed += static_cast<int64_t>(header.size() + compressed.size());
    group_rows += page_rows;
    ++group_pages;
    page.clear();
    page_rows = 0;
    return {};
  }

  void flush_row_group() {
    if (group_rows == 0) return;
    ColumnMetaData m;
    m.type = kByteArray;
    m.encodings = {kPlain, kRle};
    m.path_in_schema = {options.column_name};
    m.codec = kSnappy;
    m.num_values = static_cast<int64_t>(group_rows);
    m.total_uncompressed_size = group_uncompressed;
    m.total_compressed_size = group_compressed;
    m.data_page_offset = group_start;
    Statistics st;
    st.null_count = 0;
    // Both bounds are left out if either is too long. The null count is written regardless.
    if (group_min.size() <= kMaxStatisticsSize && group_max.size() <= kMaxStatisticsSize) {
      st.min_value = group_min;
      st.max_value = group_max;
      st.is_min_value_exact = true;
      st.is_max_value_exact = true;
    }
    m.statistics = std::move(st);
    m.encoding_stats = {PageEncodingStats{kDataPage, kPlain, static_cast<int32_t>(group_pages)}};
    RowGroup g;
    ColumnChunk c;
    c.file_offset = group_start;
    c.meta_data = std::move(m);
    g.columns.push_back(std::move(c));
    g.total_byte_size = group_uncompressed;
    g.num_rows = static_cast<int64_t>(group_rows);
    g.file_offset = group_start;
    g.total_compressed_size = group_compressed;
    g.ordinal = static_cast<int16_t>(footer.row_groups.size());
    footer.row_groups.push_back(std::move(g));
    footer.num_rows += static_cast<int64_t>(group_rows);

    // Ascending holds if neither the minimums nor the maximums ever step down from one page to the
    // next; equal neighbours and a single page qualify. The comparison uses the cut bounds, as
    // those are what the index stores.
    column_index.boundary_order = kAscending;
    for (size_t i = 1; i < column_index.min_values.size(); ++i) {
      if (less(column_index.min_values[i], column_index.min_values[i - 1]) ||
          less(column_index.max_values[i], column_index.max_values[i - 1])) {
        column_index.boundary_order = kUnordered;
      }
    }
    column_indexes.push_back(std::move(column_index));
    offset_indexes.push_back(std::move(offset_index));
    // The moved-from indexes are reset to empty so that the next group's pages start at entry 0.
    column_index = {};
    offset_index = {};
    group_rows = group_pages = 0;
    group_uncompressed = group_compressed = 0;
  }
};

// These members are defined here because `unique_ptr` needs the complete `State` to destroy it,
// and the header only declares it.
ByteArrayWriter::ByteArrayWriter(std::unique_ptr<State> state) : s_(std::move(state)) {}
ByteArrayWriter::ByteArrayWriter(ByteArrayWriter&&) noexcept = default;
ByteArrayWriter& ByteArrayWriter::operator=(ByteArrayWriter&&) noexcept = default;
ByteArrayWriter::~ByteArrayWriter() = default;

Result<ByteArrayWriter> ByteArrayWriter::open(int fd, ByteArrayWriterOptions options) {
  auto s = std::make_unique<State>(fd, std::move(options));
  // The magic goes into the buffer and reaches the descriptor with a later flush. It puts the
  // first page at offset 4.
  VORN_RETURN_IF_ERROR(s->out.append(kMagic));
  return ByteArrayWriter(std::move(s));
}

Status ByteArrayWriter::write(std::span<const std::string_view> values) {
  State& s = *s_;
  for (std::string_view v : values) {
    if (s.page_rows == 0) {
      s.page_min = s.page_max = v;
    } else if (less(v, s.page_min)) {
      s.page_min = v;
    } else if (less(s.page_max, v)) {
      s.page_max = v;
    }
    const uint32_t len = static_cast<uint32_t>(v.size());
    s.page.append(reinterpret_cast<const char*>(&len), 4);
    s.page.append(v);
    ++s.page_rows;
    // Checked after the value is added, so a page can pass `max_page_bytes` by part of its last
    // value, and a limit of 0 acts like 1. Counting the group's rows closes the page exactly at
    // the group's limit.
    if (s.page_rows >= s.options.max_page_rows || s.page.size() >= s.options.max_page_bytes ||
        s.group_rows + s.page_rows >= s.options.max_row_group_rows) {
      VORN_RETURN_IF_ERROR(s.flush_page());
      if (s.group_rows >= s.options.max_row_group_rows) s.flush_row_group();
    }
  }
  // The bounds point into this call's values; a page left open keeps copies.
  if (s.page_rows > 0) {
    // From an earlier call the views may already point into the copies, so new strings are built
    // before the copies are overwritten.
    std::string min(s.page_min), max(s.page_max);
    s.page_min_copy = std::move(min);
    s.page_max_copy = std::move(max);
    s.page_min = s.page_min_copy;
    s.page_max = s.page_max_copy;
  }
  return {};
}

Status ByteArrayWriter::close() {
  State& s = *s_;
  VORN_RETURN_IF_ERROR(s.flush_page());
  s.flush_row_group();
  // All column indexes, then all offset indexes; each chunk records where
  // its own two lie.
  auto write_indexes = [&s](const auto& indexes, auto offset_of, auto length_of) -> Status {
    // The footer needs each index's offset and length, so both sets are written before it is
    // encoded. The member pointers choose which pair of fields is filled.
    for (size_t i = 0; i < indexes.size(); ++i) {
      std::string bytes;
      encode(indexes[i], bytes);
      ColumnChunk& c = s.footer.row_groups[i].columns[0];
      c.*offset_of = s.out.offset();
      c.*length_of = static_cast<int32_t>(bytes.size());
      VORN_RETURN_IF_ERROR(s.out.append(bytes));
    }
    return {};
  };
  VORN_RETURN_IF_ERROR(
      write_indexes(s.column_indexes, &ColumnChunk::column_index_offset, &ColumnChunk::column_index_length));
  VORN_RETURN_IF_ERROR(
      write_indexes(s.offset_indexes, &ColumnChunk::offset_index_offset, &ColumnChunk::offset_index_length));
  FileMetaData& f = s.footer;
  f.version = 2;
  SchemaElement root;
  root.name = "schema";
  root.num_children = 1;
  SchemaElement leaf;
  leaf.type = kByteArray;
  leaf.repetition_type = kRequired;
  leaf.name = s.options.column_name;
  f.schema = {std::move(root), std::move(leaf)};
  f.key_value_metadata = s.options.key_value_metadata;
  f.created_by = s.options.created_by;
  f.type_defined_orders = 1;
  std::string bytes;
  encode(f, bytes);
  // Taken before anything is appended, so it covers the encoded footer alone.
  const uint32_t len = static_cast<uint32_t>(bytes.size());
  bytes.append(reinterpret_cast<const char*>(&len), 4);
  bytes.append(kMagic);
  VORN_RETURN_IF_ERROR(s.out.append(bytes));
  return s.out.flush();
}

}  // namespace vorn::parquet
