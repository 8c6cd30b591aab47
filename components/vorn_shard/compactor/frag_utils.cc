/*
 * Removes from a group of fragments the rows that a merge must not carry over: those outside the
 * shard's handle range and those superseded by a later fragment. dedup_frags loads the deleted
 * sets and the sorted handles of all inputs, trims both to the range, lets collect_obsolete work
 * out what each index loses, and then commits those deletions to the indexes on disk. The order of
 * the inputs carries meaning, since a later one wins over an earlier one. All the steps between
 * rely on handles being in ascending byte order.
 */
#include "vorn_shard/compactor/frag_utils.h"

#include <algorithm>
#include <queue>

#include <fmt/format.h>

#include "fulmex/src/reader/index_reader.h"
#include "fulmex/src/reader/segment_reader.h"
#include "fulmex/src/schema/term.h"
#include "fulmex/src/termdict/term_streamer.h"
#include "vorn_shard/utils/schema/frag_index.h"

namespace vorn::shard::compactor {

namespace {

using Clock = std::chrono::steady_clock;

// First position whose handle is not below `key`. Handle order is the
// unsigned byte order string_view compares in.
template <typename List>
size_t lower_bound_of(const List& list, std::string_view key) {
  // The list must be ascending. Entries before `lo` are below the key and entries from `hi` on are
  // not, until the two meet. For "c" in {a, c, e}, `hi` drops to 1, then `lo` rises to 1, which is
  // the answer. An empty list gives 0, and a key above all entries gives the size.
  size_t lo = 0, hi = list.size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (std::string_view(list[mid]) < key) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

}  // namespace

// The count is taken as nanoseconds: 1500000 gives "1.500ms".
std::string format_duration(Duration d) {
  return fmt::format("{:.3f}ms", static_cast<double>(d.count()) / 1e6);
}

Duration elapsed_since(Clock::time_point start) {
  const auto now = Clock::now();
  if (now < start) return Duration{0};
  return std::chrono::duration_cast<Duration>(now - start);
}

std::string FragsDedupStat::debug_string() const {
  return fmt::format(
      "FragsDedupStat {{ load_deleted_set_time: {}, load_index_time: {}, load_handles_time: {}, "
      "delete_out_of_range_count: {}, delete_obsolete_count: {}, collect_obsolete_time: {}, "
      "delete_terms_time: {}, index_commit_time: {}, wait_merging_threads_time: {}, dedup_time: {} }}",
      format_duration(load_deleted_set_time), format_duration(load_index_time),
      format_duration(load_handles_time), delete_out_of_range_count, delete_obsolete_count,
      format_duration(collect_obsolete_time), format_duration(delete_terms_time),
      format_duration(index_commit_time), format_duration(wait_merging_threads_time),
      format_duration(dedup_time));
}

// Keeps the handles from start up to but not including end, and returns the rest, still ascending.
// With {a, b, c, d, e} and the range "b" to "d", `lo` is 1 and `hi` is 3: b and c stay, while a, d
// and e are returned.
HandleList trim_range(HandleList& handles, const HandleRange& range) {
  const size_t lo = lower_bound_of(handles, range.start().bytes());
  // If the range's end lies below its start, this keeps `hi` from falling below `lo`; the kept
  // part is then empty and all handles are returned.
  const size_t hi = std::max(lo, lower_bound_of(handles, range.end().bytes()));
  HandleList removed;
  const size_t n = handles.size();
  // Adding up the bytes first lets `removed` reserve its space once for both parts.
  size_t bytes = 0;
  for (size_t i = 0; i < lo; ++i) bytes += handles[i].size();
  for (size_t i = hi; i < n; ++i) bytes += handles[i].size();
  removed.reserve(lo + (n - hi), bytes);
  removed.append_range(handles, 0, lo);
  removed.append_range(handles, hi, n);
  // Must follow the two appends, which still read the parts dropped here.
  handles.keep_range(lo, hi);
  return removed;
}

// Same split for a deleted set, but the strings are moved out rather than copied.
DeletedSet trim_range(DeletedSet& handles, const HandleRange& range) {
  const size_t lo = lower_bound_of(handles, range.start().bytes());
  const size_t hi = std::max(lo, lower_bound_of(handles, range.end().bytes()));
  DeletedSet removed;
  removed.reserve(lo + (handles.size() - hi));
  for (size_t i = 0; i < lo; ++i) removed.push_back(std::move(handles[i]));
  for (size_t i = hi; i < handles.size(); ++i) removed.push_back(std::move(handles[i]));
  // The tail is erased before the front, because erasing the front first would shift the positions
  // that `hi` refers to.
  handles.erase(handles.begin() + static_cast<std::ptrdiff_t>(hi), handles.end());
  handles.erase(handles.begin(), handles.begin() + static_cast<std::ptrdiff_t>(lo));
  return removed;
}

// Gives the handles of all segments in one ascending list. A handle present in two segments
// appears twice. The handles come from the term dictionaries and not from live rows, so one whose
// documents are already deleted can still be listed.
base::Result<HandleList> read_index_sorted_handles(const fulmex::index::Index& index,
                                                   std::string_view frag_path,
                                                   fulmex::schema::Field handle_field) {
  auto reader = fulmex::reader::open_index_reader(index);
  if (!reader.ok()) {
    return fulmex::to_base_error(reader.error())
        .context(fmt::format("Create IndexReader failed, frag_path={}", frag_path));
  }
  const fulmex::reader::Searcher searcher = reader->searcher();
  std::vector<HandleList> per_segment;
  per_segment.reserve(searcher.segment_readers().size());
  for (const auto& segment : searcher.segment_readers()) {
    auto inverted = segment.inverted_index(handle_field);
    if (!inverted.ok()) {
      return fulmex::to_base_error(inverted.error())
          .context(fmt::format("Get inverted index failed, field={}, frag_path={}",
                               handle_field.debug_string(), frag_path));
    }
    const auto& terms = (*inverted)->terms();
    fulmex::termdict::TermStreamer stream = terms.range().into_stream();
    HandleList list;
    // The number of terms is known in advance but their total length is not, hence the 0.
    list.reserve(terms.num_terms(), 0);
    while (stream.advance()) {
      const auto key = stream.key();
      list.push_back(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
    }
    // A stream stops early on a corrupt dictionary; losing handles there
    // would silently keep superseded rows.
    if (stream.error()) {
      return base::Error(base::ErrorKind::kDataCorruption, stream.error()->to_string())
          .context(fmt::format("Get terms failed, field={}, frag_path={}", handle_field.debug_string(),
                               frag_path));
    }
    per_segment.push_back(std::move(list));
  }
  if (per_segment.empty()) return HandleList();
  // A single segment's dictionary is already in order, so there is nothing to merge.
  if (per_segment.size() == 1) return std::move(per_segment.front());

  size_t count = 0, bytes = 0;
  for (const auto& l : per_segment) {
    count += l.size();
    bytes += l.byte_size();
  }
  HandleList merged;
  merged.reserve(count, bytes);
  struct Head {
    std::string_view key;
    size_t list;
    size_t pos;
  };
  // priority_queue puts its largest element on top, so the comparison is reversed to bring out the
  // smallest handle. Equal handles come out in segment order.
  auto greater = [](const Head& a, const Head& b) {
    const int c = a.key.compare(b.key);
    return c != 0 ? c > 0 : a.list > b.list;
  };
  std::priority_queue<Head, std::vector<Head>, decltype(greater)> heap(greater);
  for (size_t i = 0; i < per_segment.size(); ++i) {
    if (!per_segment[i].empty()) heap.push(Head{per_segment[i][0], i, 0});
  }
  while (!heap.empty()) {
    // Copied because pop destroys the top element. The key is a view into a segment's list, and
    // those lists stay unchanged during the merge.
    Head h = heap.top();
    heap.pop();
    merged.push_back(h.key);
    const size_t next = h.pos + 1;
    if (next < per_segment[h.list].size()) heap.push(Head{per_segment[h.list][next], h.list, next});
  }
  return merged;
}

// Walks all lists together and appends to `delete_lists` the handles each index loses. Fragment i
// supplies stream 2i, its deleted set, and stream 2i+1, its index, so a higher stream is later.
// Say index 0 holds a and b, deleted set 1 holds a, and index 1 holds b. For a, streams 1 and 2
// match and index 0 loses it; for b, streams 1 and 3 match and index 0 loses it again, while index
// 1 keeps its row. A deleted set does not affect its own fragment's index, which comes after it.
void collect_obsolete(std::span<const DeletedSet> deleted_sets, std::span<const HandleList> index_handles,
                      std::span<HandleList> delete_lists) {
  const size_t n = index_handles.size();
  const size_t streams = 2 * n;
  std::vector<size_t> pos(streams, 0);
  std::vector<size_t> size(streams, 0);
  for (size_t i = 0; i < n; ++i) {
    size[2 * i] = deleted_sets[i].size();
    size[2 * i + 1] = index_handles[i].size();
  }
  auto head = [&](size_t s) -> std::string_view {
    return (s & 1) ? index_handles[s / 2][pos[s]] : std::string_view(deleted_sets[s / 2][pos[s]]);
  };
  std::vector<size_t> matching;
  matching.reserve(streams);
  for (;;) {
    // One pass finds the smallest head and every stream holding it, in
    // stream order (a smaller head restarts the list).
    matching.clear();
    std::string_view m;
    for (size_t s = 0; s < streams; ++s) {
      if (pos[s] == size[s]) continue;
      const std::string_view h = head(s);
      if (matching.empty()) {
        m = h;
        matching.push_back(s);
        continue;
      }
      const int c = h.compare(m);
      if (c < 0) {
        matching.clear();
        m = h;
        matching.push_back(s);
      } else if (c == 0) {
        matching.push_back(s);
      }
    }
    if (matching.empty()) break;
    // Only the previous matching stream loses m, and only an index stream
    // can lose: a deleted set is never itself deleted from.
    for (size_t j = 1; j < matching.size(); ++j) {
      // Together the rounds of this loop cover every match but the last. A handle in indexes 0, 1
      // and 2 matches streams 1, 3 and 5: the first two lose it and stream 5 keeps it.
      const size_t prev = matching[j - 1];
      if (prev & 1) delete_lists[prev / 2].push_back(m);
    }
    // Each matching stream moves on by one entry, so a handle repeated within one list comes up
    // again in the next pass.
    for (size_t s : matching) ++pos[s];
  }
}

// `inputs` must run from oldest to newest. The indexes are changed in place, one after another, so
// when a later input fails the earlier ones already have their deletions committed.
base::Result<DedupOutput> dedup_frags(const HandleRange& range,
                                      const std::vector<reader::FragReaderMeta>& inputs,
                                      bool keep_deleted_sets, size_t num_threads, uint64_t mem_budget) {
  DedupOutput out;
  // The code below takes the first index's schema and so needs at least one input.
  if (inputs.empty()) return out;
  const auto dedup_start = Clock::now();
  FragsDedupStat& stat = out.stat;
  const size_t n = inputs.size();

  auto t = Clock::now();
  std::vector<DeletedSet> deleted_sets(n);
  for (size_t i = 0; i < n; ++i) {
    VORN_ASSIGN_OR_RETURN(auto set, inputs[i].load_deleted_set());
    // A fragment without a deleted set keeps an empty one, so that position i means the same
    // fragment in all the vectors.
    if (set) deleted_sets[i] = std::move(*set);
  }
  // The trimmed handles can be dropped, since index rows outside the range are deleted below in
  // any case.
  for (auto& set : deleted_sets) (void)trim_range(set, range);
  stat.load_deleted_set_time = elapsed_since(t);

  t = Clock::now();
  std::vector<fulmex::index::Index> indexes;
  indexes.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    VORN_ASSIGN_OR_RETURN(auto index, inputs[i].load_index());
    indexes.push_back(std::move(index));
  }
  // The handle field is looked up once, in this schema, and then used on every index, which is
  // valid only if all the schemas are equal.
  const fulmex::schema::Schema& schema1 = indexes.front().schema();
  for (size_t i = 1; i < n; ++i) {
    if (!(indexes[i].schema() == schema1)) {
      return base::Error(base::ErrorKind::kInvalidInput,
                         fmt::format("Schema mismatch, frag1={}, schema1={}, frag2={}, schema2={}",
                                     inputs.front().local_path, schema1.debug_string(), inputs[i].local_path,
                                     indexes[i].schema().debug_string()));
    }
  }
  auto field = schema1.get_field("handle");
  if (!field.ok()) {
    return fulmex::to_base_error(field.error())
        .context(fmt::format("Get schema field {} failed, schema={}, frag_path={}", "handle",
                             schema1.debug_string(), inputs.front().local_path));
  }
  out.handle_field = *field;
  stat.load_index_time = elapsed_since(t);

  t = Clock::now();
  std::vector<HandleList> index_handles(n);
  for (size_t i = 0; i < n; ++i) {
    VORN_ASSIGN_OR_RETURN(index_handles[i],
                          read_index_sorted_handles(indexes[i], inputs[i].local_path, out.handle_field));
  }
  std::vector<HandleList> delete_lists(n);
  for (size_t i = 0; i < n; ++i) {
    // Handles outside the range start off the delete list, and collect_obsolete then appends to
    // it. It sees only what is left in `index_handles`, so these are not judged a second time.
    delete_lists[i] = trim_range(index_handles[i], range);
    stat.delete_out_of_range_count += delete_lists[i].size();
  }
  stat.load_handles_time = elapsed_since(t);

  t = Clock::now();
  collect_obsolete(deleted_sets, index_handles, delete_lists);
  stat.collect_obsolete_time = elapsed_since(t);
  // The handle lists can be large and are no longer needed, so their memory is given up before the
  // writers claim their budget.
  index_handles.clear();
  index_handles.shrink_to_fit();
  if (keep_deleted_sets) {
    // The caller receives the sets as trimmed to the range, in input order.
    out.deleted_sets = std::move(deleted_sets);
  } else {
    deleted_sets.clear();
    deleted_sets.shrink_to_fit();
  }

  for (size_t i = 0; i < n; ++i) {
    const std::string& folder = inputs[i].local_path;
    // The writer lives for one round of the loop, so a single memory budget is in use at a time.
    // An input with nothing to delete still gets a writer and a commit.
    VORN_ASSIGN_OR_RETURN(auto writer,
                          utils::schema::create_index_writer(indexes[i], num_threads, mem_budget, folder));
    t = Clock::now();
    const HandleList& deletes = delete_lists[i];
    for (size_t k = 0; k < deletes.size(); ++k) {
      const std::string_view h = deletes[k];
      writer->delete_term(fulmex::schema::Term::with_bytes_and_field_and_payload(
          fulmex::schema::Type::kBytes, out.handle_field,
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(h.data()), h.size())));
    }
    stat.delete_terms_time += elapsed_since(t);
    t = Clock::now();
    // The deletions queued above take effect in the index with this commit.
    auto committed = writer->commit();
    stat.index_commit_time += elapsed_since(t);
    if (!committed.ok()) {
      return fulmex::to_base_error(committed.error())
          .context(fmt::format("IndexWriter commit failed, frag_path={}", folder));
    }
    t = Clock::now();
    auto waited = writer->wait_merging_threads();
    stat.wait_merging_threads_time += elapsed_since(t);
    if (!waited.ok()) {
      return fulmex::to_base_error(waited.error())
          .context(fmt::format("IndexWriter wait_merging_threads failed, frag_path={}", folder));
    }
    // Counts the whole list, so handles outside the range are included here as well as in
    // `delete_out_of_range_count`. It is a number of listed handles, not of documents.
    stat.delete_obsolete_count += deletes.size();
  }
  stat.dedup_time = elapsed_since(dedup_start);
  return out;
}

}  // namespace vorn::shard::compactor
