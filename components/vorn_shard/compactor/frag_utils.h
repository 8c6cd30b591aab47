// Deduplication of a compaction's input fragments by row handle: every
// handle is left in at most one input (the newest that holds it) and only
// inside the shard's handle range. The deletes are committed into each
// input's own local index; the merge that follows drops the deleted
// documents.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "fulmex/src/index/index.h"
#include "fulmex/src/schema/field.h"
#include "vorn_shard/compactor/handle_list.h"
#include "vorn_shard/reader/frag_reader.h"
#include "vorn_shard/utils/deleted_set/deleted_set.h"
#include "vorn_shard/utils/handle_range.h"

namespace vorn::shard::compactor {

using Duration = std::chrono::nanoseconds;
using utils::deleted_set::DeletedSet;
using utils::handle::HandleRange;

// Statistics of one deduplication; the debug form lists the fields in this
// order.
struct FragsDedupStat {
  Duration load_deleted_set_time{0};
  Duration load_index_time{0};
  Duration load_handles_time{0};
  uint64_t delete_out_of_range_count = 0;
  // Superseded and out-of-range handles together.
  uint64_t delete_obsolete_count = 0;
  Duration collect_obsolete_time{0};
  Duration delete_terms_time{0};
  Duration index_commit_time{0};
  Duration wait_merging_threads_time{0};
  Duration dedup_time{0};

  std::string debug_string() const;
  friend bool operator==(const FragsDedupStat&, const FragsDedupStat&) = default;
};

// "1.234ms": the form durations take in the statistics' debug forms.
std::string format_duration(Duration d);
// end - start, or zero when the clock reads earlier than the start.
Duration elapsed_since(std::chrono::steady_clock::time_point start);

// Cuts an ascending list to `range`: afterwards `handles` holds exactly its
// handles h with start <= h < end, in order (shortened in place); the result
// holds the handles below start, then those at or above end. Repeats of
// start stay; repeats of end leave.
HandleList trim_range(HandleList& handles, const HandleRange& range);
DeletedSet trim_range(DeletedSet& handles, const HandleRange& range);

// Every handle term of every segment of `index`, once per segment holding
// it and deleted documents included, ascending (a k-way merge that keeps
// equal handles). `frag_path` only names the fragment in messages.
base::Result<HandleList> read_index_sorted_handles(const fulmex::index::Index& index,
                                                   std::string_view frag_path,
                                                   fulmex::schema::Field handle_field);

// The stream walk: streams 2i (deleted_sets[i]) and 2i+1 (index_handles[i])
// in that order; for every smallest head m, each matching stream after the
// first of its walk makes the previous matching stream lose m, when that one
// is an index stream. Appends the losers to delete_lists[p], ascending.
// Preconditions: the three spans have one entry per input; every list is
// ascending.
void collect_obsolete(std::span<const DeletedSet> deleted_sets,
                      std::span<const HandleList> index_handles,
                      std::span<HandleList> delete_lists);

struct DedupOutput {
  // The inputs' deleted sets trimmed to the range, one per input in input
  // order; present only when asked for.
  std::optional<std::vector<DeletedSet>> deleted_sets;
  FragsDedupStat stat;
  fulmex::schema::Field handle_field{0};
};

// Deletes from each input's index (position 0 oldest) the handles outside
// `range` and those a later input holds in its deleted set or index, and
// commits every input, also those losing nothing. Synchronous: opens one
// index writer at a time with `num_threads` threads sharing `mem_budget`
// bytes. An error ends it at once; inputs committed before stay committed.
base::Result<DedupOutput> dedup_frags(const HandleRange& range,
                                      const std::vector<reader::FragReaderMeta>& inputs,
                                      bool keep_deleted_sets, size_t num_threads, uint64_t mem_budget);

}  // namespace vorn::shard::compactor
