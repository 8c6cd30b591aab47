// Test support: a columnar body read back into plain text, one entry per
// column in directory order, so tests compare names, types and row values
// in tables.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "fulmex/columnar/reader/columnar_reader.h"
#include "fulmex/ownedbytes/file_slice.h"

namespace fulmex::fastfield::testing {

// One name can occur with several types, so a column is identified by name and type together, as
// in find_column.
struct DumpedColumn {
  std::string name;  // 0x01 separators shown as '/'
  std::string type;  // "U64", "Str", ...
  // Per row, its values: numbers in decimal, bools as true/false, texts and
  // bytes as they are, addresses as 32 hex digits.
  std::vector<std::vector<std::string>> rows;
};

struct DumpedColumnar {
  // Stays 0 when the body cannot be opened.
  uint32_t num_rows = 0;
  std::vector<DumpedColumn> columns;
};

// Problems are reported as non-fatal test failures and the dump gathered so far is returned, so
// the calling test goes on and may fail again on missing columns.
inline DumpedColumnar dump_columns(const ownedbytes::FileSlice& body) {
  using namespace columnar::reader;
  DumpedColumnar out;
  auto reader = ColumnarReader::open_inner(body);
  if (!reader.ok()) {
    ADD_FAILURE() << "columnar open: " << reader.error().to_string();
    return out;
  }
  out.num_rows = reader->num_rows();
  auto handles = reader->all_column_handles();
  if (!handles.ok()) {
    ADD_FAILURE() << "column list: " << handles.error().to_string();
    return out;
  }
  for (const NamedColumnHandle& h : *handles) {
    DumpedColumn c;
    for (char ch : h.name) c.name.push_back(ch == '\x01' ? '/' : ch);
    c.type = std::string(columnar::writer::column_type_name(h.handle.column_type()));
    // Sized before any value is read, so the index is the row number and a row without values
    // shows as an empty list.
    c.rows.resize(out.num_rows);
    auto column = h.handle.open();
    if (!column.ok()) {
      ADD_FAILURE() << "open column " << c.name << ": " << column.error().to_string();
      // A column that cannot be opened is left out of the dump, since this skips the push at the
      // end of the loop.
      continue;
    }
    std::visit(
        [&](const auto& col) {
          using C = std::decay_t<decltype(col)>;
          // Text and byte columns store term ordinals per row, so each value takes a second lookup
          // in the dictionary. A StrColumn wraps a BytesColumn, which lets one path serve both.
          if constexpr (std::is_same_v<C, BytesColumn> || std::is_same_v<C, StrColumn>) {
            const BytesColumn* b;
            if constexpr (std::is_same_v<C, StrColumn>) b = &col.bytes; else b = &col;
            for (uint32_t row = 0; row < out.num_rows; ++row) {
              std::vector<uint64_t> ords;
              b->term_ord_column.values_for_row(row, ords);
              for (uint64_t ord : ords) {
                std::vector<uint8_t> term;
                auto found = b->ord_to_bytes(ord, term);
                // Two conditions: the lookup worked, and the ordinal exists in the dictionary.
                EXPECT_TRUE(found.ok() && *found);
                c.rows[row].emplace_back(term.begin(), term.end());
              }
            }
          } else {
            using T = typename decltype(col.values)::element_type::ValueType;
            for (uint32_t row = 0; row < out.num_rows; ++row) {
              std::vector<T> values;
              col.values_for_row(row, values);
              for (const T& v : values) {
                // The choice must be made at compile time, because a branch that reads
                // `timestamp_nanos` or `octets` would not compile for the other value types.
                if constexpr (std::is_same_v<T, columnar::column_values::DateTime>) {
                  c.rows[row].push_back(std::to_string(v.timestamp_nanos));
                } else if constexpr (std::is_same_v<T, columnar::column_values::Ipv6Addr>) {
                  std::string hex;
                  // Two digits per octet keep leading zeros, so 0x0a gives "0a" and 16 octets give
                  // 32 digits.
                  for (uint8_t o : v.octets) hex += fmt::format("{:02x}", o);
                  c.rows[row].push_back(hex);
                } else if constexpr (std::is_same_v<T, bool>) {
                  c.rows[row].push_back(v ? "true" : "false");
                } else {
                  c.rows[row].push_back(fmt::format("{}", v));
                }
              }
            }
          }
        },
        column->variant());
    out.columns.push_back(std::move(c));
  }
  return out;
}

// The column of that shown name and type, or null.
inline const DumpedColumn* find_column(const DumpedColumnar& d, std::string_view name, std::string_view type) {
  for (const DumpedColumn& c : d.columns) {
    // The pointer refers into `d` and is valid only while `d` lives and its column list is
    // unchanged; don't pass a temporary and keep the result.
    if (c.name == name && c.type == type) return &c;
  }
  return nullptr;
}

}  // namespace fulmex::fastfield::testing
