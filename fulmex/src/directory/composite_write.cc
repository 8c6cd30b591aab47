/*
 * Writes section bytes straight through a counting writer while remembering only where each
 * section began. Closing turns those start positions into a table that follows the last section.
 * No section end is stored: it is the next start, or the start of the table.
 */
#include "fulmex/src/directory/composite_write.h"

#include <algorithm>

#include <fmt/format.h>

#include "fulmex/common/panic.h"
#include "fulmex/common/vint.h"

namespace fulmex::directory {

using common::CountingWriter;
using common::IoResult;
using common::VInt;

CompositeWrite::CompositeWrite(std::unique_ptr<common::TerminatingWrite> writer) {
  if (!writer) common::panic("CompositeWrite needs a writer");
  writer_ = std::make_unique<CountingWriter>(std::move(writer));
}

CountingWriter& CompositeWrite::begin_section(FileAddr addr) {
  bool seen = std::any_of(offsets_.begin(), offsets_.end(),
                          [&](const auto& entry) { return entry.first == addr; });
  if (seen) {
    common::panic(fmt::format("composite file section (field {}, idx {}) begun twice", addr.field,
                              addr.idx));
  }
  offsets_.emplace_back(addr, writer_->bytes_written());
  return *writer_;
}

IoResult<void> CompositeWrite::close() && {
  // Moving the writer into a local releases it on every return path, including the early return
  // when writing the table fails.
  std::unique_ptr<CountingWriter> writer = std::move(writer_);
  std::vector<std::pair<FileAddr, uint64_t>> offsets = std::move(offsets_);

  // The table is built in memory: it is small, and its length must be known
  // exactly as written.
  std::vector<uint8_t> table;
  VInt::serialize_into_vec(offsets.size(), table);
  uint64_t previous = 0;
  for (const auto& [addr, offset] : offsets) {
    // The byte count never falls, so the difference cannot wrap. Starts of 0, 300 and 450 are
    // stored as 0, 300 and 150.
    VInt::serialize_into_vec(offset - previous, table);
    for (int shift = 0; shift < 32; shift += 8) {
      table.push_back(static_cast<uint8_t>(addr.field >> shift));
    }
    VInt::serialize_into_vec(addr.idx, table);
    previous = offset;
  }
  // Taken before its own four bytes are appended, so the length at the very end does not count
  // them.
  const auto table_len = static_cast<uint32_t>(table.size());
  for (int shift = 0; shift < 32; shift += 8) {
    table.push_back(static_cast<uint8_t>(table_len >> shift));
  }
  VORN_RETURN_IF_ERROR(writer->write_all(table));
  return writer->terminate_ref();
}

}  // namespace fulmex::directory
