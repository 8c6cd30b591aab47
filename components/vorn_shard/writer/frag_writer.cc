/*
 * Builds one on-disk index fragment from a stream of row events and then closes it. The builder
 * checks its settings, creates the index folder and yields a writer; each event then goes through
 * the handle set, which decides whether it is ignored, applied, or applied after a delete of the
 * older copy. Documents gather in a pending run that reaches the engine as one batch. Closing
 * takes the engine writer out of the fragment first and commits second. That writer pointer
 * doubles as the open flag: once it is null, adding and finalizing fail.
 */
#include "vorn_shard/writer/frag_writer.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/log.h"
#include "codec/hex.h"
#include "fulmex/src/index/index.h"
#include "vorn_shard/utils/deleted_set/deleted_set.h"
#include "vorn_shard/utils/metrics/metrics.h"
#include "vorn_shard/utils/schema/frag_index.h"

namespace vorn::shard::writer {
namespace {

constexpr std::string_view kLogTarget = "vorn_shard::writer::frag_writer";
// A run goes to one engine worker and into one segment, and the worker
// tests its memory budget between runs: short enough to stay far inside the
// budget's flush margin, long enough that the hand-over and the wake of a
// sleeping worker are paid once per run instead of once per row.
constexpr size_t kMaxPendingDocs = 64;
// Caps a run of large rows, which would otherwise grow to 64 documents whatever their size.
constexpr uint64_t kMaxPendingBytes = 256 * 1024;

base::Error missing(const char* field) {
  return base::Error(base::ErrorKind::kInvalidInput, fmt::format("{} missing", field));
}

base::Error engine_error(const fulmex::FulmexError& e, std::string context) {
  return fulmex::to_base_error(e).context(std::move(context));
}

// Folders with mode 0o777 before the process's file-creation mask, as mkdir
// gives them; an existing folder is fine.
base::Status create_dir_all(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  // With the error_code overload a file system failure arrives here instead of as an exception; on
  // POSIX its value is an errno.
  if (ec) return base::Error::from_errno(ec.value());
  return base::ok_status();
}

base::Status write_deleted_set_file(const std::string& path, const std::vector<std::string>& handles) {
  // The views borrow from `handles`, which must stay unchanged until the write returns.
  std::vector<std::string_view> views(handles.begin(), handles.end());
  return utils::deleted_set::write_deleted_set(path, views);
}

}  // namespace

base::Status remove_frag_folder(const std::string& frag_path) {
  std::error_code ec;
  std::filesystem::remove_all(frag_path, ec);
  if (ec) return base::Error::from_errno(ec.value());
  return base::ok_status();
}

base::Status FragWriter::discard() {
  drop_open_writer();
  return remove_frag_folder(frag_path_);
}

std::string frag_deleted_set_path(std::string_view frag_path) {
  return fmt::format("{}/{}", frag_path, utils::deleted_set::kFileName);
}

base::Result<FragWriter> FragWriterBuilder::build() {
  if (!local_data_path_) return missing("local_data_path");
  if (!frag_path_) return missing("frag_path");
  if (!schema_) return missing("schema");
  if (!index_num_threads_) return missing("index_num_threads");
  if (!index_mem_budget_) return missing("index_mem_budget");
  if (!is_base_) return missing("is_base");
  std::string last_file;
  if (*is_base_) {
    if (cdc_s3_last_file_) {
      return base::Error(base::ErrorKind::kInvalidInput, "cdc_s3_last_file should be None when is_base is true");
    }
  } else {
    if (!cdc_s3_last_file_) return missing("cdc_s3_last_file");
    last_file = std::move(*cdc_s3_last_file_);
  }
  // Looked up before anything touches the disk, so a schema without the handle field leaves no
  // folder behind.
  auto handle_field = schema_->get_field(utils::schema::kHandleField);
  if (!handle_field.ok()) {
    return engine_error(handle_field.error(),
                        fmt::format("Failed to get handle field from schema, frag_path={}", *frag_path_));
  }
  const std::string idx_path = utils::schema::frag_index_path(*frag_path_);
  if (auto st = create_dir_all(idx_path); !st.ok()) {
    return std::move(st).error().context(fmt::format("Failed to create index directory idx_path={}", idx_path));
  }
  auto index = fulmex::index::Index::create_in_dir(idx_path, *schema_);
  if (!index.ok()) return engine_error(index.error(), fmt::format("Failed to create index idx_path={}", idx_path));
  // The writer keeps its own handle on the index; ours goes with `index`.
  VORN_ASSIGN_OR_RETURN(auto index_writer,
                        utils::schema::create_index_writer(std::move(*index), *index_num_threads_,
                                                           *index_mem_budget_, *frag_path_));
  FragWriter frag;
  frag.index_writer_ = std::move(index_writer);
  // A moved-from optional still counts as set, so the "missing" checks would not stop a second
  // build.
  frag.local_data_path_ = std::move(*local_data_path_);
  frag.frag_path_ = std::move(*frag_path_);
  frag.cdc_s3_last_file_ = std::move(last_file);
  frag.handle_field_ = *handle_field;
  frag.is_base_ = *is_base_;
  frag.mark_start();
  return frag;
}

void FragWriter::mark_start() {
  start_time_ = std::chrono::system_clock::now();
  start_instant_ = std::chrono::steady_clock::now();
}

base::Status FragWriter::add_fulmex_doc(FulmexDoc doc) {
  if (!index_writer_) {
    return base::Error(base::ErrorKind::kInternal, fmt::format("index_writer is none, frag_path={}", frag_path_));
  }
  // Comes after the open check because a running finalize may share this set. Only kInsert passes
  // true; every other operation type passes false.
  const HandleAction action = handle_set_->insert(doc.handle, doc.version, doc.op_type == OperationType::kInsert);
  // Looked up once: the lookup takes the registry's lock and searches its
  // map, which per row cost more than the rest of the call. Loggers live as
  // long as the process.
  static spdlog::logger& log = base::log::target(kLogTarget);
  auto log_action = [&](std::string_view what) {
    // Tested first so that the hex text of the handle is not built for each row when debug logging
    // is off.
    if (log.should_log(spdlog::level::debug)) {
      log.debug("frag_path={}, handle={}, version={}, op_type={}: {}", frag_path_, codec::hex_lower(doc.handle),
                doc.version, doc.op_type, what);
    }
  };
  if (action == HandleAction::kIgnore) {
    log_action("Ignore");
    return base::ok_status();
  }
  // Must run before the counter rises. Deletes count too, so a fragment whose first accepted event
  // is a delete starts its clock there.
  if (doc_count_ == 0) mark_start();
  if (action == HandleAction::kDeleteAndInsert) {
    log_action("DeleteAndInsert");
    // Queued before the add, so the new document's later stamp survives it.
    VORN_RETURN_IF_ERROR(send_pending());
    // The older copy may have been waiting in the pending run, so that run had to go out first.
    // Version 1 then version 2 of a row: version 1 is sent, its handle term is deleted, and
    // version 2 starts a new run.
    const auto* bytes = reinterpret_cast<const uint8_t*>(doc.handle.data());
    index_writer_->delete_term(fulmex::schema::Term::from_field_bytes(handle_field_, {bytes, doc.handle.size()}));
  }
  if (doc.op_type == OperationType::kDelete) {
    // A delete moves only the event counter: nothing joins the run and doc_size_ stays as it was.
    ++doc_count_;
    return base::ok_status();
  }
  const uint64_t estimate = doc.estimated_bytes;
  pending_.push_back(std::move(doc.doc));
  pending_bytes_ += estimate;
  doc_size_ += estimate;
  ++doc_count_;
  // Tested after the append, so the last document may carry a run past the byte limit. Three
  // documents estimated at 100,000 bytes give 300,000, over 262,144, and go out at the third; rows
  // of 1,000 bytes go out at the 64th.
  if (pending_.size() >= kMaxPendingDocs || pending_bytes_ >= kMaxPendingBytes) return send_pending();
  return base::ok_status();
}

base::Status FragWriter::send_pending() {
  if (pending_.empty()) return base::ok_status();
  // The run leaves pending_ before the hand-over, so after a failure these documents are no longer
  // pending and a later call does not send them again.
  std::vector<fulmex::document::CompactDoc> run = std::move(pending_);
  pending_ = {};
  pending_.reserve(kMaxPendingDocs);
  pending_bytes_ = 0;
  utils::metrics::StageSpan intake(stages_.get(), utils::metrics::StageTimes::kEngineIntake);
  auto added = index_writer_->add_documents(std::move(run));
  if (!added.ok()) return fulmex::to_base_error(added.error());
  return base::ok_status();
}

base::Result<FragFinalizer> FragWriter::take_finalizer() {
  if (!index_writer_) {
    return base::Error(base::ErrorKind::kInternal, fmt::format("index_writer is none, frag_path={}", frag_path_));
  }
  VORN_RETURN_IF_ERROR(send_pending());
  FragFinalizer f;
  // Moving the pointer out leaves it null, which closes the fragment. The pending run had to be
  // sent before this, since send_pending uses the same pointer.
  f.writer_ = std::move(index_writer_);
  f.frag_path_ = frag_path_;
  f.is_base_ = is_base_;
  // Shared, not copied: with the writer gone, add_fulmex_doc returns before it reaches the set, so
  // the finalizer reads a set that no longer changes.
  f.handles_ = handle_set_;
  return f;
}

base::Result<FinalizeOutput> FragWriter::finalize() {
  VORN_ASSIGN_OR_RETURN(FragFinalizer finalizer, take_finalizer());
  return std::move(finalizer).run();
}

base::Result<FinalizeOutput> FragFinalizer::run() && {
  // Every return below drops `writer`, which stops its threads.
  std::unique_ptr<fulmex::indexer::index_writer::IndexWriter> writer = std::move(writer_);
  if (!writer) {
    return base::Error(base::ErrorKind::kInternal, fmt::format("index_writer is none, frag_path={}", frag_path_));
  }
  // Elapsed time on the steady clock: a wall-clock step must not fail a
  // fragment whose data is already committed.
  const auto t0 = std::chrono::steady_clock::now();
  if (auto committed = writer->commit(); !committed.ok()) {
    return engine_error(committed.error(), fmt::format("index_writer commit failed. frag_path={}", frag_path_));
  }
  // Read after the commit, so a failed commit writes no deleted set file. An empty set writes none
  // either.
  const std::vector<std::string> deleted = handles_->get_sorted_deleted_set();
  if (!deleted.empty()) {
    if (is_base_) {
      return base::Error(base::ErrorKind::kInternal,
                         fmt::format("Base frag should not have deleted set, frag_path={}", frag_path_));
    }
    VORN_RETURN_IF_ERROR(write_deleted_set_file(frag_deleted_set_path(frag_path_), deleted));
  }
  // Taken while the writer still exists, because the segment ids are read from it after the writer
  // is gone.
  fulmex::index::Index index = writer->index();
  if (auto waited = writer->wait_merging_threads(); !waited.ok()) {
    return engine_error(waited.error(), fmt::format("wait_merging_threads failed. frag_path={}", frag_path_));
  }
  writer.reset();
  // Covers the commit, the deleted set file, the wait and the writer's teardown. The cast below
  // cuts fractions: 12.9 ms is reported as 12. A return before this point records no latency.
  const auto elapsed = std::chrono::steady_clock::now() - t0;
  FinalizeOutput out;
  out.flush_millis =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  utils::metrics::frag_operation_latency(utils::metrics::FragLatency::kFlush)
      .observe(static_cast<double>(out.flush_millis));
  auto seg_ids = index.searchable_segment_ids();
  if (!seg_ids.ok()) {
    return engine_error(seg_ids.error(), fmt::format("searchable_segment_ids failed. frag_path={}", frag_path_));
  }
  out.seg_ids = std::move(*seg_ids);
  return out;
}

}  // namespace vorn::shard::writer
