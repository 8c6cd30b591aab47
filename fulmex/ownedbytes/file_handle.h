// `FileHandle`: anything that hands out byte ranges of one file's content as
// `OwnedBytes`, and the handle over bytes already in memory or mapped.
//
// There is no asynchronous read: the engine reads synchronously on its own
// threads, and every handle we have (memory, memory maps) answers at once.
#pragma once

#include <cstdint>
#include <string>

#include "fulmex/common/io_error.h"
#include "fulmex/ownedbytes/byte_range.h"
#include "fulmex/ownedbytes/owned_bytes.h"

namespace fulmex::ownedbytes {

// Implementations are immutable and safe to read from many threads at once.
class FileHandle {
 public:
  virtual ~FileHandle() = default;

  // Length of the content in bytes.
  virtual uint64_t len() const = 0;
  bool is_empty() const { return len() == 0; }
  // A one-line description for error texts and logs.
  virtual std::string debug_string() const = 0;
  // The bytes of `range` (start inclusive, end exclusive); the range must lie
  // within [0, len()]. The I/O error of the source, if any, unchanged.
  virtual IoResult<OwnedBytes> read_bytes(ByteRange range) const = 0;
};

// A handle over an `OwnedBytes` (bytes in memory, or a whole mapped file).
// Reading never fails and never copies.
class OwnedBytesHandle final : public FileHandle {
 public:
  explicit OwnedBytesHandle(OwnedBytes bytes) : bytes_(std::move(bytes)) {}

  uint64_t len() const override { return bytes_.len(); }
  std::string debug_string() const override { return bytes_.debug_string(); }
  // Aborts when `range` lies outside [0, len()] (a caller error).
  IoResult<OwnedBytes> read_bytes(ByteRange range) const override {
    return bytes_.read_bytes(range);
  }

 private:
  OwnedBytes bytes_;
};

}  // namespace fulmex::ownedbytes
