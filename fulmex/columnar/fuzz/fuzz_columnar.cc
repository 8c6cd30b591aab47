// Arbitrary bytes as a columnar file: opening it, listing its columns,
// opening each and reading every row's values, and merging it with itself,
// must give values or errors, never a crash or a read outside the input.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fulmex/columnar/merge/columnar_merge.h"
#include "fulmex/columnar/reader/columnar_reader.h"
#include "fulmex/common/write.h"
#include "fulmex/ownedbytes/file_slice.h"

namespace {

using fulmex::columnar::reader::BytesColumn;
using fulmex::columnar::reader::ColumnarReader;
using fulmex::columnar::reader::DynamicColumn;
using fulmex::columnar::reader::StrColumn;

void read_every_row(const DynamicColumn& column, uint32_t num_rows) {
  std::visit(
      [&](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, BytesColumn> || std::is_same_v<C, StrColumn>) {
          const BytesColumn* b;
          if constexpr (std::is_same_v<C, StrColumn>) b = &c.bytes; else b = &c;
          std::vector<uint64_t> ords;
          std::vector<uint8_t> term;
          for (uint32_t row = 0; row < num_rows; ++row) {
            ords.clear();
            b->term_ord_column.values_for_row(row, ords);
            for (uint64_t ord : ords) (void)b->ord_to_bytes(ord, term);
          }
        } else {
          using T = typename decltype(c.values)::element_type::ValueType;
          std::vector<T> values;
          for (uint32_t row = 0; row < num_rows; ++row) {
            values.clear();
            c.values_for_row(row, values);
          }
          if (c.values->num_vals() > 0) {
            (void)c.values->min_value();
            (void)c.values->max_value();
          }
        }
      },
      column.variant());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto reader = ColumnarReader::open_inner(
      fulmex::ownedbytes::FileSlice::from(std::vector<uint8_t>(data, data + size)));
  if (!reader.ok()) return 0;
  // Row counts come from the input: keep the row loops bounded.
  if (reader->num_rows() > (1u << 16)) return 0;
  auto handles = reader->all_column_handles();
  if (!handles.ok()) return 0;
  for (const auto& named : *handles) {
    auto column = named.handle.open();
    if (column.ok()) read_every_row(*column, reader->num_rows());
  }
  std::vector<ColumnarReader> sources = {*reader, *reader};
  fulmex::common::VecWriter out;
  (void)fulmex::columnar::merge::merge_columnar(
      sources, {}, fulmex::columnar::merge::stack_merge_order(sources), out);
  return 0;
}
