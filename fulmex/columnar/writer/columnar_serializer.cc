/*
 * Passes column blobs through one counting writer and frames them as a file. Starting a column
 * builds its key and notes the offset; finalizing it adds key and byte range to a directory table
 * kept in memory, which is appended with the footer at the end. The key buffer is shared, so each
 * column must be finalized before the next starts.
 */
#include "fulmex/columnar/writer/columnar_serializer.h"

#include "fulmex/common/little_endian.h"

namespace fulmex::columnar::writer {
namespace {

void store_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

// Replaces what `out` held, so one buffer can serve every column; "a" as U64 gives 61 00 01.
void column_directory_key(std::span<const uint8_t> name, ColumnType type, std::vector<uint8_t>& out) {
  out.assign(name.begin(), name.end());
  out.push_back(0x00);
  out.push_back(static_cast<uint8_t>(type));
}

ColumnarSerializer::ColumnarSerializer(common::Write& out)
    : out_(common::CountingWriter::borrowing(out)),
      directory_(std::make_unique<sstable::RangeSSTableWriter>(directory_bytes_)) {}

ColumnSerializer ColumnarSerializer::start_serialize_column(std::span<const uint8_t> name,
                                                            ColumnType type) {
  column_directory_key(name, type, key_);
  return ColumnSerializer(*this, out_.bytes_written());
}

common::IoResult<void> ColumnSerializer::finalize() {
  return owner_->directory_->insert(owner_->key_,
                                    ownedbytes::ByteRange{start_, owner_->out_.bytes_written()});
}

common::IoResult<void> ColumnarSerializer::finalize(uint32_t num_rows) {
  // Finishing completes the table's bytes, so it must precede taking their size.
  VORN_RETURN_IF_ERROR(std::move(*directory_).finish());
  directory_.reset();
  const std::vector<uint8_t>& directory = directory_bytes_.bytes();
  VORN_RETURN_IF_ERROR(out_.write_all(directory));
  uint8_t footer[kColumnarFooterLen];
  common::store_le64(footer, directory.size());
  store_le32(footer + 8, num_rows);
  store_le32(footer + 12, kColumnarVersion);
  store_le32(footer + 16, kColumnarMagic);
  VORN_RETURN_IF_ERROR(out_.write_all(footer));
  return out_.flush();
}

}  // namespace fulmex::columnar::writer
