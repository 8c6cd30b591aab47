/*
 * Drives one compaction as a chain of blocking steps, each run on the pool and awaited before the
 * next begins, so the steps can share the coroutine's locals by reference. Dedup commits deletes
 * to the inputs in place and yields the handle field and, for a delta, the deleted sets. The
 * inputs' segments are then combined under the output path and merged into one, and the handle
 * statistics are read back from that result. The order matters, because later steps work on what
 * earlier ones left on disk.
 */
#include "vorn_shard/compactor/shard_compactor.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "fulmex/src/index/index.h"
#include "vorn_shard/compactor/on_pool.h"
#include "vorn_shard/compactor/fulmex_utils.h"
#include "vorn_shard/utils/deleted_set/deleted_set.h"
#include "vorn_shard/utils/s3/frag_files.h"
#include "vorn_shard/utils/schema/frag_index.h"

namespace vorn::shard::compactor {

using base::Error;
using base::ErrorKind;
using Clock = std::chrono::steady_clock;
using fulmex::index::SegmentId;

std::string ShardCompactorStat::debug_string() const {
  // The arguments must stay in the order of the placeholders. Doubled braces print as single ones.
  return fmt::format(
      "ShardCompactorStat {{ input_frag_count: {}, input_frag_size: {}, input_doc_count: {}, dedup_stat: {}, "
      "combine_index_time: {}, merge_index_time: {}, merge_deleted_set_time: {}, calc_handle_stat_time: {}, "
      "output_frag_size: {}, output_doc_count: {}, download_frags_ms: {}, upload_frag_ms: {} }}",
      input_frag_count, input_frag_size, input_doc_count, dedup_stat.debug_string(),
      format_duration(combine_index_time), format_duration(merge_index_time),
      format_duration(merge_deleted_set_time), format_duration(calc_handle_stat_time), output_frag_size,
      output_doc_count, download_frags_ms, upload_frag_ms);
}

ShardCompactor::ShardCompactor(std::string output_path, std::vector<reader::FragReaderMeta> input_frags,
                               utils::handle::HandleRange shard_range, int32_t compact_type,
                               size_t index_num_threads, uint64_t index_mem_budget,
                               std::shared_ptr<system::async::BlockingPool> blocking)
    : output_path_(std::move(output_path)),
      input_frags_(std::move(input_frags)),
      shard_range_(std::move(shard_range)),
      compact_type_(compact_type),
      index_num_threads_(index_num_threads),
      index_mem_budget_(index_mem_budget),
      blocking_(std::move(blocking)) {}

// The compactor is taken by value, so it lives in the coroutine frame and the `&c` captures stay
// valid while a step runs on another thread. Fields of `stat` are set only after their step
// succeeds; after a failure the later ones keep the values the caller passed in.
boost::asio::awaitable<base::Result<CompactOutput>> ShardCompactor::compact(ShardCompactor c,
                                                                            ShardCompactorStat* stat) {
  const bool delta = c.compact_type_ == kCompactDelta;

  auto dedup = [&c, delta]() {
    return dedup_frags(c.shard_range_, c.input_frags_, delta, c.index_num_threads_, c.index_mem_budget_);
  };
  base::Result<DedupOutput> deduped = co_await on_pool(*c.blocking_, std::move(dedup), "dedup", c.hook_);
  if (!deduped.ok()) co_return std::move(deduped).error();
  stat->dedup_stat = deduped->stat;
  const fulmex::schema::Field handle_field = deduped->handle_field;

  auto prepare = [&c]() -> base::Status {
    const std::string index_path = utils::schema::frag_index_path(c.output_path_);
    std::error_code ec;
    // Creating the index folder also creates its parent, the output folder, which the deleted set
    // needs next. A folder that already exists is no error, and the error_code overload reports a
    // failure as a value instead of throwing.
    std::filesystem::create_directories(index_path, ec);
    if (ec) {
      return Error(ErrorKind::kIo, fmt::format("{} (os error {})", ec.message(), ec.value()))
          .context(fmt::format("Failed to create local frag index path={}", index_path));
    }
    return base::ok_status();
  };
  base::Status prepared = co_await on_pool(*c.blocking_, std::move(prepare), "prepare output", c.hook_);
  if (!prepared.ok()) co_return std::move(prepared).error();

  // Base and full compactions skip this step, so they write no deleted set and leave its time
  // untouched.
  if (delta) {
    auto t = Clock::now();
    // The sets move into a local of the frame first; the closure only refers to it and moves it on
    // when the job runs. The closure can therefore do its work once only, and `deduped` no longer
    // holds usable sets after this.
    std::vector<DeletedSet> sets = std::move(*deduped->deleted_sets);
    auto merge_sets = [&c, &sets]() {
      return utils::deleted_set::merge_deleted_sets(c.output_path_, std::move(sets));
    };
    base::Status merged = co_await on_pool(*c.blocking_, std::move(merge_sets), "merge deleted sets", c.hook_);
    if (!merged.ok()) co_return std::move(merged).error();
    stat->merge_deleted_set_time = elapsed_since(t);
  }

  {
    auto t = Clock::now();
    std::vector<std::string> folders;
    folders.reserve(c.input_frags_.size());
    // Keeps the order of the inputs, oldest first. The list must stay alive until the await below
    // ends, since the closure holds a reference to it.
    for (const auto& in : c.input_frags_) folders.push_back(in.local_path);
    auto combine = [&c, &folders]() { return fulmex_utils::combine_frag_indexes(c.output_path_, folders); };
    base::Status combined = co_await on_pool(*c.blocking_, std::move(combine), "combine", c.hook_);
    if (!combined.ok()) co_return std::move(combined).error();
    stat->combine_index_time = elapsed_since(t);
  }

  // Filled by the two steps below. A failure in either returns the error instead, so a half-filled
  // output never reaches the caller.
  CompactOutput out{SegmentId::from_bytes({}), {}};
  {
    auto t = Clock::now();
    auto merge = [&c]() { return merge_new_frag_index(c.output_path_, c.index_num_threads_, c.index_mem_budget_); };
    base::Result<SegmentId> seg = co_await on_pool(*c.blocking_, std::move(merge), "merge", c.hook_);
    if (!seg.ok()) co_return std::move(seg).error();
    out.segment_id = *seg;
    stat->merge_index_time = elapsed_since(t);
  }

  {
    auto t = Clock::now();
    // The field is captured by value; it came from the inputs' dedup and is used here to read the
    // merged output.
    auto calc = [&c, handle_field]() { return calc_handle_stat(c.output_path_, handle_field); };
    base::Result<utils::s3::HandleStat> hs = co_await on_pool(*c.blocking_, std::move(calc), "handle stat", c.hook_);
    if (!hs.ok()) co_return std::move(hs).error();
    out.handle_stat = std::move(hs).value();
    stat->calc_handle_stat_time = elapsed_since(t);
  }
  co_return out;
}

// Works on the sorted handles of the whole index, not segment by segment, so minimum, middle and
// maximum are plain positions in one list.
base::Result<utils::s3::HandleStat> ShardCompactor::calc_handle_stat(const std::string& frag_folder,
                                                                     fulmex::schema::Field handle_field) {
  auto index = fulmex::index::Index::open_in_dir(utils::schema::frag_index_path(frag_folder));
  if (!index.ok()) return fulmex::to_base_error(index.error());
  VORN_ASSIGN_OR_RETURN(HandleList handles, read_index_sorted_handles(*index, frag_folder, handle_field));
  utils::s3::HandleStat stat;
  stat.count = handles.size();
  // The guard is needed: on an empty list `back()` would compute index 0 - 1, which wraps, and
  // `handles[0]` would read an offset that does not exist. An empty index is still a success, with
  // count 0.
  if (!handles.empty()) {
    stat.min_handle = utils::handle::Handle(std::string(handles[0]));
    // Four handles a, b, c, d give position 2, so c; a single handle gives position 0 and is
    // minimum, middle and maximum at once. The bytes are copied because the views point into
    // `handles`, which ends with this function.
    stat.mid_handle = utils::handle::Handle(std::string(handles[handles.size() / 2]));
    stat.max_handle = utils::handle::Handle(std::string(handles.back()));
  }
  return stat;
}

namespace {

std::string segment_meta_debug(const fulmex::index::SegmentMeta& m) {
  return fmt::format("SegmentMeta {{ segment_id: {}, max_doc: {}, deletes: {} }}", m.id().debug_string(),
                     m.max_doc(),
                     m.delete_meta() ? fmt::format("DeleteMeta {{ num_deleted_docs: {}, opstamp: {} }}",
                                                   m.delete_meta()->num_deleted_docs, m.delete_meta()->opstamp)
                                     : std::string("None"));
}

}  // namespace

// Lists the segments, merges them all in one operation, then lists them again to prove that the
// merged segment is the only one left. Every engine error is wrapped with the folder, so the
// caller can tell which output failed.
base::Result<SegmentId> ShardCompactor::merge_new_frag_index(const std::string& output_path,
                                                             size_t index_num_threads, uint64_t index_mem_budget) {
  const std::string folder = utils::schema::frag_index_path(output_path);
  auto index = fulmex::index::Index::open_in_dir(folder);
  if (!index.ok()) {
    return fulmex::to_base_error(index.error()).context(fmt::format("Failed to open index at {}", folder));
  }
  auto ids = index->searchable_segment_ids();
  if (!ids.ok()) {
    return fulmex::to_base_error(ids.error())
        .context(fmt::format("Failed to get searchable segment ids at {}", folder));
  }
  // With no searchable segment there is nothing to merge, and this is found before a writer is
  // created. It happens when dedup leaves no live document.
  if (ids->empty()) {
    return Error(ErrorKind::kInvalidInput, fmt::format("Failed to merge segments at {}, seg_ids={}", folder,
                                                       utils::s3::format_seg_ids(*ids)));
  }
  VORN_ASSIGN_OR_RETURN(auto writer, utils::schema::create_index_writer(*index, index_num_threads,
                                                                        index_mem_budget, output_path));
  auto op = writer->segment_updater().make_merge_operation(*ids);
  // Blocks the calling thread until the merge ends, which is why `compact` runs this function on
  // the pool.
  auto merged = writer->segment_updater().start_merge(std::move(op)).wait();
  if (!merged.ok()) {
    return fulmex::to_base_error(merged.error())
        .context(fmt::format("Failed to merge segments at {}, seg_ids={}", folder, utils::s3::format_seg_ids(*ids)));
  }
  // A merge can succeed and still give no segment. That must be caught before the double
  // dereference below, which needs a value.
  if (!merged->has_value()) {
    return Error(ErrorKind::kInvalidInput, fmt::format("Failed to merge segments at {}, seg_ids={}", folder,
                                                       utils::s3::format_seg_ids(*ids)));
  }
  const fulmex::index::SegmentMeta new_meta = **merged;
  // The writer is waited for and then released before the segments are listed again, so the checks
  // below judge what the finished writer left behind.
  auto waited = writer->wait_merging_threads();
  if (!waited.ok()) {
    return fulmex::to_base_error(waited.error()).context(fmt::format("Failed to wait merging threads at {}", folder));
  }
  writer.reset();
  auto after = index->searchable_segment_ids();
  if (!after.ok()) {
    return fulmex::to_base_error(after.error())
        .context(fmt::format("Failed to get searchable segment ids at {}", folder));
  }
  // Any count but one fails, zero included, which also makes the `front()` below valid.
  if (after->size() != 1) {
    return Error(ErrorKind::kInternal,
                 fmt::format("Expected a single segment after merging, but found multiple at {}: seg_ids={}", folder,
                             utils::s3::format_seg_ids(*after)));
  }
  // A single segment is not enough: it must be the one this merge produced, since its id is what
  // the caller gets as the output's segment.
  if (!(after->front() == new_meta.id())) {
    return Error(ErrorKind::kInternal, fmt::format("Segment not meet expectation at {}, seg_ids={}, new_seg_meta={}",
                                                   folder, utils::s3::format_seg_ids(*after),
                                                   segment_meta_debug(new_meta)));
  }
  return new_meta.id();
}

}  // namespace vorn::shard::compactor
