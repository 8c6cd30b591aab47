// Merge policies: which segments of an index writer should be merged into
// one. The segment updater asks its policy after every registration, commit
// and end of merge, separately for the committed and the uncommitted
// segments that are not already being merged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "fulmex/src/index/segment_id.h"
#include "fulmex/src/index/segment_meta.h"

namespace fulmex::indexer {

// One proposed merge: the ids to merge, in the policy's order.
struct MergeCandidate {
  std::vector<index::SegmentId> segment_ids;
  friend bool operator==(const MergeCandidate&, const MergeCandidate&) = default;
};

// Shared by the updater's threads, so a policy holds no mutable state.
class MergePolicy {
 public:
  virtual ~MergePolicy() = default;
  // The policy's name and settings, for logs.
  virtual std::string debug_string() const = 0;
  // The merges to start among `segments`; reads their counts and ids only.
  virtual std::vector<MergeCandidate> compute_merge_candidates(
      std::span<const index::SegmentMeta> segments) const = 0;
};

// Proposes nothing: installed by the shard writer pipeline so that segments
// merge only when compaction asks for it.
class NoMergePolicy final : public MergePolicy {
 public:
  std::string debug_string() const override { return "NoMergePolicy"; }
  std::vector<MergeCandidate> compute_merge_candidates(
      std::span<const index::SegmentMeta>) const override {
    return {};
  }
};

// Groups segments of similar live size into levels (log2-wide bands) and
// proposes a level once it has enough segments, or one of them has too many
// deleted documents.
class LogMergePolicy final : public MergePolicy {
 public:
  static constexpr size_t kDefaultMinNumSegments = 8;
  static constexpr size_t kDefaultMaxDocsBeforeMerge = 10'000'000;
  static constexpr uint32_t kDefaultMinLayerSize = 10'000;
  static constexpr double kDefaultLevelLogSize = 0.75;
  static constexpr float kDefaultDelDocsRatioBeforeMerge = 1.0f;

  void set_min_num_segments(size_t v) { min_num_segments_ = v; }
  void set_max_docs_before_merge(size_t v) { max_docs_before_merge_ = v; }
  void set_min_layer_size(uint32_t v) { min_layer_size_ = v; }
  void set_level_log_size(double v) { level_log_size_ = v; }
  // Precondition: 0 < v <= 1.
  void set_del_docs_ratio_before_merge(float v) { del_docs_ratio_before_merge_ = v; }

  size_t min_num_segments() const { return min_num_segments_; }
  size_t max_docs_before_merge() const { return max_docs_before_merge_; }
  uint32_t min_layer_size() const { return min_layer_size_; }
  double level_log_size() const { return level_log_size_; }
  float del_docs_ratio_before_merge() const { return del_docs_ratio_before_merge_; }

  // LogMergePolicy { min_num_segments: 8, max_docs_before_merge: 10000000,
  // min_layer_size: 10000, level_log_size: 0.75, del_docs_ratio_before_merge: 1.0 }
  std::string debug_string() const override;
  std::vector<MergeCandidate> compute_merge_candidates(
      std::span<const index::SegmentMeta> segments) const override;

 private:
  size_t min_num_segments_ = kDefaultMinNumSegments;
  size_t max_docs_before_merge_ = kDefaultMaxDocsBeforeMerge;
  uint32_t min_layer_size_ = kDefaultMinLayerSize;
  double level_log_size_ = kDefaultLevelLogSize;
  float del_docs_ratio_before_merge_ = kDefaultDelDocsRatioBeforeMerge;
};

}  // namespace fulmex::indexer
