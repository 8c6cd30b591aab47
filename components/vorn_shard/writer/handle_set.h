// Which event of each row wins inside one fragment.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "vorn_shard/utils/s3/frag_meta.h"

namespace vorn::shard::writer {

enum class HandleAction { kIgnore, kInsert, kDeleteAndInsert };

// Handles in bytewise order (unsigned bytes, a proper prefix first), each
// with the version of its winning event and whether that event was an
// Insert. Not thread-safe: it belongs to its fragment's one owner.
class HandleSet {
 public:
  // A new handle is recorded (kInsert); a strictly newer version replaces
  // the entry (kDeleteAndInsert); an equal or older one changes nothing
  // (kIgnore), so of two events with one version the first wins.
  HandleAction insert(std::string_view handle, uint64_t version, bool inserted);

  // Handles whose winning event was not an Insert (Update or Delete),
  // ascending. An Update's handle is listed even when this fragment held no
  // older copy, since an older fragment may; a Delete followed by a newer
  // Insert is not, because compaction lets the later fragment's copy of a
  // row supersede older ones.
  std::vector<std::string> get_sorted_deleted_set() const;

  // Count, smallest, middle (0-based position count / 2) and largest handle;
  // empty handles when the set is empty.
  utils::s3::HandleStat handle_stat() const;

  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    uint64_t version;
    bool inserted;
  };
  // std::string orders by unsigned byte values, which is the handle order.
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace vorn::shard::writer
