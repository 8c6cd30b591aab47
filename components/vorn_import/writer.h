// The import writer: one import file becomes one base fragment. `write`
// starts a fragment uploader, opens the file, builds the index schema and
// one fragment writer, adds one document per row, hands the fragment to the
// uploader and waits until its files are uploaded and it is registered with
// AppendBaseFragMeta. Every row goes into the same fragment, whatever its
// size.
//
// Where the work runs: `write` is a task on the runtime; decoding happens
// there, while the blocking engine calls (building the fragment writer,
// adding batches of documents, the finalize) run as jobs on the blocking
// pool, so no pool thread is held while the task waits for anything else.
// The writer starts the fragment's finalize itself as it hands the fragment
// over, and waits for its end: from then on the write holds no engine writer
// and starts no long pool job, only the uploads and the registration, which
// wait on the network (`on_pool_work_done` says when).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/log.h"
#include "base/result.h"
#include "vorn_common/s3/client.h"
#include "vorn_import/file.h"
#include "vorn_shard/utils/frag_id/frag_path_generator.h"
#include "vorn_shard/utils/meta_client/meta_client.h"
#include "vorn_shard/writer/frag_uploader.h"
#include "vorn_shard/writer/frag_writer.h"
#include "vorn_system/async/channel.h"

namespace vorn::importing {

inline constexpr std::string_view kWriterTarget = "vorn_import::writer";
inline constexpr size_t kFragChannelCapacity = 100;

// Documents handed to the fragment writer per blocking job: enough to make
// the hop to the pool cheap per row, small enough to keep memory flat.
inline constexpr size_t kBatchRows = 1024;
inline constexpr uint64_t kBatchBytes = 8ull << 20;

// The fragment writer of the import (a base fragment, no last CDC file),
// built on the blocking pool.
boost::asio::awaitable<base::Result<shard::writer::FragWriter>> build_import_frag_writer(
    system::async::BlockingPool& pool, std::string local_data_path, std::string frag_path,
    fulmex::schema::Schema schema, size_t index_num_threads, uint64_t index_mem_budget);

// Reads every row of `file` into `frag`, in batches on the blocking pool;
// gives the number of rows added. The first error of the file, the document
// builder or the fragment writer ends it.
boost::asio::awaitable<base::Result<uint64_t>> index_all_rows(File& file,
                                                              std::shared_ptr<shard::writer::FragWriter> frag,
                                                              const fulmex::schema::Schema& schema,
                                                              system::async::BlockingPool& pool);

struct Writer {
  std::string bucket;  // the import file's bucket; it also receives the fragment's files
  std::string key;     // the import file's object key
  std::string upload_prefix;
  std::string uploader_label;  // sent only with delta registrations, so never by an import
  std::string local_data_path;
  size_t index_num_threads = 1;
  uint64_t index_mem_budget = 0;
  std::shared_ptr<const common::s3::S3Client> s3_client;
  std::shared_ptr<const shard::utils::frag_id::FragPathGenerator> path_generator;
  int64_t table_id = 0;
  int64_t index_id = 0;
  // Where the uploader's tasks and the blocking jobs run.
  shard::writer::UploaderRuntime runtime;
  // Test seam: called on the blocking pool with the finished fragment writer
  // right before the hand-over (tests use it to make the uploader's
  // finalize fail); its error fails the write. Empty in production.
  std::function<base::Status(shard::writer::FragWriter&)> before_hand_over;
  // Called once per `write`, on its task, as soon as the write holds no
  // blocking-pool work and will start none of its own: the fragment's
  // finalize has ended (its engine writer and threads are gone), or the write
  // failed before the hand-over. What follows (uploads and registration,
  // retried without limit) only waits. May be empty.
  std::function<void()> on_pool_work_done;

  // Runs the import once, moving `meta_client` into the uploader. Fails with
  // the first error of the file, the schema, the path, the fragment writer,
  // a document, the hand-over, or the uploader's shutdown (a fragment that
  // was not registered: also one whose upload object storage refused for
  // good, StoreRefusal::kFail, or whose registration the meta service did);
  // the text is the cause's own. Uploads that fail otherwise, and
  // registrations answered TryAgain, retry without limit. On an error before the
  // hand-over nothing is uploaded: the uploader's tasks end by themselves,
  // and the fragment's local folder is removed before the write returns
  // (after the hand-over the uploader removes it, uploaded or abandoned).
  template <shard::utils::MetaClient MC>
  boost::asio::awaitable<base::Status> write(MC meta_client) const {
    auto [frag_tx, frag_rx] = system::async::channel<shard::writer::FragWriter>(kFragChannelCapacity);
    auto uploader = shard::writer::FragUploader<MC>::create(
        runtime, table_id, index_id, /*shard_id=*/0, uploader_label, std::move(meta_client), s3_client, bucket,
        upload_prefix, std::move(frag_rx), /*reresolve=*/{}, /*on_stopped=*/{}, shard::writer::StoreRefusal::kFail);
    base::log::target(kWriterTarget).info("ImportWriter - open file={} from S3", key);
    base::Status handed_over = co_await open_and_index(std::move(frag_tx));
    if (on_pool_work_done) on_pool_work_done();
    if (!handed_over.ok()) co_return handed_over;
    base::Status shut = co_await std::move(uploader).shutdown();
    co_return shut;
  }

 private:
  // Steps from opening the file to the hand-over and the end of the
  // fragment's finalize; the sender is dropped on every way out, which lets
  // the uploader's tasks end.
  boost::asio::awaitable<base::Status> open_and_index(
      system::async::Sender<shard::writer::FragWriter> frag_tx) const;
};

}  // namespace vorn::importing
