// A sorted handle list held flat: every handle's bytes back to back in one
// buffer and one end offset per handle. Deduplication holds every handle of
// every input in memory at once; one string object per handle would cost
// 32 bytes of header plus a heap block each, three times the bytes of a
// typical 20-byte handle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::shard::compactor {

// Owns its bytes; a plain value (copyable, movable). Order is whatever the
// caller appends: the routines that need ascending order say so.
class HandleList {
 public:
  HandleList() = default;

  // Room for `count` handles of `bytes` bytes in total.
  void reserve(size_t count, size_t bytes) {
    ends_.reserve(count);
    bytes_.reserve(bytes);
  }
  void push_back(std::string_view handle) {
    bytes_.append(handle);
    ends_.push_back(bytes_.size());
  }
  // Appends handles [from, to) of `other`, in order.
  void append_range(const HandleList& other, size_t from, size_t to);

  size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  // Sum of the handle lengths.
  size_t byte_size() const { return bytes_.size(); }
  // Valid until the list is next changed.
  std::string_view operator[](size_t i) const {
    const uint64_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(bytes_.data() + begin, ends_[i] - begin);
  }
  std::string_view back() const { return (*this)[size() - 1]; }

  // Keeps handles [from, to) and drops the rest, moving the kept bytes to
  // the front of the buffer (no new allocation).
  void keep_range(size_t from, size_t to);
  void clear() {
    bytes_.clear();
    ends_.clear();
  }

  // Bytes the list holds on the heap (capacity, not size).
  size_t heap_bytes() const { return bytes_.capacity() + ends_.capacity() * sizeof(uint64_t); }

  std::vector<std::string> to_strings() const;
  static HandleList from_strings(const std::vector<std::string>& handles);

  friend bool operator==(const HandleList& a, const HandleList& b) {
    return a.ends_ == b.ends_ && a.bytes_ == b.bytes_;
  }

 private:
  std::string bytes_;
  std::vector<uint64_t> ends_;
};

}  // namespace vorn::shard::compactor
