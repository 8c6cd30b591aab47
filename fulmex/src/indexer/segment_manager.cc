/*
 * Tracks which segments of a writer are committed and which are not, and swaps merged segments for
 * their result. A merge passes through twice: entries_for_merge copies its inputs out, and
 * finish_merge later looks the same ids up afresh, because the registers may have changed in
 * between. Both accept a set of ids only if a single register holds all of them. The lists
 * returned here are copies made under the lock, so callers can keep using them after it is
 * released.
 */
#include "fulmex/src/indexer/segment_manager.h"

#include "base/log.h"

namespace fulmex::indexer {

namespace {

spdlog::logger& manager_log() {
  static spdlog::logger& log = vorn::base::log::target("fulmex::indexer::segment_manager");
  return log;
}

}  // namespace

std::unique_ptr<SegmentManager> SegmentManager::from_committed(
    const std::vector<index::SegmentMeta>& metas, const DeleteQueuePosition* cursor) {
  // No lock is needed while filling the registers, since no other thread can reach the manager
  // before it is returned.
  auto manager = std::make_unique<SegmentManager>();
  for (const auto& meta : metas) {
    manager->registers_.committed.insert(
        SegmentEntry(meta, cursor ? cursor->clone() : nullptr));
  }
  return manager;
}

void SegmentManager::add_uncommitted(SegmentEntry entry) {
  std::unique_lock lock(mu_);
  registers_.uncommitted.insert(std::move(entry));
}

std::vector<SegmentEntry> SegmentManager::all_entries() const {
  std::shared_lock lock(mu_);
  std::vector<SegmentEntry> out = registers_.uncommitted.segment_entries();
  std::vector<SegmentEntry> committed = registers_.committed.segment_entries();
  // Both vectors are already copies, so moving out of the second leaves the register intact and
  // avoids cloning each cursor again.
  out.insert(out.end(), std::make_move_iterator(committed.begin()),
             std::make_move_iterator(committed.end()));
  return out;
}

void SegmentManager::replace_committed(std::vector<SegmentEntry> entries) {
  std::unique_lock lock(mu_);
  registers_.committed.clear();
  // Uncommitted entries go too: one survives only if the caller included it in `entries`. Readers
  // never see the emptied state, as the lock is held until the refill ends.
  registers_.uncommitted.clear();
  for (auto& entry : entries) registers_.committed.insert(std::move(entry));
}

Result<std::vector<SegmentEntry>> SegmentManager::entries_for_merge(
    std::span<const index::SegmentId> ids) const {
  std::shared_lock lock(mu_);
  const SegmentRegister* source = nullptr;
  if (registers_.uncommitted.holds_all(ids)) {
    source = &registers_.uncommitted;
  } else if (registers_.committed.holds_all(ids)) {
    source = &registers_.committed;
  } else {
    return FulmexError::invalid_argument(
        "Merge operation sent for segments that are not all uncommitted or committed.");
  }
  std::vector<SegmentEntry> out;
  out.reserve(ids.size());
  // find has an entry for each id because holds_all passed under this same lock. Copying the entry
  // clones its cursor, so advancing the copy does not move the registered one.
  for (const auto& id : ids) out.push_back(*source->find(id));
  return out;
}

Result<RegisterSide> SegmentManager::finish_merge(std::span<const index::SegmentId> merged_ids,
                                                  std::optional<SegmentEntry> result) {
  std::unique_lock lock(mu_);
  SegmentRegister* target = nullptr;
  RegisterSide side;
  // An empty id list counts as held, so it picks the uncommitted register and a result is simply
  // added there.
  if (registers_.uncommitted.holds_all(merged_ids)) {
    target = &registers_.uncommitted;
    side = RegisterSide::kUncommitted;
  } else if (registers_.committed.holds_all(merged_ids)) {
    target = &registers_.committed;
    side = RegisterSide::kCommitted;
  } else {
    const auto committed_ids = registers_.committed.segment_ids();
    const auto uncommitted_ids = registers_.uncommitted.segment_ids();
    manager_log().warn("segment_ids: {}, committed_ids: {}, uncommitted_ids {}",
                       segment_ids_debug(merged_ids), segment_ids_debug(committed_ids),
                       segment_ids_debug(uncommitted_ids));
    manager_log().warn("couldn't find segment in SegmentManager");
    return FulmexError::invalid_argument(
        "The segments that were merged could not be found in the SegmentManager. This is not "
        "necessarily a bug, and can happen after a rollback for instance.");
  }
  // The registers are first touched here, after the lookup succeeded, so a refused merge changes
  // nothing.
  for (const auto& id : merged_ids) target->remove_segment(id);
  if (result) target->insert(std::move(*result));
  return side;
}

void SegmentManager::drop_fully_deleted() {
  std::unique_lock lock(mu_);
  // Ids are collected first because removing inside for_each would change the register during its
  // own walk.
  std::vector<index::SegmentId> empty;
  registers_.committed.for_each([&](const SegmentEntry& entry) {
    if (entry.meta().num_deleted_docs() == entry.meta().max_doc()) {
      empty.push_back(entry.segment_id());
    }
  });
  for (const auto& id : empty) registers_.committed.remove_segment(id);
}

std::vector<index::SegmentMeta> SegmentManager::committed_metas() const {
  std::shared_lock lock(mu_);
  std::vector<index::SegmentMeta> out;
  registers_.committed.for_each([&](const SegmentEntry& entry) { out.push_back(entry.meta()); });
  return out;
}

std::pair<std::vector<index::SegmentMeta>, std::vector<index::SegmentMeta>>
SegmentManager::mergeable_segments(const std::unordered_set<index::SegmentId>& in_merge) const {
  std::shared_lock lock(mu_);
  return {registers_.committed.get_mergeable_segments(in_merge),
          registers_.uncommitted.get_mergeable_segments(in_merge)};
}

}  // namespace fulmex::indexer
