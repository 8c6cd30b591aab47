/*
 * Reads a Parquet file made of one flat BYTE_ARRAY column into strings. Parsing checks the file's
 * frame and row counts, planning checks that the schema and each row group have the supported
 * shape, and reading then decodes one row group at a time. Reading relies on the planning checks
 * and does not repeat them. Inside a row group, ChunkDecoder goes page by page: it unpacks the
 * page, reads the definition levels if the column is optional, decodes the values as views and
 * copies them out. The caller's budget is drawn down along the way and limits how far small input
 * can expand.
 */
#include "parquet/byte_array_reader.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "parquet/delta_encoding.h"
#include "parquet/page_compression.h"
#include "parquet/rle_hybrid.h"

namespace vorn::parquet {

using base::Error;
using base::ErrorKind;
using base::Result;
using base::Status;

namespace {

Error corrupt(std::string message) { return Error(ErrorKind::kDataCorruption, std::move(message)); }

uint32_t load_u32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

}  // namespace

Result<ParquetFile> ParquetFile::parse(std::string_view bytes) {
  constexpr size_t kMin = 12;  // magic, footer length, magic
  if (bytes.size() < kMin) {
    return corrupt(fmt::format("file of {} bytes is too short to be Parquet", bytes.size()));
  }
  const std::string_view tail = bytes.substr(bytes.size() - 4);
  // Tested before the magic, so an encrypted file is reported as unsupported and not as corrupt.
  if (tail == "PARE") return Error(ErrorKind::kInvalidInput, "encrypted Parquet files are not supported");
  if (bytes.substr(0, 4) != kMagic || tail != kMagic) {
    return corrupt("Parquet magic bytes PAR1 not found at the start and end of the file");
  }
  const uint32_t footer_len = load_u32(bytes.data() + bytes.size() - 8);
  // Leaves room for both magics and the length field. A file of 100 bytes allows a footer of up to
  // 88, which then starts at 4, right after the leading magic.
  if (footer_len > bytes.size() - kMin) {
    return corrupt(fmt::format("footer of {} bytes does not fit in a file of {} bytes", footer_len, bytes.size()));
  }
  const size_t footer_start = bytes.size() - 8 - footer_len;
  auto m = decode_file_metadata(bytes.substr(footer_start, footer_len));
  if (!m.ok()) return std::move(m).error().context("Parquet footer cannot be decoded");
  if (m->num_rows < 0) return corrupt(fmt::format("footer says {} rows", m->num_rows));
  int64_t sum = 0;
  for (const RowGroup& g : m->row_groups) {
    // `sum` never exceeds the footer's count, so comparing with the remainder cannot overflow. For
    // 10 rows, groups of 6 and 5 fail at the second, as 5 > 10 - 6.
    if (g.num_rows < 0 || g.num_rows > m->num_rows - sum) {
      return corrupt(fmt::format("row groups hold more rows than the footer's {}", m->num_rows));
    }
    sum += g.num_rows;
  }
  if (sum != m->num_rows) {
    return corrupt(fmt::format("row groups hold {} rows, the footer says {}", sum, m->num_rows));
  }
  return ParquetFile(bytes, std::move(m).value(), footer_start);
}

Result<ByteArrayColumn> plan_byte_array_column(const ParquetFile& file) {
  const FileMetaData& m = file.metadata();
  // A flat column is exactly two elements: the root and its one leaf.
  if (m.schema.size() != 2 || m.schema[0].num_children.value_or(0) != 1) {
    return Error(ErrorKind::kInvalidInput,
                 fmt::format("expected one flat column, the schema has {} elements", m.schema.size()));
  }
  const SchemaElement& leaf = m.schema[1];
  if (!leaf.type || leaf.num_children.value_or(0) != 0) {
    return Error(ErrorKind::kInvalidInput, fmt::format("column {} is a group", leaf.name));
  }
  if (*leaf.type != kByteArray) {
    return Error(ErrorKind::kInvalidInput,
                 fmt::format("column {} has physical type {}, not BYTE_ARRAY", leaf.name, *leaf.type));
  }
  // A leaf without a repetition type is treated as required.
  const int32_t rep = leaf.repetition_type.value_or(kRequired);
  if (rep != kRequired && rep != kOptional) {
    return Error(ErrorKind::kInvalidInput, fmt::format("column {} is repeated", leaf.name));
  }
  for (size_t i = 0; i < m.row_groups.size(); ++i) {
    const RowGroup& g = m.row_groups[i];
    if (g.columns.size() != 1) {
      return corrupt(fmt::format("row group {} has {} column chunks for 1 column", i, g.columns.size()));
    }
    const ColumnChunk& c = g.columns[0];
    if (c.file_path) return Error(ErrorKind::kInvalidInput, "column chunks in other files are not supported");
    // `read_byte_array_row_group` dereferences this metadata without a test of its own, so the
    // plan must have succeeded first.
    if (!c.meta_data) return corrupt(fmt::format("row group {} lacks its column metadata", i));
    if (c.meta_data->type != kByteArray) {
      return corrupt(fmt::format("row group {} stores physical type {}, the schema BYTE_ARRAY", i,
                                 c.meta_data->type));
    }
  }
  // In a flat column the highest definition level is 1 when values may be null and 0 when they may
  // not.
  return ByteArrayColumn{leaf.name, rep == kOptional ? 1 : 0};
}

namespace {

// Decodes the chunk of one row group page by page.
class ChunkDecoder {
 public:
  // Keeps references only, so the arguments must outlive the decoder. Values go straight into the
  // caller's vector: if a later page fails, those of earlier pages stay there and stay charged to
  // the budget.
  ChunkDecoder(const ColumnMetaData& meta, const ByteArrayColumn& column, ReadBudget& budget,
               std::vector<std::string>& out)
      : meta_(meta), column_(column), budget_(budget), out_(out) {}

