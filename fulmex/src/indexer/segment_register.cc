/*
 * Lookups and bulk copies over a hash map from segment id to entry, in whatever order the map
 * yields. The list accessors and get() hand out copies that outlast later changes, while find()
 * points into the map and spares the copy.
 */
#include "fulmex/src/indexer/segment_register.h"

#include <algorithm>

namespace fulmex::indexer {

std::vector<SegmentEntry> SegmentRegister::segment_entries() const {
  std::vector<SegmentEntry> out;
  out.reserve(entries_.size());
  for (const auto& [id, entry] : entries_) out.push_back(entry);
  return out;
}

std::vector<index::SegmentId> SegmentRegister::segment_ids() const {
  std::vector<index::SegmentId> out;
  out.reserve(entries_.size());
  for (const auto& [id, entry] : entries_) out.push_back(id);
  return out;
}

std::vector<index::SegmentMeta> SegmentRegister::get_mergeable_segments(
    const std::unordered_set<index::SegmentId>& in_merge) const {
  std::vector<index::SegmentMeta> out;
  for (const auto& [id, entry] : entries_) {
    if (!in_merge.contains(id)) out.push_back(entry.meta());
  }
  return out;
}

std::optional<SegmentEntry> SegmentRegister::get(const index::SegmentId& id) const {
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void SegmentRegister::insert(SegmentEntry entry) {
  // Taken as a separate copy, so that the key does not refer into the entry that the next line
  // moves from.
  const index::SegmentId id = entry.segment_id();
  entries_.insert_or_assign(id, std::move(entry));
}

bool SegmentRegister::holds_all(std::span<const index::SegmentId> ids) const {
  return std::all_of(ids.begin(), ids.end(), [&](const auto& id) { return entries_.contains(id); });
}

const SegmentEntry* SegmentRegister::find(const index::SegmentId& id) const {
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : &it->second;
}

std::string segment_ids_debug(std::span<const index::SegmentId> ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    // The separator goes before each id but the first, so an empty list gives "[]" and one id has
    // no comma.
    if (i > 0) out += ", ";
    out += ids[i].debug_string();
  }
  out += "]";
  return out;
}

}  // namespace fulmex::indexer
