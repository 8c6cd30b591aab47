// `ColumnarReader`: an opened columnar file (the body of a segment's ".fast"
// file, without the engine's common footer): its footer, its column
// directory, and a `DynamicColumnHandle` per column. Columns are read lazily:
// listing reads only the directory, a blob is read when its handle opens.
// Layout: docs/formats/columnar-file.md.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fulmex/columnar/reader/dynamic_column.h"
#include "fulmex/columnar/writer/column_type.h"
#include "fulmex/common/io_error.h"
#include "fulmex/ownedbytes/file_slice.h"
#include "fulmex/sstable/dictionary.h"

namespace fulmex::columnar::reader {

// One column of a columnar file. Cheap to copy; keeps the file's bytes
// alive, so it stays valid after its reader is gone.
class DynamicColumnHandle {
 public:
  DynamicColumnHandle(ownedbytes::FileSlice blob, uint32_t format_version, uint32_t num_rows,
                      ColumnType type)
      : blob_(std::move(blob)), format_version_(format_version), num_rows_(num_rows), type_(type) {}

  ColumnType column_type() const { return type_; }
  // Exactly the column's blob.
  const ownedbytes::FileSlice& file_slice() const { return blob_; }
  uint32_t format_version() const { return format_version_; }

  // Reads the whole blob and opens it (errors: open_dynamic_column, and the
  // file's read errors unchanged).
  common::IoResult<DynamicColumn> open() const;

 private:
  ownedbytes::FileSlice blob_;
  uint32_t format_version_;
  uint32_t num_rows_;
  ColumnType type_;
};

struct NamedColumnHandle {
  // The directory key without its 0x00 and type byte, as UTF-8 with every
  // invalid sequence replaced by U+FFFD.
  std::string name;
  DynamicColumnHandle handle;
};

// Immutable; share it between threads freely.
class ColumnarReader {
 public:
  // Opens a columnar body. Errors: a body shorter than its 20-byte footer,
  // or a directory longer than the bytes before the footer, is kInvalidData;
  // a wrong magic or a version other than 1 or 2 is kInvalidData "Invalid
  // data"; the directory table's errors and the slice's read errors pass
  // unchanged.
  static common::IoResult<ColumnarReader> open_inner(const ownedbytes::FileSlice& body);

  uint32_t num_rows() const { return num_rows_; }
  uint32_t format_version() const { return format_version_; }

  // Every column in directory order (name bytes, then type code). A key of
  // fewer than 2 bytes or whose range leaves the column data is
  // kInvalidData; a type code of 8 or more is kInvalidData
  // "Unknown column code `N`".
  common::IoResult<std::vector<NamedColumnHandle>> all_column_handles() const;

 private:
  ColumnarReader(sstable::RangeSSTable directory, ownedbytes::FileSlice column_data,
                 uint32_t num_rows, uint32_t format_version)
      : directory_(std::move(directory)), column_data_(std::move(column_data)),
        num_rows_(num_rows), format_version_(format_version) {}

  sstable::RangeSSTable directory_;
  ownedbytes::FileSlice column_data_;
  uint32_t num_rows_;
  uint32_t format_version_;
};

}  // namespace fulmex::columnar::reader