  Status run(std::string_view chunk) {
    // Stops at the promised number of values, not at the end of the chunk, so bytes left over are
    // not looked at. Dictionary and skipped pages use up bytes without advancing `read_`.
    while (read_ < meta_.num_values) {
      if (chunk.empty()) {
        return corrupt(fmt::format("column chunk ends after {} of its {} values", read_, meta_.num_values));
      }
      size_t used = 0;
      auto h = decode_page_header(chunk, &used);
      if (!h.ok()) return std::move(h).error().context(fmt::format("page header after {} values", read_));
      chunk.remove_prefix(used);
      // The signs are tested before the cast, which would turn a negative size into a huge one.
      if (h->compressed_page_size < 0 || h->uncompressed_page_size < 0 ||
          static_cast<size_t>(h->compressed_page_size) > chunk.size()) {
        return corrupt(fmt::format("page of {} bytes in the {} bytes left of its chunk",
                                   h->compressed_page_size, chunk.size()));
      }
      const std::string_view body = chunk.substr(0, static_cast<size_t>(h->compressed_page_size));
      chunk.remove_prefix(body.size());
      VORN_RETURN_IF_ERROR(page(*h, body));
    }
    return {};
  }

 private:
  Status page(const PageHeader& h, std::string_view body) {
    switch (h.type) {
      case kDictionaryPage:
        return dictionary_page(h, body);
      case kDataPage:
        return data_page_v1(h, body);
      case kDataPageV2:
        return data_page_v2(h, body);
      default:
        return {};  // index pages carry nothing to read
    }
  }

  Status dictionary_page(const PageHeader& h, std::string_view body) {
    if (!h.dictionary_page_header) return corrupt("dictionary page without its header");
    // `dict_` holds views into `dict_bytes_`, so a second dictionary would overwrite the bytes
    // behind the first.
    if (dict_ || read_ > 0) return corrupt("dictionary page after the chunk's first page");
    const auto& d = *h.dictionary_page_header;
    if (d.encoding != kPlain && d.encoding != kPlainDictionary) {
      return corrupt(fmt::format("dictionary page of encoding {}", d.encoding));
    }
    if (d.num_values < 0) return corrupt(fmt::format("dictionary of {} values", d.num_values));
    // Unpacked into a buffer of its own, because the dictionary serves the rest of the chunk while
    // `page_` is reused by each data page.
    VORN_RETURN_IF_ERROR(decompress_page(meta_.codec, body, static_cast<size_t>(h.uncompressed_page_size), dict_bytes_));
    // Set even for a dictionary of 0 values, so that an empty dictionary differs from a missing
    // one.
    dict_.emplace();
    return plain_views(dict_bytes_, static_cast<size_t>(d.num_values), *dict_);
  }

