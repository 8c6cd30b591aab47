#include "vorn_import/writer.h"

#include <optional>
#include <vector>

#include "vorn_shard/writer/finalize_task.h"
#include "vorn_shard/writer/fulmex_doc.h"
#include "zedo_query_datatype/eval_context.h"

namespace vorn::importing {

using shard::writer::FragWriter;
using shard::writer::FulmexDoc;

boost::asio::awaitable<base::Result<FragWriter>> build_import_frag_writer(
    system::async::BlockingPool& pool, std::string local_data_path, std::string frag_path,
    fulmex::schema::Schema schema, size_t index_num_threads, uint64_t index_mem_budget) {
  auto job = [local_data_path = std::move(local_data_path), frag_path = std::move(frag_path),
              schema = std::move(schema), index_num_threads, index_mem_budget]() mutable {
    shard::writer::FragWriterBuilder b;
    b.local_data_path(std::move(local_data_path))
        .frag_path(std::move(frag_path))
        .schema(std::move(schema))
        .index_num_threads(index_num_threads)
        .index_mem_budget(index_mem_budget)
        .is_base(true);
    return b.build();
  };
  system::async::JoinResult<base::Result<FragWriter>> r = co_await pool.run(std::move(job));
  if (!r.ok()) co_return base::Error(base::ErrorKind::kInternal, r.error().to_string());
  co_return std::move(*r);
}

namespace {

// Adds `docs` to `frag` on the pool; the first failure stops the batch.
boost::asio::awaitable<base::Status> add_batch(system::async::BlockingPool& pool,
                                               std::shared_ptr<FragWriter> frag, std::vector<FulmexDoc> docs) {
  auto job = [frag = std::move(frag), docs = std::move(docs)]() mutable -> base::Status {
    for (FulmexDoc& d : docs) VORN_RETURN_IF_ERROR(frag->add_fulmex_doc(std::move(d)));
    return base::ok_status();
  };
  system::async::JoinResult<base::Status> r = co_await pool.run(std::move(job));
  if (!r.ok()) co_return base::Error(base::ErrorKind::kInternal, r.error().to_string());
  co_return std::move(*r);
}

void log_not_removed(const std::string& frag_path, const base::Status& removed) {
  if (removed.ok()) return;
  base::log::target(kWriterTarget).error("Remove {} failed, err={}", frag_path, removed.error().message());
}

// The folder a failed build of the fragment writer may leave, on the pool
// (file work).
boost::asio::awaitable<void> remove_on_pool(system::async::BlockingPool& pool, std::string frag_path) {
  auto job = [frag_path = std::move(frag_path)] {
    log_not_removed(frag_path, shard::writer::remove_frag_folder(frag_path));
  };
  (void)co_await pool.run(std::move(job));
}

// A fragment writer that is not handed over goes on the pool, and its
// folder with it: dropping an open one joins its engine threads, which no
// runtime thread may wait for, and the folder, with whatever segments the
// engine flushed, would stay under the data folder until the next start.
boost::asio::awaitable<void> discard_on_pool(system::async::BlockingPool& pool, std::shared_ptr<FragWriter> frag) {
  // A finalize already started still writes into the folder.
  if (std::optional<shard::writer::FinalizeHandle> finalize = frag->take_finalize_handle()) {
    (void)co_await finalize->join();
  }
  auto job = [frag = std::move(frag)]() mutable {
    log_not_removed(frag->frag_path(), frag->discard());
    frag.reset();
  };
  (void)co_await pool.run(std::move(job));
}

}  // namespace

boost::asio::awaitable<base::Result<uint64_t>> index_all_rows(File& file, std::shared_ptr<FragWriter> frag,
                                                              const fulmex::schema::Schema& schema,
                                                              system::async::BlockingPool& pool) {
  const auto& meta = file.index_meta();
  base::Result<shard::writer::DocFields> fields =
      shard::writer::DocFields::resolve(schema, meta.index_columns(), meta.pk_columns());
  if (!fields.ok()) co_return std::move(fields).error();
  zedo_query_datatype::EvalContext ctx;
  uint64_t n_docs = 0;
  std::vector<FulmexDoc> batch;
  uint64_t batch_bytes = 0;
  for (;;) {
    base::Result<NextRow> row = co_await file.next(ctx);
    if (!row.ok()) co_return std::move(row).error();
    const bool end = std::holds_alternative<EndOfFile>(*row);
    if (!end) {
      const auto& raw = std::get<shard::writer::RawDoc>(*row);
      base::Result<FulmexDoc> doc = FulmexDoc::create(raw.handle, raw.version, raw, *fields);
      if (!doc.ok()) co_return std::move(doc).error();
      batch_bytes += doc->estimated_bytes;
      batch.push_back(std::move(*doc));
    }
    if (!batch.empty() && (end || batch.size() >= kBatchRows || batch_bytes >= kBatchBytes)) {
      const size_t rows = batch.size();
      base::Status added = co_await add_batch(pool, frag, std::move(batch));
      if (!added.ok()) co_return std::move(added).error();
      n_docs += rows;
      batch = {};
      batch_bytes = 0;
    }
    if (end) co_return n_docs;
  }
}

boost::asio::awaitable<base::Status> Writer::open_and_index(system::async::Sender<FragWriter> frag_tx) const {
  base::Result<File> file = co_await File::open(bucket, key, s3_client, index_id);
  if (!file.ok()) co_return std::move(file).error();
  base::Result<fulmex::schema::Schema> schema = file->index_meta().build_index_schema();
  if (!schema.ok()) co_return std::move(schema).error();
  base::Result<std::string> frag_path = co_await path_generator->new_path(table_id, index_id);
  if (!frag_path.ok()) co_return std::move(frag_path).error();
  base::Result<FragWriter> built = co_await build_import_frag_writer(*runtime.blocking, local_data_path, *frag_path,
                                                                     *schema, index_num_threads, index_mem_budget);
  if (!built.ok()) {
    co_await remove_on_pool(*runtime.blocking, *frag_path);
    co_return std::move(built).error();
  }
  auto frag = std::make_shared<FragWriter>(std::move(*built));
  base::Result<uint64_t> n_docs = co_await index_all_rows(*file, frag, *schema, *runtime.blocking);
  if (!n_docs.ok()) {
    co_await discard_on_pool(*runtime.blocking, std::move(frag));
    co_return std::move(n_docs).error();
  }
  base::log::target(kWriterTarget)
      .info("ImportWriter - sending frag_writer to uploader, table_id={}, index_id={} n_docs={} frag_path={}",
            table_id, index_id, *n_docs, *frag_path);
  // The finalize starts here, not in the uploader, so that this task learns
  // when the fragment's last long pool job has ended; the uploader awaits the
  // same job through the handle it finds in the fragment. Starting it may
  // block (the last documents go to the engine), hence the job.
  auto [done_tx, done_rx] = system::async::oneshot<bool>();
  auto done = std::make_shared<std::optional<system::async::OneshotSender<bool>>>(std::move(done_tx));
  auto job = [hook = before_hand_over, frag, pool = runtime.blocking.get(), done]() -> base::Status {
    if (hook) VORN_RETURN_IF_ERROR(hook(*frag));
    shard::writer::start_finalize(*pool, *frag, std::move(**done));
    return base::ok_status();
  };
  system::async::JoinResult<base::Status> started = co_await runtime.blocking->run(std::move(job));
  if (!started.ok() || !started->ok()) {
    co_await discard_on_pool(*runtime.blocking, std::move(frag));
    if (!started.ok()) co_return base::Error(base::ErrorKind::kInternal, started.error().to_string());
    co_return std::move(*started).error();
  }
  // Every batch job has ended, so this is the only owner left in use.
  auto sent = co_await frag_tx.send(std::move(*frag));
  // Sent or not, the finalize runs on: its end, or its sender dropped by a
  // job that never ran, is the end of this import's pool work.
  (void)co_await done_rx.recv();
  if (!sent.ok()) {
    co_await discard_on_pool(*runtime.blocking, std::make_shared<FragWriter>(std::move(sent.error().value)));
    co_return base::Error(base::ErrorKind::kInternal, "Failed to send frag_writer to uploader: channel closed");
  }
  co_return base::ok_status();
}

}  // namespace vorn::importing
