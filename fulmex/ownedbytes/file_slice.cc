/*
 * Implements slices as a shared handle plus absolute offsets into it. Cuts go through cut(), which
 * does the arithmetic and names the first failed check; the aborting forms turn that into a panic
 * and the checked forms into an error. Reads shift the caller's relative range by start_ and leave
 * the rest to the handle.
 */
#include "fulmex/ownedbytes/file_slice.h"

#include <limits>

#include <fmt/format.h>

#include "fulmex/common/panic.h"

namespace fulmex::ownedbytes {

namespace {

// Offsets from file content can be anything: an overflowing sum must fail
// the bounds checks, not wrap into range.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t sum;
  // With start 2, adding the largest uint64_t would wrap to 1 and look valid; the clamped value
  // exceeds the slice's end instead.
  if (__builtin_add_overflow(a, b, &sum)) return std::numeric_limits<uint64_t>::max();
  return sum;
}

// The handle is created on first use and never deleted, so empty slices stay usable even while
// static objects are being destroyed.
const std::shared_ptr<const FileHandle>& empty_handle() {
  static const auto* handle =
      new std::shared_ptr<const FileHandle>(std::make_shared<OwnedBytesHandle>(OwnedBytes()));
  return *handle;
}

// Offsets are printed as the caller gave them, relative to the slice, and an open bound prints as
// nothing: "5.." for a cut from 5 to the end.
common::IoError slice_error(std::optional<uint64_t> from, std::optional<uint64_t> to,
                            uint64_t len) {
  auto show = [](std::optional<uint64_t> v) { return v ? fmt::to_string(*v) : std::string(); };
  return common::IoError(common::IoError::Kind::kInvalidData,
                         fmt::format("byte range {}..{} lies outside a file slice of length {}",
                                     show(from), show(to), len));
}

}  // namespace

FileSlice::FileSlice() : FileSlice(empty_handle(), 0, 0) {}

// The length is read through data_ because handle has been moved from by then; this needs data_
// declared before end_.
FileSlice::FileSlice(std::shared_ptr<const FileHandle> handle)
    : data_(std::move(handle)), start_(0), end_(data_->len()) {}

FileSlice FileSlice::from(std::vector<uint8_t> bytes) {
  return from(OwnedBytes(std::move(bytes)));
}

FileSlice FileSlice::from(OwnedBytes bytes) {
  return FileSlice(std::make_shared<OwnedBytesHandle>(std::move(bytes)));
}

FileSlice FileSlice::empty() { return FileSlice(); }

// For a slice [2, 6), the cut 1..3 gives [3, 5). A cut starting at 4 is still valid and empty,
// while one starting at 5 gives 7 > 6 and fails.
FileSlice::Cut FileSlice::cut(std::optional<uint64_t> from, std::optional<uint64_t> to) const {
  uint64_t new_start = from ? saturating_add(start_, *from) : start_;
  uint64_t new_end = to ? saturating_add(start_, *to) : end_;
  const char* failed = nullptr;
  if (new_start > end_) {
    failed = "assertion failed: start <= orig_range.end";
  } else if (new_end < new_start) {
    failed = "assertion failed: end >= start";
  } else if (new_end > end_) {
    failed = "assertion failed: end <= orig_range.end";
  }
  // The range is filled in even when a check failed, so callers must test failed_check before
  // using it.
  return {{new_start, new_end}, failed};
}

FileSlice FileSlice::sub_slice(std::optional<uint64_t> from, std::optional<uint64_t> to) const {
  Cut c = cut(from, to);
  if (c.failed_check != nullptr) common::panic(c.failed_check);
  return FileSlice(data_, c.range.start, c.range.end);
}

std::pair<FileSlice, FileSlice> FileSlice::split(uint64_t left_len) const {
  // The left cut runs first, so an oversized left_len aborts with the text of the end check, not
  // the start check.
  FileSlice left = sub_slice(std::nullopt, left_len);
  FileSlice right = sub_slice(left_len, std::nullopt);
  return {std::move(left), std::move(right)};
}

std::pair<FileSlice, FileSlice> FileSlice::split_from_end(uint64_t right_len) const {
  // Checked before the subtraction below, which would wrap for an oversized right_len.
  if (right_len > len()) common::panic("assertion failed: end >= start");
  return split(len() - right_len);
}

IoResult<FileSlice> FileSlice::checked_sub_slice(std::optional<uint64_t> from,
                                                 std::optional<uint64_t> to) const {
  Cut c = cut(from, to);
  if (c.failed_check != nullptr) return slice_error(from, to, len());
  return FileSlice(data_, c.range.start, c.range.end);
}

IoResult<std::pair<FileSlice, FileSlice>> FileSlice::checked_split(uint64_t left_len) const {
  // Rejecting the length here keeps split() from reaching its panic.
  if (left_len > len()) return slice_error(0, left_len, len());
  return split(left_len);
}

IoResult<OwnedBytes> FileSlice::read_bytes_slice(ByteRange range) const {
  if (range.end > len()) {
    common::panic(fmt::format("end of requested range exceeds the fileslice length ({} > {})",
                              range.end, len()));
  }
  return data_->read_bytes({start_ + range.start, start_ + range.end});
}

IoResult<OwnedBytes> FileSlice::checked_read_bytes_slice(ByteRange range) const {
  if (range.start > range.end || range.end > len()) {
    return slice_error(range.start, range.end, len());
  }
  // Since start <= end <= len(), neither sum can pass end_ or overflow: {1, 3} in a slice [2, 6)
  // reads {3, 5} of the handle.
  return data_->read_bytes({start_ + range.start, start_ + range.end});
}

std::string FileSlice::debug_string() const {
  return fmt::format("FileSlice {{ data: {}, start: {}, end: {} }}", data_->debug_string(),
                     start_, end_);
}

}  // namespace fulmex::ownedbytes
