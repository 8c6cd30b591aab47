// Random columns of every type through the writer and back through the
// reader: every row must give back exactly the values recorded for it.
#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "fulmex/columnar/reader/columnar_reader.h"
#include "fulmex/columnar/writer/columnar_writer.h"

namespace fulmex::columnar::reader {
namespace {

using Bytes = std::vector<uint8_t>;
using writer::ColumnarWriter;
using writer::ColumnType;

// One recorded value in a comparable form: numbers by their bits, terms
// and addresses by their bytes.
using Value = std::variant<bool, int64_t, uint64_t, double, Bytes>;
using Rows = std::vector<std::vector<Value>>;

// Builds random columns with known contents, writes them to memory, opens the result and compares
// it row by row with what was recorded. Both sides meet in Value: random_value makes one, record
// hands it to the writer's typed call, and read_rows turns the reader's answer into the same
// variant for same to compare. The test keeps the expected rows beside the writer and derives the
// expected cardinality from them, not from the shape it drew.
Value random_value(ColumnType type, std::mt19937_64& rng) {
  switch (type) {
    case ColumnType::kBool: return rng() % 2 == 0;
    case ColumnType::kI64:
    case ColumnType::kDateTime: {
      // Small and extreme values, so both narrow and wide codecs are used.
      int64_t v = static_cast<int64_t>(rng());
      // One draw in three keeps the full 64-bit range. The others lie in -999..999, since % keeps
      // the sign of v.
      return rng() % 3 == 0 ? v : v % 1000;
    }
    case ColumnType::kU64: return rng() % 3 == 0 ? uint64_t{rng()} : uint64_t{rng() % 5000};
    case ColumnType::kF64: {
      // Dividing by 8 gives multiples of 0.125 from -1250 to 1250, which a double holds exactly: a
      // draw of 10001 gives 1 / 8 = 0.125. The separate -0.0 tests that the sign bit survives.
      double v = static_cast<double>(static_cast<int64_t>(rng() % 20001) - 10000) / 8;
      return rng() % 10 == 0 ? -0.0 : v;
    }
    case ColumnType::kIpAddr: {
      Bytes addr(16, 0);
      // Few distinct addresses spread over the space: blanks in the compact space.
      addr[0] = static_cast<uint8_t>(rng() % 3 * 0x70);
      // Three first bytes (0x00, 0x70, 0xe0) times six last bytes give at most 18 distinct
      // addresses, so longer columns repeat values.
      addr[15] = static_cast<uint8_t>(rng() % 6);
      return addr;
    }
    case ColumnType::kStr:
    case ColumnType::kBytes: {
      // Lengths run from 0 to 3, so empty terms occur, and the three letters used for kStr make
      // duplicates likely.
      Bytes term(rng() % 4, 0);
      for (uint8_t& b : term) b = static_cast<uint8_t>(type == ColumnType::kStr ? 'a' + rng() % 3 : rng() % 256);
      return term;
    }
  }
  return false;
}

// std::get throws when v holds another alternative than the type calls for, so v must come from
// random_value with the same type. kI64 and kDateTime share int64_t and differ only by the call
// made here.
void record(ColumnarWriter& w, uint32_t row, const std::string& name, ColumnType type, const Value& v) {
  switch (type) {
    case ColumnType::kBool: w.record_bool(row, name, std::get<bool>(v)); break;
    case ColumnType::kI64: w.record_numerical(row, name, NumericalValue::i64(std::get<int64_t>(v))); break;
    case ColumnType::kU64: w.record_numerical(row, name, NumericalValue::u64(std::get<uint64_t>(v))); break;
    case ColumnType::kF64: w.record_numerical(row, name, NumericalValue::f64(std::get<double>(v))); break;
    case ColumnType::kDateTime: w.record_datetime(row, name, std::get<int64_t>(v)); break;
    case ColumnType::kIpAddr: {
      std::array<uint8_t, 16> addr;
      std::copy_n(std::get<Bytes>(v).begin(), 16, addr.begin());
      w.record_ip_addr(row, name, addr);
      break;
    }
    case ColumnType::kStr: {
      const Bytes& b = std::get<Bytes>(v);
      w.record_str(row, name, std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
      break;
    }
    case ColumnType::kBytes: w.record_bytes(row, name, std::get<Bytes>(v)); break;
  }
}

// The values the reader gives for every row, in the comparable form.
Rows read_rows(const DynamicColumn& column, uint32_t num_rows) {
  Rows rows(num_rows);
  std::visit(
      [&](const auto& col) {
        using C = std::decay_t<decltype(col)>;
        if constexpr (std::is_same_v<C, BytesColumn> || std::is_same_v<C, StrColumn>) {
          const BytesColumn* b;
          if constexpr (std::is_same_v<C, StrColumn>) b = &col.bytes; else b = &col;
          for (uint32_t row = 0; row < num_rows; ++row) {
            // A term column stores ordinals, so a row is read in two steps: first its ordinals,
            // then the dictionary bytes behind them.
            std::vector<uint64_t> ords;
            b->term_ord_column.values_for_row(row, ords);
            for (uint64_t ord : ords) {
              Bytes term;
              auto found = b->ord_to_bytes(ord, term);
              EXPECT_TRUE(found.ok() && *found);
              rows[row].push_back(term);
            }
          }
        } else {
          using T = typename decltype(col.values)::element_type::ValueType;
          for (uint32_t row = 0; row < num_rows; ++row) {
            std::vector<T> values;
            col.values_for_row(row, values);
            for (const T& v : values) {
              if constexpr (std::is_same_v<T, column_values::DateTime>) {
                rows[row].push_back(v.timestamp_nanos);
              } else if constexpr (std::is_same_v<T, column_values::Ipv6Addr>) {
                rows[row].push_back(Bytes(v.octets.begin(), v.octets.end()));
              } else {
                rows[row].push_back(v);
              }
            }
          }
        }
      },
      column.variant());
  return rows;
}

bool same(const Value& a, const Value& b) {
  if (a.index() != b.index()) return false;
  if (const double* x = std::get_if<double>(&a)) {
    // Plain == would take 0.0 and -0.0 as equal and a NaN as unequal to itself; comparing the bits
    // catches a lost sign.
    return std::bit_cast<uint64_t>(*x) == std::bit_cast<uint64_t>(std::get<double>(b));
  }
  return a == b;
}

TEST(ColumnarRoundTripTest, EveryRowGivesBackItsValues) {
  const ColumnType kTypes[] = {ColumnType::kI64,  ColumnType::kU64,    ColumnType::kF64,
                               ColumnType::kBytes, ColumnType::kStr,   ColumnType::kBool,
                               ColumnType::kIpAddr, ColumnType::kDateTime};
  // The fixed seed makes a failing trial repeatable; SCOPED_TRACE reports its number.
  std::mt19937_64 rng(20261215);
  for (int trial = 0; trial < 40; ++trial) {
    SCOPED_TRACE(trial);
    const uint32_t num_rows = static_cast<uint32_t>(rng() % 3 == 0 ? rng() % 4 : rng() % 400);
    ColumnarWriter w;
    struct Expected {
      std::string name;
      ColumnType type;
      bool sorted;
      Rows rows;
    };
    std::vector<Expected> columns;
    for (ColumnType type : kTypes) {
      // 0: one value per row, 1: some rows empty, 2: any number per row.
      const int shape = static_cast<int>(rng() % 3);
      const bool sorted = (type == ColumnType::kStr || type == ColumnType::kBytes) && rng() % 2;
      Expected e{"c" + std::to_string(static_cast<int>(type)), type, sorted, Rows(num_rows)};
      // When no row gets a value, this is the one call that names the column, and the handle count
      // below still expects it to exist.
      w.record_column_type(e.name, type, sorted);
      for (uint32_t row = 0; row < num_rows; ++row) {
        size_t n = shape == 0 ? 1 : shape == 1 ? rng() % 2 : rng() % 4;
        for (size_t k = 0; k < n; ++k) {
          Value v = random_value(type, rng);
          record(w, row, e.name, type, v);
          e.rows[row].push_back(v);
        }
      }
      columns.push_back(std::move(e));
    }
    common::VecWriter out;
    ASSERT_TRUE(w.serialize(num_rows, out).ok());
    auto reader = ColumnarReader::open_inner(ownedbytes::FileSlice::from(out.bytes()));
    ASSERT_TRUE(reader.ok()) << reader.error().to_string();
    ASSERT_EQ(reader->num_rows(), num_rows);
    auto handles = reader->all_column_handles();
    ASSERT_TRUE(handles.ok());
    ASSERT_EQ(handles->size(), columns.size());
    for (Expected& e : columns) {
      SCOPED_TRACE(e.name);
      auto it = std::find_if(handles->begin(), handles->end(), [&](const NamedColumnHandle& h) {
        return h.name == e.name && h.handle.column_type() == e.type;
      });
      ASSERT_NE(it, handles->end());
      auto column = it->handle.open();
      ASSERT_TRUE(column.ok()) << column.error().to_string();
      size_t most = 0, fewest = num_rows ? SIZE_MAX : 1;
      for (auto& row : e.rows) {
        most = std::max(most, row.size());
        fewest = std::min(fewest, row.size());
        // The writer orders a sorted column's values within the row, so the expected row is put in
        // byte order too: b, a, ab becomes a, ab, b. Duplicates stay. Unsorted columns must come
        // back in the order recorded.
        if (e.sorted && row.size() > 1) {
          std::sort(row.begin(), row.end(), [](const Value& a, const Value& b) {
            return std::get<Bytes>(a) < std::get<Bytes>(b);
          });
        }
      }
      // Row sizes 1, 0, 1 give kOptional, sizes 1, 2, 0 give kMultivalued and sizes 1, 1 give
      // kFull. With no rows, most is 0 and fewest is 1, which also gives kFull. A shape that
      // allows gaps may by chance leave none, hence the count.
      const column_index::Cardinality expected_cardinality =
          most > 1 ? column_index::Cardinality::kMultivalued
          : fewest == 0 ? column_index::Cardinality::kOptional
                        : column_index::Cardinality::kFull;
      EXPECT_EQ(column->column_index().get_cardinality(), expected_cardinality);
      Rows got = read_rows(*column, num_rows);
      for (uint32_t row = 0; row < num_rows; ++row) {
        // A size mismatch ends the test here, before the loop below could index past the end of
        // the expected row.
        ASSERT_EQ(got[row].size(), e.rows[row].size()) << "row " << row;
        for (size_t k = 0; k < got[row].size(); ++k) {
          EXPECT_TRUE(same(got[row][k], e.rows[row][k])) << "row " << row << " value " << k;
        }
      }
    }
  }
}

}  // namespace
}  // namespace fulmex::columnar::reader
