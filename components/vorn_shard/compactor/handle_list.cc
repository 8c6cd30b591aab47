/*
 * Slices of a flat handle list are copied or trimmed as one block of bytes: handle i runs from the
 * end of handle i-1 (0 for the first) to its own end, so only the end offsets need rebasing.
 */
#include "vorn_shard/compactor/handle_list.h"

#include <cstring>

namespace vorn::shard::compactor {

void HandleList::append_range(const HandleList& other, size_t from, size_t to) {
  if (from >= to) return;
  const uint64_t begin = from == 0 ? 0 : other.ends_[from - 1];
  const uint64_t end = other.ends_[to - 1];
  const uint64_t shift = bytes_.size();
  bytes_.append(other.bytes_.data() + begin, end - begin);
  ends_.reserve(ends_.size() + (to - from));
  // With ends 2, 5, 9 in `other` and 10 bytes already here, appending [1, 3) copies bytes 2 to 9
  // and adds ends 13 and 17.
  for (size_t i = from; i < to; ++i) ends_.push_back(other.ends_[i] - begin + shift);
}

void HandleList::keep_range(size_t from, size_t to) {
  if (from >= to) {
    clear();
    return;
  }
  const uint64_t begin = from == 0 ? 0 : ends_[from - 1];
  const uint64_t end = ends_[to - 1];
  if (begin > 0) std::memmove(bytes_.data(), bytes_.data() + begin, end - begin);
  bytes_.resize(end - begin);
  // Safe in place: the write index never passes the read index, and `begin` was read before its
  // slot could be overwritten.
  for (size_t i = from; i < to; ++i) ends_[i - from] = ends_[i] - begin;
  ends_.resize(to - from);
}

std::vector<std::string> HandleList::to_strings() const {
  std::vector<std::string> out;
  out.reserve(size());
  for (size_t i = 0; i < size(); ++i) out.emplace_back((*this)[i]);
  return out;
}

HandleList HandleList::from_strings(const std::vector<std::string>& handles) {
  HandleList out;
  size_t bytes = 0;
  for (const auto& h : handles) bytes += h.size();
  out.reserve(handles.size(), bytes);
  for (const auto& h : handles) out.push_back(h);
  return out;
}

}  // namespace vorn::shard::compactor
