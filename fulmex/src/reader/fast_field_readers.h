// `FastFieldReaders`: a segment's opened ".fast" file together with the
// schema whose fast fields it holds.
#pragma once

#include <memory>

#include "fulmex/columnar/reader/columnar_reader.h"
#include "fulmex/common/io_error.h"
#include "fulmex/ownedbytes/file_slice.h"
#include "fulmex/src/schema/schema.h"

namespace fulmex::reader {

// Cheap to copy: copies share the columnar reader; read-only.
class FastFieldReaders {
 public:
  // Opens `body` (the ".fast" file without its common footer) as a columnar
  // file; the columnar reader's rejection comes back unchanged.
  static common::IoResult<FastFieldReaders> open(const ownedbytes::FileSlice& body, schema::Schema schema);

  // Valid while this value (or a copy) lives.
  const columnar::reader::ColumnarReader& columnar() const { return *columnar_; }
  const std::shared_ptr<const columnar::reader::ColumnarReader>& shared_columnar() const { return columnar_; }
  const schema::Schema& schema() const { return schema_; }

 private:
  FastFieldReaders(std::shared_ptr<const columnar::reader::ColumnarReader> columnar, schema::Schema schema)
      : columnar_(std::move(columnar)), schema_(std::move(schema)) {}

  std::shared_ptr<const columnar::reader::ColumnarReader> columnar_;
  schema::Schema schema_;
};

}  // namespace fulmex::reader
