// `FragWriter`: one fragment while it is written. It takes one document per
// row event, keeps the winning version of each row (HandleSet), removes a
// superseded copy by deleting the row's handle term, and at finalize commits
// the index and writes the deleted set that older fragments must hide.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "fulmex/src/index/segment_id.h"
#include "fulmex/src/indexer/index_writer/index_writer.h"
#include "fulmex/src/schema/schema.h"
#include "vorn_shard/utils/metrics/stage_times.h"
#include "vorn_shard/writer/fulmex_doc.h"
#include "vorn_shard/writer/handle_set.h"
#include "vorn_system/async/join.h"

namespace vorn::shard::writer {

class FragWriter;

// Every field starts unset; `build` checks them in declaration order.
class FragWriterBuilder {
 public:
  FragWriterBuilder& local_data_path(std::string v) { local_data_path_ = std::move(v); return *this; }
  FragWriterBuilder& frag_path(std::string v) { frag_path_ = std::move(v); return *this; }
  FragWriterBuilder& schema(fulmex::schema::Schema v) { schema_ = std::move(v); return *this; }
  FragWriterBuilder& index_num_threads(size_t v) { index_num_threads_ = v; return *this; }
  FragWriterBuilder& index_mem_budget(uint64_t v) { index_mem_budget_ = v; return *this; }
  FragWriterBuilder& is_base(bool v) { is_base_ = v; return *this; }
  // Required for a delta fragment (an empty text counts as set); must stay
  // unset for a base fragment.
  FragWriterBuilder& cdc_s3_last_file(std::string v) { cdc_s3_last_file_ = std::move(v); return *this; }

  // Checks the fields ("<field> missing", ...), then creates frag_path/index
  // (parents too), a new index with the schema in it, and its writer. A
  // failure after the checks leaves the folders it made. Consumes the
  // builder's fields: build it once.
  base::Result<FragWriter> build();

 private:
  std::optional<std::string> local_data_path_;
  std::optional<std::string> frag_path_;
  std::optional<fulmex::schema::Schema> schema_;
  std::optional<size_t> index_num_threads_;
  std::optional<uint64_t> index_mem_budget_;
  std::optional<bool> is_base_;
  std::optional<std::string> cdc_s3_last_file_;
};

struct FinalizeOutput {
  std::vector<fulmex::index::SegmentId> seg_ids;  // the committed segments
  uint64_t flush_millis = 0;                      // finalize time, whole ms
};

// A finalize that runs on its own, apart from its fragment (finalize_task.h).
using FinalizeHandle = system::async::JoinHandle<base::Result<FinalizeOutput>>;

// What finalize needs of a fragment: its engine writer, its path and kind,
// and its handle set (shared, read only from here on). Taken out of the
// FragWriter, it lets the finalize run while the fragment itself moves on
// (through a channel, into the uploader's queue): the engine writer, its
// threads and its arena then last only as long as the finalize.
class FragFinalizer {
 public:
  FragFinalizer(FragFinalizer&&) = default;
  FragFinalizer& operator=(FragFinalizer&&) = default;

  // Commits, writes the deleted set (a base fragment with one fails), waits
  // for the writer's threads and gives the committed segment ids with the
  // time taken. Every way out drops the writer, which stops its threads.
  // Blocks: call it only where blocking is allowed.
  base::Result<FinalizeOutput> run() &&;

 private:
  friend class FragWriter;
  FragFinalizer() = default;

  std::unique_ptr<fulmex::indexer::index_writer::IndexWriter> writer_;
  std::string frag_path_;
  bool is_base_ = false;
  std::shared_ptr<const HandleSet> handles_;
};

// One owner at a time, no locking of its own (the uploader shares it behind
// an async mutex). Owns the engine writer and its threads until finalize.
class FragWriter {
 public:
  FragWriter(FragWriter&&) = default;
  FragWriter& operator=(FragWriter&&) = default;
  FragWriter(const FragWriter&) = delete;
  FragWriter& operator=(const FragWriter&) = delete;
  ~FragWriter() = default;  // an open writer is dropped: its threads stop, uncommitted documents are lost

  // Applies one row event: ignored when the fragment already holds an equal
  // or newer version of the row (no counter moves); otherwise a newer
  // version first queues the delete of the row's handle term, a Delete adds
  // no document, and the others are added to the index. Documents go to the
  // engine in short runs (one hand-over to its workers per run, not per
  // row); a run is sent before a delete and at finalize, so the engine sees
  // every operation in event order. Blocks while the writer's queue is full.
  // After finalize it fails and changes nothing.
  base::Status add_fulmex_doc(FulmexDoc doc);

