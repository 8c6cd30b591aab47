// Which event of each row wins inside one fragment.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn_shard/utils/s3/frag_meta.h"

namespace vorn::shard::writer {

enum class HandleAction { kIgnore, kInsert, kDeleteAndInsert };

// Handles, each with the version of its winning event and whether that event
// was an Insert. Not thread-safe: it belongs to its fragment's one owner.
//
// Every event of a fragment passes through `insert`, so it allocates nothing
// per handle: the bytes go back to back into one buffer and an open-addressing
// table finds them. The bytewise order (unsigned bytes, a proper prefix first)
// is only needed once the fragment is done, and is computed then.
class HandleSet {
 public:
  // A new handle is recorded (kInsert); a strictly newer version replaces
  // the entry (kDeleteAndInsert); an equal or older one changes nothing
  // (kIgnore), so of two events with one version the first wins.
  HandleAction insert(std::string_view handle, uint64_t version, bool inserted);

  // Starts loading the slot where `handle`'s probe begins, for an insert a
  // few rows later: with a fragment's worth of handles the table is far
  // larger than the caches, and that first slot is a miss per row. Changes
  // nothing; a grow in between only wastes it.
  void prefetch(std::string_view handle) const {
    if (slots_.empty()) return;
    __builtin_prefetch(&slots_[hash_of(handle) & (slots_.size() - 1)]);
  }

  // Handles whose winning event was not an Insert (Update or Delete),
  // ascending. An Update's handle is listed even when this fragment held no
  // older copy, since an older fragment may; a Delete followed by a newer
  // Insert is not, because compaction lets the later fragment's copy of a
  // row supersede older ones.
  std::vector<std::string> get_sorted_deleted_set() const;

  // Count, smallest, middle (0-based position count / 2 in ascending order)
  // and largest handle; empty handles when the set is empty.
  utils::s3::HandleStat handle_stat() const;

  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    uint64_t offset;  // into bytes_
    uint64_t version;
    uint32_t length;
    bool inserted;
  };
  static uint64_t hash_of(std::string_view handle) { return std::hash<std::string_view>{}(handle); }
  std::string_view handle_of(const Entry& e) const { return std::string_view(bytes_).substr(e.offset, e.length); }
  void grow();

  std::string bytes_;
  std::vector<Entry> entries_;  // in first-seen order
  // Open addressing with linear probing, a power of two in size and at most
  // half full. A slot holds the entry index + 1 in its low half (0: free)
  // and the high half of the handle's hash in its high half, so that a probe
  // past another handle rarely has to look at that handle's bytes.
  std::vector<uint64_t> slots_;
};

}  // namespace vorn::shard::writer