  Status data_page_v1(const PageHeader& h, std::string_view body) {
    if (!h.data_page_header) return corrupt("data page without its header");
    const auto& d = *h.data_page_header;
    // Must come before `levels`: it assumes there are no nulls, and `levels` then corrects that.
    VORN_RETURN_IF_ERROR(check_count(d.num_values));
    // In a v1 page the levels are compressed together with the values, so the whole body is
    // unpacked before either is read.
    VORN_RETURN_IF_ERROR(decompress_page(meta_.codec, body, static_cast<size_t>(h.uncompressed_page_size), page_));
    std::string_view rest = page_;
    const size_t n = static_cast<size_t>(d.num_values);
    if (column_.max_definition_level > 0) {
      if (d.definition_level_encoding != kRle) {
        return corrupt(fmt::format("definition levels of encoding {}", d.definition_level_encoding));
      }
      if (rest.size() < 4) return corrupt("definition levels without their length");
      const uint32_t len = load_u32(rest.data());
      if (len > rest.size() - 4) return corrupt("definition levels past the page");
      VORN_RETURN_IF_ERROR(levels(rest.substr(4, len), n));
      // Drops the 4-byte length and the levels, leaving the encoded values.
      rest.remove_prefix(4 + len);
    }
    return values(d.encoding, rest, n);
  }

  Status data_page_v2(const PageHeader& h, std::string_view body) {
    if (!h.data_page_header_v2) return corrupt("v2 data page without its header");
    const auto& d = *h.data_page_header_v2;
    VORN_RETURN_IF_ERROR(check_count(d.num_values));
    // Without repetition, each row has exactly one value, null or not.
    if (d.num_rows != d.num_values) {
      return corrupt(fmt::format("v2 page of {} values claims {} rows", d.num_values, d.num_rows));
    }
    if (d.repetition_levels_byte_length != 0) return corrupt("repetition levels in a flat column");
    // Both bounds are needed: the body's size for the `substr` calls below, and the uncompressed
    // size for the subtraction that gives `data_size`.
    if (d.definition_levels_byte_length < 0 || static_cast<size_t>(d.definition_levels_byte_length) > body.size() ||
        d.definition_levels_byte_length > h.uncompressed_page_size) {
      return corrupt(fmt::format("definition levels of {} bytes in a page of {}", d.definition_levels_byte_length,
                                 body.size()));
    }
    const size_t n = static_cast<size_t>(d.num_values);
    const size_t level_len = static_cast<size_t>(d.definition_levels_byte_length);
    if (column_.max_definition_level > 0) {
      // In a v2 page the levels stand uncompressed in front of the values and their length is in
      // the header, so they are read from the body directly.
      VORN_RETURN_IF_ERROR(levels(body.substr(0, level_len), n));
      // Ten slots whose levels add up to 7 have 3 nulls, and the header must say the same.
      const size_t nulls = n - non_null_;
      if (d.num_nulls < 0 || static_cast<size_t>(d.num_nulls) != nulls) {
        return corrupt(fmt::format("v2 page claims {} nulls, its levels say {}", d.num_nulls, nulls));
      }
    } else if (level_len != 0 || d.num_nulls != 0) {
      return corrupt("definition levels in a required column");
    }
    const std::string_view data = body.substr(level_len);
    // The header's size includes the levels, but only the part after them is unpacked: 100 bytes
    // with 6 of levels leave 94 to expect.
    const size_t data_size = static_cast<size_t>(h.uncompressed_page_size) - level_len;
    if (d.is_compressed) {
      VORN_RETURN_IF_ERROR(decompress_page(meta_.codec, data, data_size, page_));
    } else {
      VORN_RETURN_IF_ERROR(decompress_page(kUncompressed, data, data_size, page_));
    }
    return values(d.encoding, page_, n);
  }

