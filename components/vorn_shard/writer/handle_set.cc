/*
 * Keeps the newest event of each handle in a byte buffer, a list of entries and a hash table whose
 * slots point into that list. insert probes the table, growing it first when needed, then updates
 * the entry it finds or appends a new one. Entries are not removed or reordered, which keeps the
 * indexes in the slots valid. The two reports order views of the stored bytes and leave the table
 * alone.
 */
#include "vorn_shard/writer/handle_set.h"

#include <algorithm>

namespace vorn::shard::writer {

namespace {

constexpr uint64_t kIndexBits = 0xffffffffull;

uint64_t tag_of(uint64_t hash) { return hash & ~kIndexBits; }

}  // namespace

void HandleSet::grow() {
  const size_t size = slots_.empty() ? 1024 : slots_.size() * 2;
  std::vector<uint64_t> slots(size, 0);
  const size_t mask = size - 1;
  for (size_t i = 0; i < entries_.size(); ++i) {
    // A slot keeps only the high half of the hash, but the new position needs the low bits, so the
    // hash is computed again from the bytes.
    const uint64_t hash = hash_of(handle_of(entries_[i]));
    size_t s = hash & mask;
    while (slots[s] != 0) s = (s + 1) & mask;
    slots[s] = tag_of(hash) | (i + 1);
  }
  slots_ = std::move(slots);
}

HandleAction HandleSet::insert(std::string_view handle, uint64_t version, bool inserted) {
  // Growing has to come before the probe, since it moves the slots. It also leaves free slots,
  // without which the loop below might not end. With 1024 slots and 512 entries the next call
  // grows, because 513 * 2 is 1026, even if its handle is already known.
  if ((entries_.size() + 1) * 2 > slots_.size()) grow();
  const size_t mask = slots_.size() - 1;
  const uint64_t hash = hash_of(handle);
  const uint64_t tag = tag_of(hash);
  size_t s = hash & mask;
  for (; slots_[s] != 0; s = (s + 1) & mask) {
    if (tag_of(slots_[s]) != tag) continue;
    Entry& e = entries_[(slots_[s] & kIndexBits) - 1];
    if (handle_of(e) != handle) continue;
    if (e.version < version) {
      e.version = version;
      e.inserted = inserted;
      return HandleAction::kDeleteAndInsert;
    }
    return HandleAction::kIgnore;
  }
  // The offset is the buffer's size before the append, so the entry has to be pushed first.
  entries_.push_back(Entry{bytes_.size(), version, static_cast<uint32_t>(handle.size()), inserted});
  bytes_.append(handle);
  // After the push the size equals the new entry's index + 1, which is never the 0 of a free slot.
  slots_[s] = tag | entries_.size();
  return HandleAction::kInsert;
}

// std::string_view compares through char_traits<char>, which orders bytes as
// unsigned values: the handle order.
std::vector<std::string> HandleSet::get_sorted_deleted_set() const {
  std::vector<std::string_view> deleted;
  for (const Entry& e : entries_) {
    if (!e.inserted) deleted.push_back(handle_of(e));
  }
  std::sort(deleted.begin(), deleted.end());
  return std::vector<std::string>(deleted.begin(), deleted.end());
}

utils::s3::HandleStat HandleSet::handle_stat() const {
  utils::s3::HandleStat stat;
  stat.count = entries_.size();
  if (entries_.empty()) return stat;
  std::vector<std::string_view> handles;
  handles.reserve(entries_.size());
  for (const Entry& e : entries_) handles.push_back(handle_of(e));
  const auto [min, max] = std::minmax_element(handles.begin(), handles.end());
  // min and max are iterators into handles, so they are copied out before nth_element moves the
  // views around.
  stat.min_handle = utils::handle::Handle(std::string(*min));
  stat.max_handle = utils::handle::Handle(std::string(*max));
  const auto mid = handles.begin() + static_cast<std::ptrdiff_t>(handles.size() / 2);
  // One position is needed, so a full sort is avoided. Four handles give index 2, the third
  // smallest.
  std::nth_element(handles.begin(), mid, handles.end());
  stat.mid_handle = utils::handle::Handle(std::string(*mid));
  return stat;
}

}  // namespace vorn::shard::writer
