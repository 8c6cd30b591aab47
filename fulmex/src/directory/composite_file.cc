/*
 * Opens a composite file from its end: the last 4 bytes give the table length, the table before
 * them lists the sections by offset deltas, and the rest is section data. Opening checks the table
 * length and each offset against the content, then turns the offsets into ranges that later
 * lookups cut from the kept data slice without going back to the table.
 */
#include "fulmex/src/directory/composite_file.h"

#include <algorithm>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "fulmex/common/vint.h"
#include "fulmex/common/little_endian.h"

namespace fulmex::directory {

using common::IoError;
using common::IoResult;
using common::VInt;
using ownedbytes::ByteRange;
using ownedbytes::FileSlice;
using ownedbytes::OwnedBytes;

namespace {

// The smallest entry: a one-byte delta, the 4-byte field, a one-byte idx.
constexpr size_t kMinEntryLen = 6;

using common::load_le32;

// Moves the input forward only on success; a short input is left as it was.
IoResult<uint32_t> take_le32(std::span<const uint8_t>& input) {
  if (input.size() < 4) {
    return IoError(IoError::Kind::kUnexpectedEof, "failed to fill whole buffer");
  }
  uint32_t v = load_le32(input.data());
  input = input.subspan(4);
  return v;
}

FulmexError corrupt(std::string comment) {
  return DataCorruption::comment_only("Composite file: " + std::move(comment));
}

}  // namespace

Result<CompositeFile> CompositeFile::open(const FileSlice& content) {
  const uint64_t len = content.len();
  if (len < 4) {
    return corrupt(fmt::format("{} bytes are too few to hold the table length", len));
  }
  VORN_ASSIGN_OR_RETURN(OwnedBytes len_bytes, lift_io(content.read_bytes_slice({len - 4, len})));
  const uint64_t table_len = load_le32(len_bytes.data());
  if (table_len > len - 4) {
    return corrupt(fmt::format("the table length {} exceeds the {} bytes before it", table_len,
                               len - 4));
  }
  // Cannot wrap: the content holds at least 4 bytes and the table length was checked against the
  // rest.
  const uint64_t table_start = len - 4 - table_len;
  VORN_ASSIGN_OR_RETURN(OwnedBytes table,
                        lift_io(content.read_bytes_slice({table_start, len - 4})));

  std::span<const uint8_t> input = table.as_span();
  VORN_ASSIGN_OR_RETURN(uint64_t count, lift_io(VInt::deserialize_u64(input)));
  std::vector<std::pair<FileAddr, uint64_t>> entries;
  // The count comes from the file: reserve no more than the table can hold.
  entries.reserve(static_cast<size_t>(std::min<uint64_t>(count, input.size() / kMinEntryLen)));
  uint64_t offset = 0;
  for (uint64_t i = 0; i < count; ++i) {
    VORN_ASSIGN_OR_RETURN(uint64_t delta, lift_io(VInt::deserialize_u64(input)));
    // Offsets only grow; one past the table start would cut a slice outside
    // the sections (and a huge delta would wrap).
    if (delta > table_start - offset) {
      return corrupt(fmt::format("entry {} starts past the table start {}", i, table_start));
    }
    // The check above keeps this sum at or below table_start, which in turn keeps the check's own
    // subtraction from wrapping on the next entry.
    offset += delta;
    VORN_ASSIGN_OR_RETURN(uint32_t field, lift_io(take_le32(input)));
    VORN_ASSIGN_OR_RETURN(uint64_t idx, lift_io(VInt::deserialize_u64(input)));
    entries.emplace_back(FileAddr{field, idx}, offset);
  }

  // Needs the entries in file order, since a section ends where the next one starts and the last
  // ends at the table. Offsets 0 and 10 with the table at 10 give [0, 10) and the empty [10, 10).
  std::map<FileAddr, ByteRange> offsets;
  for (size_t i = 0; i < entries.size(); ++i) {
    uint64_t end = i + 1 < entries.size() ? entries[i + 1].second : table_start;
    offsets.insert_or_assign(entries[i].first, ByteRange{entries[i].second, end});
  }
  return CompositeFile(content.slice_to(table_start), std::move(offsets));
}

std::optional<FileSlice> CompositeFile::open_read_with_idx(FileAddr addr) const {
  auto it = offsets_.find(addr);
  // Only an address missing from the table gives nullopt; an empty section is found and yields an
  // empty slice.
  if (it == offsets_.end()) return std::nullopt;
  return data_.slice(it->second);
}

}  // namespace fulmex::directory
