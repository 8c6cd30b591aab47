// `CompositeWrite`: writes a composite file, one section per (field, idx),
// back to back, followed by the table of section offsets. Byte layout:
// docs/formats/engine-composite-file.md.
//
//   CompositeWrite w(std::move(file_writer));
//   VORN_RETURN_IF_ERROR(w.begin_section(field).write_all(bytes));
//   VORN_RETURN_IF_ERROR(std::move(w).close());
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "fulmex/common/counting_writer.h"
#include "fulmex/common/io_error.h"
#include "fulmex/common/write.h"
#include "fulmex/src/directory/file_addr.h"

namespace fulmex::directory {

// Owns the file's writer (normally the directory's write handle, whose
// lower layer appends the common footer). Not copyable.
class CompositeWrite {
 public:
  // `writer` must not be null.
  explicit CompositeWrite(std::unique_ptr<common::TerminatingWrite> writer);

  CompositeWrite(CompositeWrite&&) = default;
  CompositeWrite& operator=(CompositeWrite&&) = default;
  CompositeWrite(const CompositeWrite&) = delete;
  CompositeWrite& operator=(const CompositeWrite&) = delete;

  // Starts the section of `addr` at the current byte count and returns the
  // writer its bytes go to; the section runs until the next begin_section or
  // close. Beginning the same address twice is a caller bug: the process
  // aborts. The reference is valid until close.
  common::CountingWriter& begin_section(FileAddr addr);
  common::CountingWriter& begin_section(uint32_t field) { return begin_section(FileAddr{field, 0}); }

  // Bytes written so far (sections only, until close).
  uint64_t bytes_written() const { return writer_->bytes_written(); }

  // Writes the offset table, then terminates the writer chain (the footer
  // layer below makes the file durable). The first write or terminate error
  // is returned; the writer is released in every case.
  common::IoResult<void> close() &&;

 private:
  std::unique_ptr<common::CountingWriter> writer_;
  std::vector<std::pair<FileAddr, uint64_t>> offsets_;
};

}  // namespace fulmex::directory
