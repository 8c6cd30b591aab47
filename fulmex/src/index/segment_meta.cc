/*
 * Derives segment file names and manages the registry of live segment metadata. Every SegmentMeta
 * is created through register_inner or all(), and it shares its record with other handles while
 * the registry holds that record only weakly. Changing a count or delete state registers a new
 * record and leaves existing handles untouched. One mutex guards the entry list.
 */
#include "fulmex/src/index/segment_meta.h"

#include <algorithm>

#include "fulmex/common/panic.h"

namespace fulmex::index {
namespace {

const char* suffix(SegmentFileKind kind) {
  switch (kind) {
    case SegmentFileKind::kIdxFile: return ".idx";
    case SegmentFileKind::kPosFile: return ".pos";
    case SegmentFileKind::kFastFile: return ".fast";
    case SegmentFileKind::kFieldNormFile: return ".fieldnorm";
    case SegmentFileKind::kTermFile: return ".term";
    case SegmentFileKind::kStoreFile: return ".store";
    case SegmentFileKind::kStoreTempFile: return ".store.temp";
    case SegmentFileKind::kDelFile: return ".del";
  }
  return "";
}

}  // namespace

std::string SegmentMeta::relative_path(SegmentFileKind kind) const {
  std::string name = id().hex_string();
  if (kind == SegmentFileKind::kDelFile) {
    // The opstamp is part of the name, so a later delete state gets its own file: stamp 11 gives
    // "<hex>.11.del".
    name += "." + std::to_string(delete_opstamp().value_or(0));
  }
  return name + suffix(kind);
}

std::set<std::string> SegmentMeta::list_files() const {
  std::set<std::string> files;
  // Read once, so a concurrent untrack_temp_docstore() cannot change the answer halfway through.
  bool with_temp = include_temp_doc_store();
  for (SegmentFileKind kind : kAllSegmentFileKinds) {
    if (kind == SegmentFileKind::kStoreTempFile && !with_temp) continue;
    files.insert(relative_path(kind));
  }
  return files;
}

SegmentMeta SegmentMeta::with_max_doc(uint32_t max_doc) const {
  if (this->max_doc() != 0 || inner_->record.deletes) {
    common::panic("with_max_doc is only for fresh segments without documents or deletes");
  }
  InnerSegmentMetaRecord record{id(), max_doc, std::nullopt};
  return SegmentMetaRegistry::register_inner(registry_, std::move(record), true);
}

SegmentMeta SegmentMeta::with_delete_meta(uint32_t num_deleted_docs, uint64_t opstamp) const {
  // Equality is allowed and means every document is deleted. A larger count would make num_docs()
  // wrap around, as it subtracts unsigned numbers.
  if (num_deleted_docs > max_doc()) {
    common::panic("There cannot be more deleted docs than there are docs.");
  }
  InnerSegmentMetaRecord record{id(), max_doc(), DeleteMeta{num_deleted_docs, opstamp}};
  return SegmentMetaRegistry::register_inner(registry_, std::move(record), true);
}

SegmentMetaRegistry::SegmentMetaRegistry() : state_(std::make_shared<SegmentMeta::RegistryState>()) {}

SegmentMeta SegmentMetaRegistry::register_inner(
    const std::shared_ptr<SegmentMeta::RegistryState>& state, InnerSegmentMetaRecord record,
    bool include_temp) {
  auto inner = std::make_shared<SegmentMeta::Inner>(std::move(record), include_temp);
  std::lock_guard lock(state->mu);
  // Sweeping only at a threshold spreads its cost over many registrations. If 50 of 64 entries are
  // still live, the next sweep waits for 100; if 10 are, it stays at 64.
  if (state->entries.size() >= state->sweep_at) {
    std::erase_if(state->entries, [](const auto& w) { return w.expired(); });
    state->sweep_at = std::max<size_t>(64, state->entries.size() * 2);
  }
  // Stores a weak reference, so the registry does not keep the record alive. This must precede the
  // move below, which empties inner.
  state->entries.push_back(inner);
  return SegmentMeta(std::move(inner), state);
}

SegmentMeta SegmentMetaRegistry::new_segment_meta(SegmentId id, uint32_t max_doc) {
  return register_inner(state_, InnerSegmentMetaRecord{id, max_doc, std::nullopt}, true);
}

SegmentMeta SegmentMetaRegistry::track(InnerSegmentMetaRecord record) {
  return register_inner(state_, std::move(record), false);
}

std::vector<SegmentMeta> SegmentMetaRegistry::all() const {
  std::vector<SegmentMeta> live;
  std::lock_guard lock(state_->mu);
  for (const auto& weak : state_->entries) {
    // lock() either takes shared ownership or yields null for a record already released. The
    // returned handles keep their records alive until the caller drops them.
    if (auto inner = weak.lock()) live.push_back(SegmentMeta(std::move(inner), state_));
  }
  return live;
}

}  // namespace fulmex::index