  Status check_count(int32_t num_values) {
    // Compares with what the chunk still owes, so `read_` cannot pass `num_values`.
    if (num_values < 0 || num_values > meta_.num_values - read_) {
      return corrupt(fmt::format("page of {} values after {} of the chunk's {}", num_values, read_,
                                 meta_.num_values));
    }
    // Tested before anything is decoded. It also keeps the later subtraction from `values_left`
    // from wrapping.
    if (static_cast<uint64_t>(num_values) > budget_.values_left) {
      return corrupt("more values than the file's size can hold");
    }
    non_null_ = static_cast<size_t>(num_values);
    // An empty `defined_` means that every slot has a value, as in a required column.
    defined_.clear();
    return {};
  }

  // Definition levels of a column whose only level above 0 is 1.
  Status levels(std::string_view bytes, size_t n) {
    VORN_RETURN_IF_ERROR(decode_rle_hybrid(bytes, 1, n, defined_));
    non_null_ = 0;
    // Each level is 0 or 1, so their sum is the number of values present.
    for (uint32_t l : defined_) non_null_ += l;
    return {};
  }

  // The page's `n` slots: `non_null_` values of `encoding` in `bytes`.
  Status values(int32_t encoding, std::string_view bytes, size_t n) {
    // The views point into `page_`, `dict_bytes_` or `built_` and are good only until the next
    // page; the loop at the end copies them out.
    views_.clear();
    if (encoding == kPlain) {
      VORN_RETURN_IF_ERROR(plain_views(bytes, non_null_, views_));
    } else if (encoding == kPlainDictionary || encoding == kRleDictionary) {
      if (!dict_) return corrupt("dictionary-encoded page without a dictionary page");
      // A page of nulls alone needs no indices, so it may lack even the bit width byte.
      if (non_null_ > 0) {
        if (bytes.empty()) return corrupt("dictionary indices without their bit width");
        // The first byte is the bit width of the indices; the cast keeps it from being read as
        // negative.
        const int width = static_cast<uint8_t>(bytes[0]);
        VORN_RETURN_IF_ERROR(decode_rle_hybrid(bytes.substr(1), width, non_null_, indices_));
        views_.reserve(non_null_);
        for (uint32_t i : indices_) {
          if (i >= dict_->size()) {
            return corrupt(fmt::format("dictionary index {} in a dictionary of {}", i, dict_->size()));
          }
          views_.push_back((*dict_)[i]);
        }
      }
    } else if (encoding == kDeltaLengthByteArray) {
      VORN_RETURN_IF_ERROR(decode_delta_length_byte_array(bytes, non_null_, views_));
    } else if (encoding == kDeltaByteArray) {
      // Values in this encoding share prefixes with the one before, so they can be far larger than
      // the page. The byte budget is passed in to limit them while they are built.
      VORN_RETURN_IF_ERROR(decode_delta_byte_array(bytes, non_null_, budget_.bytes_left, built_));
      views_.assign(built_.begin(), built_.end());
    } else {
      return Error(ErrorKind::kInvalidInput, fmt::format("data page encoding {} is not supported", encoding));
    }
    // Added up before any copy, because indices can repeat a large entry: 1000 references to a
    // value of 1 MB would copy 1000 MB from a small page.
    uint64_t bytes_needed = 0;
    for (std::string_view v : views_) bytes_needed += v.size();
    if (bytes_needed > budget_.bytes_left) return corrupt("values exceed the bytes a read may take");
    budget_.bytes_left -= bytes_needed;
    // Counts nulls too, since each takes up a string in the output.
    budget_.values_left -= n;
    // Grow geometrically: a reserve of exactly one more page per page would
    // move every value read so far on each page.
    if (out_.capacity() - out_.size() < n) out_.reserve(std::max(out_.size() + n, 2 * out_.capacity()));
    // `views_` has no entry for a null, so it needs its own index. Levels 1, 0, 1 with views a and
    // b give a, an empty string and b.
    size_t next = 0;
    for (size_t i = 0; i < n; ++i) {
      if (!defined_.empty() && defined_[i] == 0) {
        // A null becomes an empty string, so the output does not tell the two apart.
        out_.emplace_back();
      } else {
        out_.emplace_back(views_[next++]);
      }
    }
    read_ += static_cast<int64_t>(n);
    return {};
  }

