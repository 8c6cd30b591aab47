// `ColumnarSerializer`: writes a columnar file: the column blobs back to
// back, then the column directory (a sorted-string table from
// name + 0x00 + type code to the blob's byte range), then the 20-byte
// footer: u64 directory length, u32 rows, u32 version 2, u32 magic.
// Layout: docs/formats/columnar-file.md.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "fulmex/columnar/writer/column_type.h"
#include "fulmex/common/counting_writer.h"
#include "fulmex/common/io_error.h"
#include "fulmex/common/write.h"
#include "fulmex/sstable/writer.h"

namespace fulmex::columnar::writer {

inline constexpr uint32_t kColumnarMagic = 0x42777102;
inline constexpr uint32_t kColumnarVersion = 2;
inline constexpr size_t kColumnarFooterLen = 20;

class ColumnSerializer;

// Borrows `out`, which must outlive it. Not copyable or movable (its column
// serializers point at it). Columns are written one at a time, in strictly
// increasing key order.
class ColumnarSerializer {
 public:
  explicit ColumnarSerializer(common::Write& out);
  ColumnarSerializer(const ColumnarSerializer&) = delete;
  ColumnarSerializer& operator=(const ColumnarSerializer&) = delete;

  // Starts the blob of column (`name`, `type`) at the current offset. The
  // returned writer borrows this serializer; finalize it before starting
  // the next column.
  ColumnSerializer start_serialize_column(std::span<const uint8_t> name, ColumnType type);

  // Writes the directory and the footer and flushes the output.
  common::IoResult<void> finalize(uint32_t num_rows);

  uint64_t bytes_written() const { return out_.bytes_written(); }

 private:
  friend class ColumnSerializer;

  common::CountingWriter out_;
  common::VecWriter directory_bytes_;  // declared before the table that writes into it
  std::unique_ptr<sstable::RangeSSTableWriter> directory_;
  std::vector<uint8_t> key_;
};

// The output of one column blob: counts into the columnar serializer.
class ColumnSerializer final : public common::Write {
 public:
  common::IoResult<size_t> write(std::span<const uint8_t> bytes) override {
    return owner_->out_.write(bytes);
  }
  common::IoResult<void> write_all(std::span<const uint8_t> bytes) override {
    return owner_->out_.write_all(bytes);
  }
  common::IoResult<void> flush() override { return owner_->out_.flush(); }

  // Records the blob's range [start, current offset) under its key. A key
  // not above the previous column's is refused (kInvalidInput).
  common::IoResult<void> finalize();

 private:
  friend class ColumnarSerializer;
  ColumnSerializer(ColumnarSerializer& owner, uint64_t start) : owner_(&owner), start_(start) {}

  ColumnarSerializer* owner_;
  uint64_t start_;
};

// The directory key of a column: name bytes, 0x00, type code.
void column_directory_key(std::span<const uint8_t> name, ColumnType type, std::vector<uint8_t>& out);

}  // namespace fulmex::columnar::writer