  // Commits, writes the deleted set (delta fragments; a base fragment with
  // one fails), waits for the writer's threads and returns the committed
  // segment ids with the time taken. Blocks: call it only where blocking is
  // allowed. A second call fails with "index_writer is none, frag_path={}".
  base::Result<FinalizeOutput> finalize();

  // The first half of finalize: hands the last pending documents to the
  // engine and takes the engine writer out, so that the fragment is no
  // longer open. Fails like finalize when called twice; a failure to hand
  // the documents over leaves the fragment open.
  base::Result<FragFinalizer> take_finalizer();

  // Drops an open engine writer with its pending documents, committing
  // nothing: its threads stop, and it writes nothing more into the folder.
  // For a fragment that will never be registered. Blocks.
  void drop_open_writer() {
    pending_.clear();
    pending_bytes_ = 0;
    index_writer_.reset();
  }

  // Drops an open engine writer (drop_open_writer), then removes the
  // fragment's local folder with what the engine wrote into it: for a
  // fragment that will never be registered. The folder goes only after the
  // writer, which writes into it until it is gone. Precondition: no
  // finalize of the fragment runs (it writes into the folder too). Fails
  // only when the folder could not be removed. Blocks.
  base::Status discard();

  // A finalize already started for this fragment (at its cut), for the
  // uploader to await instead of starting one; taken once.
  void set_finalize_handle(FinalizeHandle handle) { finalizing_.emplace(std::move(handle)); }
  std::optional<FinalizeHandle> take_finalize_handle() {
    std::optional<FinalizeHandle> h = std::move(finalizing_);
    finalizing_.reset();
    return h;
  }

  const std::string& local_data_path() const { return local_data_path_; }
  const std::string& frag_path() const { return frag_path_; }
  const std::string& cdc_s3_last_file() const { return cdc_s3_last_file_; }
  // Moves the watermark: the CDC log's fragment writer sets it when an
  // object's last row is in.
  void set_cdc_s3_last_file(std::string key) { cdc_s3_last_file_ = std::move(key); }
  bool is_base() const { return is_base_; }
  // Accepted events, deletes included.
  uint64_t doc_count() const { return doc_count_; }
  // Sum of the size estimates of the documents added to the index.
  uint64_t doc_size() const { return doc_size_; }
  // Wall-clock time of the first accepted event (of the build before that).
  std::chrono::system_clock::time_point start_time() const { return start_time_; }
  // The same moment on the steady clock, for measuring the fragment's age.
  std::chrono::steady_clock::time_point start_instant() const { return start_instant_; }
  const HandleSet& handle_set() const { return *handle_set_; }
  // For a row event that add_fulmex_doc will take shortly (HandleSet::prefetch).
  void prefetch_handle(std::string_view handle) const { handle_set_->prefetch(handle); }
  // True until finalize has taken the engine writer.
  bool is_open() const { return index_writer_ != nullptr; }
  // Adds the time its hand-overs to the engine take to `stages`.
  void time_stages(std::shared_ptr<utils::metrics::StageTimes> stages) { stages_ = std::move(stages); }

 private:
  friend class FragWriterBuilder;
  FragWriter() = default;
  void mark_start();
  // Sends the pending run to the engine, if any.
  base::Status send_pending();

  std::unique_ptr<fulmex::indexer::index_writer::IndexWriter> index_writer_;
  std::string local_data_path_;
  std::string frag_path_;
  std::string cdc_s3_last_file_;
  uint64_t doc_count_ = 0;
  uint64_t doc_size_ = 0;
  std::chrono::system_clock::time_point start_time_;
  std::chrono::steady_clock::time_point start_instant_;
  // Shared with a finalize that runs apart from the fragment; nothing
  // changes it once the engine writer is taken.
  std::shared_ptr<HandleSet> handle_set_ = std::make_shared<HandleSet>();
  // Documents accepted and not yet handed to the engine, in event order.
  std::vector<fulmex::document::CompactDoc> pending_;
  uint64_t pending_bytes_ = 0;
  fulmex::schema::Field handle_field_{0};
  bool is_base_ = false;
  std::optional<FinalizeHandle> finalizing_;
  std::shared_ptr<utils::metrics::StageTimes> stages_;
};

// Removes the local folder `frag_path` with everything in it; an absent
// folder is no error. Blocks.
base::Status remove_frag_folder(const std::string& frag_path);

// frag_path + "/deleted_set".
std::string frag_deleted_set_path(std::string_view frag_path);

}  // namespace vorn::shard::writer
