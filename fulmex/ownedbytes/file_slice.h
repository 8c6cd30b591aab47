// `FileSlice`: a byte range [start, end) of a shared `FileHandle`. Readers
// cut a file into its sections, fields and blocks as slices up front and
// turn a slice into bytes only when they need them. Cutting never copies or
// reads: a sub-slice is the same handle with other offsets.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fulmex/common/io_error.h"
#include "fulmex/ownedbytes/byte_range.h"
#include "fulmex/ownedbytes/file_handle.h"
#include "fulmex/ownedbytes/owned_bytes.h"

namespace fulmex::ownedbytes {

// A value type, cheap to copy; copies share the handle (atomic count) and
// may be used from any thread. Invariant: start <= end <= handle length.
//
// The cutting operations abort on offsets outside the slice: those are bugs
// of the caller. A caller whose offsets come from file content uses the
// checked_* forms, which return kInvalidData errors instead.
class FileSlice {
 public:
  // The empty slice (same as `empty()`).
  FileSlice();
  // The whole of `handle`: [0, handle->len()). `handle` must not be null.
  explicit FileSlice(std::shared_ptr<const FileHandle> handle);
  static FileSlice from(std::vector<uint8_t> bytes);
  static FileSlice from(OwnedBytes bytes);
  static FileSlice empty();

  // [start + from, start + to); an open `from` is 0, an open `to` is the
  // slice's end. Aborts, checking in this order, with "assertion failed:
  // start <= orig_range.end", "assertion failed: end >= start",
  // "assertion failed: end <= orig_range.end".
  FileSlice sub_slice(std::optional<uint64_t> from, std::optional<uint64_t> to) const;
  FileSlice slice(ByteRange range) const { return sub_slice(range.start, range.end); }
  FileSlice slice_from(uint64_t from) const { return sub_slice(from, std::nullopt); }
  FileSlice slice_to(uint64_t to) const { return sub_slice(std::nullopt, to); }
  // ([0, left_len), [left_len, len)) relative to this slice; aborts as
  // sub_slice does when left_len > len().
  std::pair<FileSlice, FileSlice> split(uint64_t left_len) const;
  // Splits off the last `right_len` bytes; aborts when right_len > len().
  std::pair<FileSlice, FileSlice> split_from_end(uint64_t right_len) const;

  // The checked forms: the same cuts, or a kInvalidData error naming the
  // offsets and the slice length.
  IoResult<FileSlice> checked_sub_slice(std::optional<uint64_t> from,
                                        std::optional<uint64_t> to) const;
  IoResult<std::pair<FileSlice, FileSlice>> checked_split(uint64_t left_len) const;

  // The bytes of `range`, relative to this slice. Aborts with "end of
  // requested range exceeds the fileslice length (E > L)" when range.end
  // exceeds len(). The handle's I/O error is returned unchanged.
  IoResult<OwnedBytes> read_bytes_slice(ByteRange range) const;
  // As read_bytes_slice, but a range outside the slice is a kInvalidData
  // error instead of an abort.
  IoResult<OwnedBytes> checked_read_bytes_slice(ByteRange range) const;
  // The whole slice: read_bytes_slice of [0, len()).
  IoResult<OwnedBytes> read_bytes() const { return read_bytes_slice({0, len()}); }

  uint64_t len() const { return end_ > start_ ? end_ - start_ : 0; }
  uint64_t num_bytes() const { return len(); }
  bool is_empty() const { return end_ <= start_; }
  // Offsets of this slice in its handle.
  ByteRange range() const { return {start_, end_}; }
  const std::shared_ptr<const FileHandle>& handle() const { return data_; }

  // "FileSlice { data: <handle>, start: S, end: E }".
  std::string debug_string() const;

 private:
  FileSlice(std::shared_ptr<const FileHandle> data, uint64_t start, uint64_t end)
      : data_(std::move(data)), start_(start), end_(end) {}

  // The absolute range of a cut, or the text of the first failed check.
  struct Cut {
    ByteRange range;
    const char* failed_check;
  };
  Cut cut(std::optional<uint64_t> from, std::optional<uint64_t> to) const;

  std::shared_ptr<const FileHandle> data_;
  uint64_t start_ = 0;
  uint64_t end_ = 0;
};

}  // namespace fulmex::ownedbytes
