// Opening column blobs: every cut and length is checked before the blob is
// sliced, and each kind of damage gives its error.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "fulmex/columnar/reader/dynamic_column.h"

namespace fulmex::columnar::reader {
namespace {

using Bytes = std::vector<uint8_t>;
using common::IoError;
using ownedbytes::OwnedBytes;

Bytes le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A full index (one byte: cardinality 0) and `values` behind it.
Bytes u64_blob(const Bytes& values) { return cat({{0x00}, values, le32(1)}); }

// An empty keys-only table of `version`: terminator, index offset 4,
// no terms, no block index (a trailing u64 0 in version 3).
Bytes empty_dictionary(uint32_t version) {
  return cat({le32(0), Bytes(8, 0), {4, 0, 0, 0, 0, 0, 0, 0}, Bytes(8, 0), le32(version)});
}

TEST(ColumnOpeningTest, DamagedBlobsAreRefused) {
  const Bytes no_values = u64_blob({});
  struct Case {
    const char* what;
    Bytes blob;
    bool bytes_column;
    IoError::Kind kind;
    const char* message;  // empty: the kind is enough
  } cases[] = {
      {"codec byte 3", u64_blob({0x03}), false, IoError::Kind::kInvalidData, "Failed to read codec type"},
      {"no values byte", no_values, false, IoError::Kind::kInvalidData, "Failed to read codec type"},
      {"blob under 4 bytes", {0x00, 0x01, 0x00}, false, IoError::Kind::kInvalidData, ""},
      {"index length past the blob", cat({{0x00, 0x00}, le32(3)}), false, IoError::Kind::kInvalidData, ""},
      {"bytes blob under 4 bytes", {0x01}, true, IoError::Kind::kInvalidData, ""},
      {"dictionary length past the blob", cat({Bytes(6, 0), le32(7)}), true, IoError::Kind::kInvalidData, ""},
      {"dictionary version 4",
       cat({empty_dictionary(4), u64_blob({0x00}), le32(static_cast<uint32_t>(empty_dictionary(4).size()))}),
       true, IoError::Kind::kOther, "Unsupported sstable version, expected one of [2, 3], found 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const OwnedBytes blob(Bytes(c.blob));
    std::optional<IoError> error;
    if (c.bytes_column) {
      auto r = open_column_bytes(blob, 2, 0);
      if (!r.ok()) error = r.error();
    } else {
      auto r = open_column_u64<uint64_t>(blob, 2, 0);
      if (!r.ok()) error = r.error();
    }
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), c.kind) << error->to_string();
    if (*c.message) {
      EXPECT_EQ(error->to_string(), c.message);
    }
  }
}

}  // namespace
}  // namespace fulmex::columnar::reader
