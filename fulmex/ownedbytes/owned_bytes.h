// `OwnedBytes`: an immutable view of bytes that keeps the memory it points
// into alive. Cutting one up (split, sub-ranges, dropping a prefix) never
// copies: every piece shares the same owner, and the memory (a byte vector,
// a whole-file memory map, ...) is released when the last piece goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "fulmex/common/io_error.h"
#include "fulmex/ownedbytes/byte_range.h"

namespace fulmex::ownedbytes {

using common::IoResult;

// A value type, cheap to copy (a pointer, a length and a shared owner).
// Copies may be used from any thread; the owner's count is atomic.
class OwnedBytes {
 public:
  // The empty buffer: length 0 over a static empty array, no owner.
  OwnedBytes();
  static OwnedBytes empty() { return OwnedBytes(); }
  // Takes over `bytes`; the view covers all of them.
  explicit OwnedBytes(std::vector<uint8_t> bytes);
  // A view of `bytes`, which must lie inside the memory `owner` keeps alive
  // and must not change while it lives (a memory map, a frozen buffer).
  OwnedBytes(std::shared_ptr<const void> owner, std::span<const uint8_t> bytes)
      : owner_(std::move(owner)), bytes_(bytes) {}

  // The visible bytes; valid while this buffer or any piece sharing its
  // owner is alive.
  std::span<const uint8_t> as_span() const { return bytes_; }
  const uint8_t* data() const { return bytes_.data(); }
  size_t len() const { return bytes_.size(); }
  bool is_empty() const { return bytes_.empty(); }
  uint8_t operator[](size_t i) const { return bytes_[i]; }

  // ([0, mid), [mid, len)), both sharing the owner. Aborts with "mid > len"
  // when mid > len(): a caller error.
  std::pair<OwnedBytes, OwnedBytes> split(size_t mid) const;
  // Cuts `right_len` bytes off the back: ([0, len - right_len), the rest).
  // Aborts with "right_len > len" when right_len > len().
  std::pair<OwnedBytes, OwnedBytes> rsplit(size_t right_len) const;
  // The sub-buffer of `range`, sharing the owner. Aborts when the range does
  // not lie inside [0, len()] or ends before it starts: a caller error.
  OwnedBytes read_bytes(ByteRange range) const;
  OwnedBytes slice(size_t from, size_t to) const { return read_bytes({from, to}); }
  // Moves the start forward by n in place. Aborts with "mid > len" when
  // n > len().
  void drop_front(size_t n);
  // Hands out the first n bytes and drops them from this buffer. Aborts with
  // "mid > len" when n > len().
  OwnedBytes advance(size_t n);

  // Non-aborting forms for offsets taken from file content: a bad offset is
  // an kInvalidData error naming the offsets and the length.
  IoResult<std::pair<OwnedBytes, OwnedBytes>> checked_split(size_t mid) const;
  IoResult<OwnedBytes> checked_read_bytes(ByteRange range) const;

  // "OwnedBytes { len: N }".
  std::string debug_string() const;

  // The owner is shared by every piece cut from the same buffer; exposed for
  // tests and for handing the memory to another view type.
  const std::shared_ptr<const void>& owner() const { return owner_; }

 private:
  std::shared_ptr<const void> owner_;
  std::span<const uint8_t> bytes_;
};

}  // namespace fulmex::ownedbytes
