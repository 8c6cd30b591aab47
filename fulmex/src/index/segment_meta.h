// What the engine knows of one segment: its id, its document count and its
// delete state, the names of its files, and the registry that tells garbage
// collection which segments some part of the engine still holds.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fulmex/src/index/segment_id.h"

namespace fulmex::index {

enum class SegmentFileKind {
  kIdxFile,
  kPosFile,
  kFastFile,
  kFieldNormFile,
  kTermFile,
  kStoreFile,
  kStoreTempFile,
  kDelFile,
};

// Every kind, in declaration order.
inline constexpr SegmentFileKind kAllSegmentFileKinds[] = {
    SegmentFileKind::kIdxFile,       SegmentFileKind::kPosFile,
    SegmentFileKind::kFastFile,      SegmentFileKind::kFieldNormFile,
    SegmentFileKind::kTermFile,      SegmentFileKind::kStoreFile,
    SegmentFileKind::kStoreTempFile, SegmentFileKind::kDelFile,
};

// The delete state of a segment: how many documents are marked deleted, and
// the operation stamp carried by the name of the delete file holding them.
struct DeleteMeta {
  uint32_t num_deleted_docs = 0;
  uint64_t opstamp = 0;
  friend bool operator==(const DeleteMeta&, const DeleteMeta&) = default;
};

// The segment record as meta.json stores it.
struct InnerSegmentMetaRecord {
  SegmentId segment_id = SegmentId::from_bytes({});
  uint32_t max_doc = 0;
  std::optional<DeleteMeta> deletes;
};

class SegmentMetaRegistry;

// A shared handle to one tracked segment record. Immutable except for the
// temporary-store flag; a new count or delete state makes a new SegmentMeta.
class SegmentMeta {
 public:
  SegmentId id() const { return inner_->record.segment_id; }
  uint32_t max_doc() const { return inner_->record.max_doc; }
  const std::optional<DeleteMeta>& delete_meta() const { return inner_->record.deletes; }
  const InnerSegmentMetaRecord& record() const { return inner_->record; }

  uint32_t num_deleted_docs() const {
    return inner_->record.deletes ? inner_->record.deletes->num_deleted_docs : 0;
  }
  uint32_t num_docs() const { return max_doc() - num_deleted_docs(); }
  std::optional<uint64_t> delete_opstamp() const {
    if (!inner_->record.deletes) return std::nullopt;
    return inner_->record.deletes->opstamp;
  }

  // While set, the ".store.temp" file counts among the segment's files.
  bool include_temp_doc_store() const {
    return inner_->include_temp_doc_store.load(std::memory_order_acquire);
  }
  // The indexing worker clears it once the segment's store is final.
  void untrack_temp_docstore() const {
    inner_->include_temp_doc_store.store(false, std::memory_order_release);
  }

  // The file name of one kind of this segment's files, e.g. "<hex>.idx";
  // the delete file is "<hex>.<opstamp>.del", 0 without a delete state.
  std::string relative_path(SegmentFileKind kind) const;
  // Every file name of the segment: eight while the temporary store is
  // included, seven otherwise. Existence is not checked.
  std::set<std::string> list_files() const;

  // A new metadata with that count, no deletes and the flag set, in the same
  // registry. Stops the process when this one already has documents or
  // deletes: only fresh segments get their count this way.
  SegmentMeta with_max_doc(uint32_t max_doc) const;
  // A new metadata with the same count and that delete state. Stops with
  // "There cannot be more deleted docs than there are docs." when the count
  // exceeds max_doc.
  SegmentMeta with_delete_meta(uint32_t num_deleted_docs, uint64_t opstamp) const;

  // Two handles are the same when they share one tracked record.
  bool same_as(const SegmentMeta& other) const { return inner_ == other.inner_; }

 private:
  friend class SegmentMetaRegistry;
  struct Inner {
    Inner(InnerSegmentMetaRecord r, bool flag) : record(std::move(r)), include_temp_doc_store(flag) {}
    InnerSegmentMetaRecord record;
    mutable std::atomic<bool> include_temp_doc_store;
  };
  struct RegistryState;

  SegmentMeta(std::shared_ptr<Inner> inner, std::shared_ptr<RegistryState> registry)
      : inner_(std::move(inner)), registry_(std::move(registry)) {}

  std::shared_ptr<Inner> inner_;
  std::shared_ptr<RegistryState> registry_;
};

// Tracks every live SegmentMeta of one index, weakly: an entry leaves when
// its last holder lets it go. Safe for concurrent use. Copies share state.
class SegmentMetaRegistry {
 public:
  SegmentMetaRegistry();

  // Registers metadata made in memory (temporary store included).
  SegmentMeta new_segment_meta(SegmentId id, uint32_t max_doc);
  // Registers a record read from meta.json (temporary store not included).
  SegmentMeta track(InnerSegmentMetaRecord record);
  // Every entry still held somewhere, in registration order.
  std::vector<SegmentMeta> all() const;

 private:
  friend class SegmentMeta;
  static SegmentMeta register_inner(const std::shared_ptr<SegmentMeta::RegistryState>& state,
                                    InnerSegmentMetaRecord record, bool include_temp);
  std::shared_ptr<SegmentMeta::RegistryState> state_;
};

struct SegmentMeta::RegistryState {
  mutable std::mutex mu;
  std::vector<std::weak_ptr<Inner>> entries;
  // Expired entries are swept when the list doubles past this size, so the
  // list stays proportional to the live entries.
  size_t sweep_at = 64;
};

}  // namespace fulmex::index
