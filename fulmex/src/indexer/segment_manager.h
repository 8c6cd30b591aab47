// The committed and uncommitted segments of one index writer under one
// reader-writer lock, so a reader always sees both in the same state. Only
// the segment updater's thread takes the lock exclusively; no other lock is
// taken while it is held.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <unordered_set>
#include <utility>
#include <vector>

#include "fulmex/src/error/fulmex_error.h"
#include "fulmex/src/indexer/segment_register.h"

namespace fulmex::indexer {

enum class RegisterSide { kUncommitted, kCommitted };

// Both registers, as `read` and `write` hand them out.
struct SegmentRegisters {
  SegmentRegister uncommitted;
  SegmentRegister committed;
};

class SegmentManager {
 public:
  SegmentManager() = default;
  SegmentManager(const SegmentManager&) = delete;
  SegmentManager& operator=(const SegmentManager&) = delete;

  // Committed: one entry per meta with a copy of `cursor` (may be null) and
  // no alive set; uncommitted: empty.
  static std::unique_ptr<SegmentManager> from_committed(
      const std::vector<index::SegmentMeta>& metas, const DeleteQueuePosition* cursor);

  // Runs `f(const SegmentRegisters&)` under the shared lock and returns its
  // result; `f` must not call back into the manager.
  template <typename F>
  auto read(F&& f) const {
    std::shared_lock lock(mu_);
    return std::forward<F>(f)(static_cast<const SegmentRegisters&>(registers_));
  }
  // Runs `f(SegmentRegisters&)` under the exclusive lock.
  template <typename F>
  auto write(F&& f) {
    std::unique_lock lock(mu_);
    return std::forward<F>(f)(registers_);
  }

  void add_uncommitted(SegmentEntry entry);
  // Copies of the uncommitted entries followed by those of the committed ones.
  std::vector<SegmentEntry> all_entries() const;
  // Empties both registers, then makes `entries` the committed ones.
  void replace_committed(std::vector<SegmentEntry> entries);
  // Copies of the entries of `ids`, in that order, all from one register
  // (uncommitted first); InvalidArgument when no register holds them all.
  Result<std::vector<SegmentEntry>> entries_for_merge(std::span<const index::SegmentId> ids) const;
  // Replaces the merged ids by `result` (if any) in the register that held
  // them all; InvalidArgument (and two warnings) when none does.
  Result<RegisterSide> finish_merge(std::span<const index::SegmentId> merged_ids,
                                    std::optional<SegmentEntry> result);
  // Removes the committed entries without a live document (max_doc 0 too).
  void drop_fully_deleted();
  std::vector<index::SegmentMeta> committed_metas() const;
  // (committed, uncommitted) metas not in `in_merge`, read under one lock.
  std::pair<std::vector<index::SegmentMeta>, std::vector<index::SegmentMeta>> mergeable_segments(
      const std::unordered_set<index::SegmentId>& in_merge) const;

 private:
  mutable std::shared_mutex mu_;
  SegmentRegisters registers_;  // guarded by mu_
};

}  // namespace fulmex::indexer
