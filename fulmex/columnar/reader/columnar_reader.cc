/*
 * Opens a columnar body from its end: the fixed footer gives the length of the directory before
 * it, and all bytes ahead of the directory are column data. Listing then walks the directory and
 * turns each key and byte range into a handle that holds a slice of the column data. Lengths and
 * ranges are checked before they are used to slice, and a failed check returns kInvalidData.
 */
#include "fulmex/columnar/reader/columnar_reader.h"

#include <string_view>

#include "fulmex/columnar/writer/columnar_serializer.h"
#include "fulmex/common/little_endian.h"
#include "text/utf8.h"

namespace fulmex::columnar::reader {
namespace {

using common::IoError;
using common::IoResult;

IoError invalid(std::string message) { return IoError(IoError::Kind::kInvalidData, std::move(message)); }

using common::load_le32;

}  // namespace

IoResult<DynamicColumn> DynamicColumnHandle::open() const {
  VORN_ASSIGN_OR_RETURN(ownedbytes::OwnedBytes bytes, blob_.read_bytes());
  return open_dynamic_column(std::move(bytes), type_, format_version_, num_rows_);
}

// The footer holds the directory length (8 bytes), the row count, the version and the magic (4
// bytes each), all little-endian. For a body of 120 bytes with a directory length of 30, the
// column data is [0, 70), the directory [70, 100) and the footer [100, 120).
IoResult<ColumnarReader> ColumnarReader::open_inner(const ownedbytes::FileSlice& body) {
  using writer::kColumnarFooterLen;
  if (body.len() < kColumnarFooterLen) {
    return invalid("columnar file of " + std::to_string(body.len()) +
                   " bytes is shorter than its 20-byte footer");
  }
  const uint64_t before_footer = body.len() - kColumnarFooterLen;
  VORN_ASSIGN_OR_RETURN(ownedbytes::OwnedBytes footer,
                        body.read_bytes_slice({before_footer, body.len()}));
  const uint32_t version = load_le32(footer.data() + 12);
  const uint32_t magic = load_le32(footer.data() + 16);
  // Checked before the lengths, so that a foreign file gives this error and not one about a
  // meaningless length.
  if (magic != writer::kColumnarMagic || (version != 1 && version != 2)) {
    return invalid("Invalid data");
  }
  const uint64_t directory_len = common::load_le64(footer.data());
  const uint32_t num_rows = load_le32(footer.data() + 8);
  // Without this check the subtraction below would wrap around.
  if (directory_len > before_footer) {
    return invalid("columnar directory length " + std::to_string(directory_len) + " exceeds the " +
                   std::to_string(before_footer) + " bytes before the footer");
  }
  const uint64_t data_len = before_footer - directory_len;
  ownedbytes::FileSlice column_data = body.slice({0, data_len});
  VORN_ASSIGN_OR_RETURN(sstable::RangeSSTable directory,
                        sstable::RangeSSTable::open(body.slice({data_len, before_footer})));
  return ColumnarReader(std::move(directory), std::move(column_data), num_rows, version);
}

// One bad entry fails the whole listing; the handles gathered before it are dropped.
IoResult<std::vector<NamedColumnHandle>> ColumnarReader::all_column_handles() const {
  std::vector<NamedColumnHandle> handles;
  VORN_ASSIGN_OR_RETURN(auto stream, directory_.stream());
  while (true) {
    VORN_ASSIGN_OR_RETURN(bool more, stream.try_advance());
    if (!more) break;
    std::span<const uint8_t> key = stream.key();
    // The shortest key is an empty name followed by 0x00 and the type code. The size check also
    // keeps key.back() and the size() - 2 below in bounds.
    if (key.size() < 2) return invalid("columnar directory key of " + std::to_string(key.size()) + " bytes");
    const uint8_t code = key.back();
    std::optional<ColumnType> type = writer::column_type_from_code(code);
    if (!type) return invalid("Unknown column code `" + std::to_string(code) + "`");
    const ownedbytes::ByteRange range = stream.value();
    if (range.start > range.end || range.end > column_data_.len()) {
      return invalid("column range [" + std::to_string(range.start) + ", " +
                     std::to_string(range.end) + ") outside the " +
                     std::to_string(column_data_.len()) + " bytes of column data");
    }
    handles.push_back(NamedColumnHandle{
        vorn::system::text::lossy_utf8(
            std::string_view(reinterpret_cast<const char*>(key.data()), key.size() - 2)),
        DynamicColumnHandle(column_data_.slice(range), format_version_, num_rows_, *type)});
  }
  return handles;
}

}  // namespace fulmex::columnar::reader
