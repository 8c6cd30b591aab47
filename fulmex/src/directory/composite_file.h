// `CompositeFile`: the reading side of a composite file (composite_write.h).
// Opening reads only the offset table; each section is then handed out as a
// slice of the same handle, without copying. Byte layout:
// docs/formats/engine-composite-file.md.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "fulmex/ownedbytes/byte_range.h"
#include "fulmex/ownedbytes/file_slice.h"
#include "fulmex/src/directory/file_addr.h"
#include "fulmex/src/error/fulmex_error.h"

namespace fulmex::directory {

// A value type, cheap to copy (a slice and a small map); copies may be read
// from any thread.
class CompositeFile {
 public:
  // The stand-in for a file a segment does not have: no sections.
  CompositeFile() = default;
  static CompositeFile empty() { return CompositeFile(); }

  // Reads the table at the end of `content` (a file body, footer already
  // removed). A table cut short fails as IoError ("Reach end of buffer while
  // reading VInt" or "failed to fill whole buffer"); a table length or
  // section offset outside the content fails as DataCorruption. When the
  // table names one address twice, the later entry wins. The handle's own
  // read error comes back as IoError.
  static Result<CompositeFile> open(const ownedbytes::FileSlice& content);

  // The section of `addr`, or nullopt when the file has none. The slice
  // shares the file's handle and stays valid on its own.
  std::optional<ownedbytes::FileSlice> open_read_with_idx(FileAddr addr) const;
  std::optional<ownedbytes::FileSlice> open_read_with_idx(uint32_t field, uint64_t idx) const {
    return open_read_with_idx(FileAddr{field, idx});
  }
  // The section of `field` with idx 0, the common case.
  std::optional<ownedbytes::FileSlice> open_read(uint32_t field) const {
    return open_read_with_idx(FileAddr{field, 0});
  }

  // Every section's address and its byte range within the content, in
  // address order; for size accounting and diagnostics.
  const std::map<FileAddr, ownedbytes::ByteRange>& sections() const { return offsets_; }

 private:
  CompositeFile(ownedbytes::FileSlice data, std::map<FileAddr, ownedbytes::ByteRange> offsets)
      : data_(std::move(data)), offsets_(std::move(offsets)) {}

  ownedbytes::FileSlice data_;  // [0, table start) of the content
  std::map<FileAddr, ownedbytes::ByteRange> offsets_;
};

}  // namespace fulmex::directory
