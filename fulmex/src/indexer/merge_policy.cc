/*
 * Filters segments by live size, orders them by total size, cuts the order into levels and turns
 * qualifying levels into merge candidates. Filtering and level bounds use live counts, while the
 * sort uses `max_doc`, so live sizes need not fall steadily along the list. The computation keeps
 * its state in locals and only reads the settings.
 */
#include "fulmex/src/indexer/merge_policy.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace fulmex::indexer {

namespace {

// Floats are shown with a fractional part even when whole ("1.0"), so the
// debug form reads the same for every setting value.
std::string float_text(double v) {
  std::string s = fmt::format("{}", v);
  // An exponent form such as "1e+20" is left alone, as are infinities and NaN, where ".0" would be
  // nonsense.
  if (std::isfinite(v) && s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

std::string LogMergePolicy::debug_string() const {
  return fmt::format(
      "LogMergePolicy {{ min_num_segments: {}, max_docs_before_merge: {}, min_layer_size: {}, "
      "level_log_size: {}, del_docs_ratio_before_merge: {} }}",
      min_num_segments_, max_docs_before_merge_, min_layer_size_, float_text(level_log_size_),
      float_text(del_docs_ratio_before_merge_));
}

std::vector<MergeCandidate> LogMergePolicy::compute_merge_candidates(
    std::span<const index::SegmentMeta> segments) const {
  // The limit is compared in 32 bits on purpose: live counts are u32 and a
  // larger setting keeps only its low bits.
  const uint32_t max_docs = static_cast<uint32_t>(max_docs_before_merge_);
  std::vector<const index::SegmentMeta*> kept;
  kept.reserve(segments.size());
  for (const auto& meta : segments) {
    if (meta.num_docs() <= max_docs) kept.push_back(&meta);
  }
  if (kept.empty()) return {};
  // Stability keeps input order among equal sizes, so the same input gives the same candidates.
  std::stable_sort(kept.begin(), kept.end(), [](const auto* a, const auto* b) {
    return a->max_doc() > b->max_doc();
  });

  std::vector<std::vector<const index::SegmentMeta*>> levels;
  double current = std::numeric_limits<double>::max();
  double previous_key = 0;
  for (const auto* meta : kept) {
    const uint32_t size = std::max(meta->num_docs(), min_layer_size_);
    const double l = std::log2(static_cast<double>(size));
    // A level's floor is set by the segment that opened it, not by its latest member: 100,000 docs
    // (log2 16.61) put it at 15.86, so 60,000 (15.87) joins and 50,000 (15.61) opens the next.
    if (l < current - level_log_size_) current = l;
    if (levels.empty() || current != previous_key) levels.emplace_back();
    levels.back().push_back(meta);
    previous_key = current;
  }

  std::vector<MergeCandidate> candidates;
  for (const auto& level : levels) {
    bool propose = level.size() >= min_num_segments_;
    if (!propose) {
      propose = std::any_of(level.begin(), level.end(), [&](const auto* meta) {
        if (meta->max_doc() == 0) return false;
        // The ratio cannot exceed 1, so the default threshold of 1.0 turns this trigger off.
        const float ratio = static_cast<float>(meta->num_deleted_docs()) /
                            static_cast<float>(meta->max_doc());
        return ratio > del_docs_ratio_before_merge_;
      });
    }
    if (!propose) continue;
    MergeCandidate candidate;
    candidate.segment_ids.reserve(level.size());
    for (const auto* meta : level) candidate.segment_ids.push_back(meta->id());
    candidates.push_back(std::move(candidate));
  }
  return candidates;
}

}  // namespace fulmex::indexer
