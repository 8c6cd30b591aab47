/*
 * Builds import files and their parts byte by byte, so that a test knows exactly what a reader is
 * given. Small integer writers carry the row, datum and key encoders, whose output can serve as
 * record keys and values, while table_json writes a table description as JSON. ImportFileBuilder
 * joins description, document version and records into one string, and record_offset works out
 * where a record starts in it, so those two must follow the same layout.
 */
#include "testing/import_file/import_file_builder.h"

#include <algorithm>

#include <fmt/format.h>

namespace vorn::testing::import_file {
namespace {

// Gives a name as written and in lower case: "Docs" becomes {"O": "Docs", "L": "docs"}. Nothing is
// escaped, so a name must not contain quotes or backslashes. The lambda takes unsigned char
// because tolower is undefined for negative values.
std::string cistr(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return fmt::format(R"({{"O": "{}", "L": "{}"}})", name, lower);
}

// Writes the low `width` bytes, lowest first, and drops the rest: 300 in two bytes is 2c 01.
void put_le(std::string& out, uint64_t v, size_t width) {
  for (size_t i = 0; i < width; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

// Seven bits per byte, lowest group first, with the top bit set on all but the last byte: 300
// becomes ac 02. The cast to char cuts off the higher bits.
void put_varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

}  // namespace

// Highest byte first, so comparing the bytes gives the same order as comparing the numbers.
void put_be64(std::string& out, uint64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i)));
}

std::string table_json(const TableSpec& t) {
  std::string cols;
  for (size_t i = 0; i < t.columns.size(); ++i) {
    const TableColumn& c = t.columns[i];
    if (i) cols += ", ";
    cols += fmt::format(
        R"({{"id": {}, "name": {}, "offset": {}, "type": {{"Tp": {}, "Flag": {}, "Flen": 0, "Decimal": {}, )"
        R"("Charset": "utf8mb4", "Collate": "utf8mb4_bin", "Elems": null, "ElemsIsBinaryLit": null, "Array": false}}}})",
        c.id, cistr(c.name), i, c.tp, c.flag, c.decimal);
  }
  std::string idx;
  for (size_t i = 0; i < t.indexes.size(); ++i) {
    const TableIndex& x = t.indexes[i];
    if (i) idx += ", ";
    std::string icols;
    for (size_t j = 0; j < x.offsets.size(); ++j) {
      if (j) icols += ", ";
      const int32_t off = x.offsets[j];
      const std::string name = off >= 0 && static_cast<size_t>(off) < t.columns.size() ? t.columns[off].name : "x";
      icols += fmt::format(R"({{"name": {}, "offset": {}, "length": -1}})", cistr(name), off);
    }
    idx += fmt::format(
        R"({{"id": {}, "idx_name": {}, "tbl_name": {}, "idx_cols": [{}], "index_type": {}, "is_unique": {}, )"
        R"("is_primary": {}, "is_invisible": false, "is_global": false, "mv_index": false, "full_text_index": null}})",
        x.id, cistr(x.name), cistr(t.name), icols, x.index_type, x.unique, x.primary);
  }
  return fmt::format(
      R"({{"id": {}, "name": {}, "charset": "utf8mb4", "collate": "utf8mb4_bin", "cols": [{}], "index_info": [{}], )"
      R"("pk_is_handle": {}, "is_common_handle": {}, "update_timestamp": 0, "version": 5}})",
      t.id, cistr(t.name), cols, idx, t.pk_is_handle, t.is_common_handle);
}

TableSpec sample_table() {
  TableSpec t;
  t.id = 42;
  t.name = "docs";
  t.columns = {{1, "id", kTpLongLong, kFlagPrimaryKey, 0},
               {2, "body", kTpVarchar, 0, 0},
               {3, "title", kTpVarchar, 0, 0}};
  // Index offsets are positions in `columns`, not column ids: {1, 2} means body and title, whose
  // ids are 2 and 3.
  t.indexes = {{7, "fts", {1, 2}, false, false, 8}, {1, "PRIMARY", {0}, true, true, 1}};
  return t;
}