  // `n` PLAIN byte arrays: a 4-byte little-endian length, then the bytes.
  static Status plain_views(std::string_view bytes, size_t n, std::vector<std::string_view>& out) {
    // Each value takes at least its 4-byte length, so 20 bytes hold at most 5. Testing this first
    // keeps a false count from driving the `reserve`.
    if (n > bytes.size() / 4) return corrupt(fmt::format("{} PLAIN values in {} bytes", n, bytes.size()));
    out.reserve(n);
    size_t pos = 0;
    for (size_t i = 0; i < n; ++i) {
      if (bytes.size() - pos < 4) return corrupt(fmt::format("PLAIN value {} of {} past the page", i, n));
      const uint32_t len = load_u32(bytes.data() + pos);
      pos += 4;
      // `pos` never passes the end, so the subtraction cannot wrap. A value of 3 bytes moves `pos`
      // by 7 in all.
      if (len > bytes.size() - pos) return corrupt(fmt::format("PLAIN value {} of {} bytes past the page", i, len));
      out.push_back(bytes.substr(pos, len));
      pos += len;
    }
    return {};
  }

  const ColumnMetaData& meta_;
  const ByteArrayColumn& column_;
  ReadBudget& budget_;
  std::vector<std::string>& out_;
  // Slots delivered so far in this chunk, nulls included.
  int64_t read_ = 0;
  // Values actually stored in the current page, which is what the value decoders are asked for.
  size_t non_null_ = 0;
  std::optional<std::vector<std::string_view>> dict_;
  // These own the bytes that `dict_` and `views_` point into.
  std::string dict_bytes_, page_;
  std::vector<uint32_t> defined_, indices_;
  std::vector<std::string_view> views_;
  std::vector<std::string> built_;
};

}  // namespace

Status read_byte_array_row_group(const ParquetFile& file, const ByteArrayColumn& column, size_t row_group,
                                 ReadBudget& budget, std::vector<std::string>& out) {
  // `row_group` must be a valid index; it is not checked here.
  const RowGroup& g = file.metadata().row_groups[row_group];
  const ColumnMetaData& m = *g.columns[0].meta_data;
  // A flat column has one value per row. The footer's row count, checked in `parse`, therefore
  // covers the values as well.
  if (m.num_values != g.num_rows) {
    return corrupt(fmt::format("column chunk holds {} values, its row group {} rows", m.num_values, g.num_rows));
  }
  if (m.num_values == 0) return {};
  if (m.codec != kUncompressed && m.codec != kSnappy) {
    return Error(ErrorKind::kInvalidInput, fmt::format("unsupported compression codec {}", codec_name(m.codec)));
  }
  // Some writers leave a dictionary offset of 0 when there is no dictionary.
  int64_t start = m.data_page_offset;
  // A dictionary page comes before the data pages, so the chunk starts at whichever offset is
  // lower.
  if (m.dictionary_page_offset && *m.dictionary_page_offset > 0 && *m.dictionary_page_offset < start) {
    start = *m.dictionary_page_offset;
  }
  const auto end = static_cast<int64_t>(file.data_end());
  // Offsets below 4 fall in the leading magic. `start` is compared with `end` before the
  // subtraction, and no sum is formed that could overflow: with data ending at 1000, a chunk at
  // 900 may take up to 100 bytes.
  if (start < 4 || m.total_compressed_size < 0 || start > end || m.total_compressed_size > end - start) {
    return corrupt(fmt::format("column chunk at {} of {} bytes lies outside the file's data", start,
                               m.total_compressed_size));
  }
  ChunkDecoder decoder(m, column, budget, out);
  return decoder.run(file.bytes().substr(static_cast<size_t>(start), static_cast<size_t>(m.total_compressed_size)));
}

}  // namespace vorn::parquet
