/*
 * Implements buffers as a span plus a shared owner that keeps the memory alive. Each cut narrows
 * the span and copies only the owner pointer. Bounds are tested before the span is cut, because an
 * out-of-range std::span cut is undefined behaviour; the checked forms test first, then call the
 * aborting ones.
 */
#include "fulmex/ownedbytes/owned_bytes.h"

#include <fmt/format.h>

#include "fulmex/common/panic.h"

namespace fulmex::ownedbytes {

// ByteRange holds uint64_t while spans take size_t; equal sizes mean no offset is truncated
// between them.
static_assert(sizeof(size_t) == sizeof(uint64_t), "file offsets are handled as size_t");

namespace {

// Gives empty buffers a non-null data pointer; the element itself lies outside their view.
const uint8_t kEmptyArray[1] = {0};

common::IoError range_error(ByteRange range, size_t len) {
  return common::IoError(common::IoError::Kind::kInvalidData,
                         fmt::format("byte range {}..{} lies outside a buffer of length {}",
                                     range.start, range.end, len));
}

}  // namespace

OwnedBytes::OwnedBytes() : bytes_(kEmptyArray, 0) {}

OwnedBytes::OwnedBytes(std::vector<uint8_t> bytes) {
  auto owner = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
  // The span is taken after the vector has moved into the shared owner and before owner is moved
  // on, as a moved-from pointer is null.
  bytes_ = std::span<const uint8_t>(owner->data(), owner->size());
  owner_ = std::move(owner);
}

std::pair<OwnedBytes, OwnedBytes> OwnedBytes::split(size_t mid) const {
  if (mid > len()) common::panic("mid > len");
  return {OwnedBytes(owner_, bytes_.first(mid)), OwnedBytes(owner_, bytes_.subspan(mid))};
}

std::pair<OwnedBytes, OwnedBytes> OwnedBytes::rsplit(size_t right_len) const {
  // Guards the subtraction below against wrapping; with length 5, rsplit(2) becomes split(3).
  if (right_len > len()) common::panic("right_len > len");
  return split(len() - right_len);
}

OwnedBytes OwnedBytes::read_bytes(ByteRange range) const {
  // The start test also keeps end - start from wrapping to a huge count.
  if (range.start > range.end || range.end > len()) {
    common::panic(fmt::format("range {}..{} out of bounds of a buffer of length {}", range.start,
                              range.end, len()));
  }
  return OwnedBytes(owner_, bytes_.subspan(range.start, range.end - range.start));
}

void OwnedBytes::drop_front(size_t n) {
  if (n > len()) common::panic("mid > len");
  bytes_ = bytes_.subspan(n);
}

OwnedBytes OwnedBytes::advance(size_t n) {
  if (n > len()) common::panic("mid > len");
  // The prefix must be cut before bytes_ moves forward, or it would show the bytes after it.
  OwnedBytes prefix(owner_, bytes_.first(n));
  bytes_ = bytes_.subspan(n);
  return prefix;
}

IoResult<std::pair<OwnedBytes, OwnedBytes>> OwnedBytes::checked_split(size_t mid) const {
  // A split point has no start of its own, so the error shows it as 0..mid.
  if (mid > len()) return range_error({0, mid}, len());
  return split(mid);
}

IoResult<OwnedBytes> OwnedBytes::checked_read_bytes(ByteRange range) const {
  if (range.start > range.end || range.end > len()) return range_error(range, len());
  return read_bytes(range);
}

std::string OwnedBytes::debug_string() const {
  return fmt::format("OwnedBytes {{ len: {} }}", len());
}

}  // namespace fulmex::ownedbytes
