// `ShardCompactor`: turns the downloaded input fragments of one shard into
// one output fragment in a local folder: deduplicate the inputs in place,
// write the output's deleted set (delta compactions), assemble the output
// index from the inputs' segments, merge it into one segment, and compute
// the output's handle statistics.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "fulmex/src/index/segment_id.h"
#include "fulmex/src/schema/field.h"
#include "vorn_shard/compactor/frag_utils.h"
#include "vorn_shard/compactor/on_pool.h"
#include "vorn_shard/reader/frag_reader.h"
#include "vorn_shard/utils/handle_range.h"
#include "vorn_shard/utils/s3/frag_meta.h"
#include "vorn_system/async/blocking_pool.h"

namespace vorn::shard::compactor {

// The compaction kinds of a request; only Delta keeps deleted sets.
inline constexpr int32_t kCompactDelta = 0, kCompactBase = 1, kCompactFull = 2;

// Statistics of one compaction; the debug form lists the fields in this
// order. The driver fills the counts, sizes and millisecond fields, the
// compactor the rest.
struct ShardCompactorStat {
  uint64_t input_frag_count = 0;
  uint64_t input_frag_size = 0;
  uint64_t input_doc_count = 0;
  FragsDedupStat dedup_stat;
  Duration combine_index_time{0};
  Duration merge_index_time{0};
  Duration merge_deleted_set_time{0};
  Duration calc_handle_stat_time{0};
  uint64_t output_frag_size = 0;
  uint64_t output_doc_count = 0;
  uint64_t download_frags_ms = 0;
  uint64_t upload_frag_ms = 0;

  std::string debug_string() const;
};

struct CompactOutput {
  fulmex::index::SegmentId segment_id;
  utils::s3::HandleStat handle_stat;
};

// Owns its inputs' views; used once, by `compact`.
class ShardCompactor {
 public:
  // Precondition: `input_frags` is not empty (oldest first; later inputs
  // supersede earlier ones). `blocking` runs every disk and engine step;
  // it must outlive the compaction.
  ShardCompactor(std::string output_path, std::vector<reader::FragReaderMeta> input_frags,
                 utils::handle::HandleRange shard_range, int32_t compact_type, size_t index_num_threads,
                 uint64_t index_mem_budget, std::shared_ptr<system::async::BlockingPool> blocking);

  ShardCompactor(ShardCompactor&&) = default;

  // Tests: `hook` is called as each blocking step begins (on_pool.h).
  void watch_steps(StepHook hook) { hook_ = std::move(hook); }
  ShardCompactor(const ShardCompactor&) = delete;
  ShardCompactor& operator=(const ShardCompactor&) = delete;

  // Runs the steps in order; the first failure ends it with that error and
  // leaves what earlier steps wrote (inputs stay committed). `stat` must
  // outlive the await. Gives the merged segment and the handle statistics.
  static boost::asio::awaitable<base::Result<CompactOutput>> compact(ShardCompactor compactor,
                                                                     ShardCompactorStat* stat);

  // Count, first, middle (position n/2) and last handle of the fragment in
  // `frag_folder`; all empty with no handle. Synchronous.
  static base::Result<utils::s3::HandleStat> calc_handle_stat(const std::string& frag_folder,
                                                              fulmex::schema::Field handle_field);

  // Merges every segment of `output_path`/index into one and checks that
  // exactly that one is left. Synchronous: blocks until the merge ends.
  static base::Result<fulmex::index::SegmentId> merge_new_frag_index(const std::string& output_path,
                                                                     size_t index_num_threads,
                                                                     uint64_t index_mem_budget);

 private:
  std::string output_path_;
  std::vector<reader::FragReaderMeta> input_frags_;
  utils::handle::HandleRange shard_range_;
  int32_t compact_type_;
  size_t index_num_threads_;
  uint64_t index_mem_budget_;
  std::shared_ptr<system::async::BlockingPool> blocking_;
  StepHook hook_;
};

}  // namespace vorn::shard::compactor
