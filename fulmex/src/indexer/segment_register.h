// The entries of one kind of segment (committed or uncommitted), at most one
// per segment id. Iteration order is unspecified; nothing may depend on it.
// Not thread-safe: the segment manager guards it.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "fulmex/src/indexer/segment_entry.h"

namespace fulmex::indexer {

class SegmentRegister {
 public:
  // Copies of all entries.
  std::vector<SegmentEntry> segment_entries() const;
  std::vector<index::SegmentId> segment_ids() const;
  // The metas of every entry whose id is not in `in_merge`.
  std::vector<index::SegmentMeta> get_mergeable_segments(
      const std::unordered_set<index::SegmentId>& in_merge) const;
  // A copy of the entry with that id, or none.
  std::optional<SegmentEntry> get(const index::SegmentId& id) const;
  // Removes the entry with that id; an unknown id is ignored.
  void remove_segment(const index::SegmentId& id) { entries_.erase(id); }
  // Adds `entry`, replacing one with the same id.
  void insert(SegmentEntry entry);
  // True when every id has an entry (so true for an empty list).
  bool holds_all(std::span<const index::SegmentId> ids) const;
  void clear() { entries_.clear(); }
  size_t size() const { return entries_.size(); }
  // Calls `f(const SegmentEntry&)` for every entry, without copying them.
  template <typename F>
  void for_each(F&& f) const {
    for (const auto& [id, entry] : entries_) f(entry);
  }
  // The entry with that id, or null; valid until the register changes.
  const SegmentEntry* find(const index::SegmentId& id) const;

 private:
  std::unordered_map<index::SegmentId, SegmentEntry> entries_;
};

// [Seg("0a1b2c3d"), Seg("...")]: the debug form of an id list.
std::string segment_ids_debug(std::span<const index::SegmentId> ids);

}  // namespace fulmex::indexer
