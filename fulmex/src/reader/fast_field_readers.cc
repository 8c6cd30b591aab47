/*
 * Opens the columnar reader on the file body, then moves it into a shared pointer, so copies of
 * the result share one reader beside their schema.
 */
#include "fulmex/src/reader/fast_field_readers.h"

namespace fulmex::reader {

common::IoResult<FastFieldReaders> FastFieldReaders::open(const ownedbytes::FileSlice& body,
                                                          schema::Schema schema) {
  VORN_ASSIGN_OR_RETURN(columnar::reader::ColumnarReader columnar,
                        columnar::reader::ColumnarReader::open_inner(body));
  return FastFieldReaders(std::make_shared<const columnar::reader::ColumnarReader>(std::move(columnar)),
                          std::move(schema));
}

}  // namespace fulmex::reader