// Layout: 0x80, a flag byte, the two counts, the value ids, the null ids, the end offsets, then
// the data. Value ids and null ids are each sorted, but stay separate lists. `big` can only force
// the wide form; it is also switched on when an id exceeds 255 or the data exceeds 65535 bytes,
// which the narrow fields cannot hold.
std::string row_v2(std::vector<std::pair<uint32_t, std::string>> values, std::vector<uint32_t> nulls, bool big) {
  std::sort(values.begin(), values.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::sort(nulls.begin(), nulls.end());
  size_t total = 0;
  for (const auto& v : values) {
    total += v.second.size();
    big = big || v.first > 255;
  }
  for (uint32_t id : nulls) big = big || id > 255;
  big = big || total > 65535;
  const size_t w = big ? 4 : 1, ow = big ? 4 : 2;
  std::string out;
  out.push_back(static_cast<char>(0x80));
  out.push_back(static_cast<char>(big ? 0x01 : 0x00));
  put_le(out, values.size(), 2);
  put_le(out, nulls.size(), 2);
  for (const auto& v : values) put_le(out, v.first, w);
  for (uint32_t id : nulls) put_le(out, id, w);
  // Offsets are running ends, not lengths: values of 1 and 3 bytes give 1 and 4, and each value
  // starts where the one before it ends.
  size_t end = 0;
  for (const auto& v : values) {
    end += v.second.size();
    put_le(out, end, ow);
  }
  for (const auto& v : values) out += v.second;
  return out;
}

// Takes the narrowest signed width that holds the value, so -2 is the single byte fe, while 200
// needs two bytes, c8 00, because one signed byte ends at 127.
std::string v2_int(int64_t v) {
  std::string out;
  if (v >= INT8_MIN && v <= INT8_MAX) put_le(out, static_cast<uint64_t>(v), 1);
  else if (v >= INT16_MIN && v <= INT16_MAX) put_le(out, static_cast<uint64_t>(v), 2);
  else if (v >= INT32_MIN && v <= INT32_MAX) put_le(out, static_cast<uint64_t>(v), 4);
  else put_le(out, static_cast<uint64_t>(v), 8);
  return out;
}

std::string v2_uint(uint64_t v) {
  std::string out;
  put_le(out, v, v <= UINT8_MAX ? 1 : v <= UINT16_MAX ? 2 : v <= UINT32_MAX ? 4 : 8);
  return out;
}

std::string datum_int(int64_t v) {
  std::string out(1, '\x03');
  // Flipping the sign bit makes negative numbers sort first as bytes: -1 starts with 7f and 0 with
  // 80.
  put_be64(out, static_cast<uint64_t>(v) ^ 0x8000000000000000ull);
  return out;
}

std::string datum_uint(uint64_t v) {
  std::string out(1, '\x04');
  put_be64(out, v);
  return out;
}

// Splits the text into groups of eight, each followed by a marker of 255 minus the number of pad
// bytes. "abc" becomes its three letters, five zeros and 250; an empty text becomes eight zeros
// and 247.
std::string datum_bytes(std::string_view v) {
  std::string out(1, '\x01');
  size_t at = 0;
  for (;;) {
    const size_t left = v.size() - at;
    if (left >= 8) {
      out.append(v.substr(at, 8));
      at += 8;
      out.push_back(static_cast<char>(255));
      if (left == 8) {
        // A full last group is followed by a group of eight pad bytes.
        out.append(8, '\0');
        out.push_back(static_cast<char>(255 - 8));
        return out;
      }
      continue;
    }
    out.append(v.substr(at));
    out.append(8 - left, '\0');
    out.push_back(static_cast<char>(255 - (8 - left)));
    return out;
  }
}

std::string datum_compact_bytes(std::string_view v) {
  std::string out(1, '\x02');
  const int64_t n = static_cast<int64_t>(v.size());
  // Zigzag form of the length, which doubles any size that is not negative: "abc" gives 6, so the
  // whole datum is 02 06 61 62 63.
  put_varint(out, static_cast<uint64_t>(n << 1) ^ static_cast<uint64_t>(n >> 63));
  out.append(v);
  return out;
}

// The handle is appended as it is, after 11 bytes of prefix, so the caller has to pass it already
// encoded.
std::string record_key(int64_t table_id, std::string_view handle) {
  std::string out = "t";
  put_be64(out, static_cast<uint64_t>(table_id) ^ 0x8000000000000000ull);
  out += "_r";
  out.append(handle);
  return out;
}

std::string ImportFileBuilder::bytes() const {
  std::string out(1, static_cast<char>(version_));
  put_be64(out, description_.size());
  out += description_;
  put_be64(out, doc_version_);
  // Both lengths come before the key and the value. No record count is written, so the records
  // simply run to the end of the string, in the order they are held.
  for (const auto& [k, v] : records_) {
    put_be64(out, k.size());
    put_be64(out, v.size());
    out += k;
    out += v;
  }
  return out;
}

// 16 is the two length fields of a record. With an empty description the first record starts at
// 17, and after a 3-byte key and a 5-byte value the next one starts at 41. An index past the last
// record gives the size of the whole file.
size_t ImportFileBuilder::record_offset(size_t i) const {
  size_t at = 1 + 8 + description_.size() + 8;
  for (size_t j = 0; j < i && j < records_.size(); ++j) at += 16 + records_[j].first.size() + records_[j].second.size();
  return at;
}

}  // namespace vorn::testing::import_file
