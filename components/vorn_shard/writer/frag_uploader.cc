#include "vorn_shard/writer/frag_uploader.h"

#include "vorn_grpc/lib/debug_form.h"
#include "vorn_shard/utils/s3/upload_frag.h"

namespace vorn::shard::writer {

namespace {

spdlog::logger& uploader_log() { return base::log::target(kFragUploaderTarget); }

uint64_t whole_ms(std::chrono::nanoseconds d) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Removes a fragment's local folder on `pool`; a failure is logged, not
// returned. An abort of the caller waits for the removal to end: a removal
// left running would outlive the uploader's shutdown, and race the stop's
// own removal of the same folder.
boost::asio::awaitable<void> remove_local_folder(system::async::BlockingPool& pool, std::string frag_path) {
  // Folder removal is file work: it runs on the blocking pool.
  auto remove = [frag_path] { return remove_frag_folder(frag_path); };
  system::async::JoinHandle<base::Status> removing = pool.spawn(std::move(remove));
  system::async::JoinResult<base::Status> removed = co_await system::async::join_through_abort(removing);
  if (!removed.ok()) {
    uploader_log().error("Remove {} failed, err={}", frag_path, removed.error().to_string());
  } else if (!removed->ok()) {
    uploader_log().error("Remove {} failed, err={}", frag_path, removed->error().message());
  }
}

bool stopped(const UploadTarget& target) {
  return target.submitter_stopped && target.submitter_stopped->load();
}

base::Error not_uploaded(const std::string& frag_path) {
  return base::Error(base::ErrorKind::kInternal,
                     fmt::format("not uploaded, the submitter has stopped, frag_path={}", frag_path));
}

// Deletes what the attempts stored of a fragment refused for good, which
// nothing will register or remove later, and says what is left.
boost::asio::awaitable<void> remove_refused_objects(const UploadTarget& target, std::string root,
                                                    std::string frag_path,
                                                    std::vector<fulmex::index::SegmentId> seg_ids,
                                                    system::async::Clock& clock) {
  utils::s3::UnregisteredFrag frag{target.client, target.bucket, target.key_prefix,
                                   std::move(root), std::move(frag_path), std::move(seg_ids)};
  utils::s3::RemovalNote note{uploader_log(), target.tracing_id, "a fragment refused for good"};
  co_await utils::s3::remove_unregistered_frag(std::move(frag), clock, utils::s3::kUnregisteredRemovalLimit, note);
}

// Deletes what the upload of an abandoned fragment stored, unless a
// registration request named it, within what is left of the cleanup's time.
boost::asio::awaitable<void> remove_abandoned_objects(const SharedUploadTask& task, std::string root,
                                                      std::string frag_path, std::string_view tracing_id,
                                                      ObjectCleanup& cleanup) {
  std::optional<StoreTrace::Orphans> orphans = task->stored.orphans();
  if (!orphans || !cleanup.client) co_return;
  utils::s3::RemovalNote note{uploader_log(), tracing_id, "a fragment that will not be registered"};
  if (cleanup.time_left <= std::chrono::nanoseconds::zero()) {
    uploader_log().error("{} could not remove the stored objects of {}, no time was left, frag_path={}", tracing_id,
                         note.what, frag_path);
    co_return;
  }
  const auto start = std::chrono::steady_clock::now();
  if (auto* partly = std::get_if<StoreTrace::PartlyStored>(&*orphans)) {
    // Some files may be stored: the folder, still there, lists them all.
    utils::s3::UnregisteredFrag frag{cleanup.client, cleanup.bucket, cleanup.key_prefix,
                                     std::move(root), std::move(frag_path), std::move(partly->seg_ids)};
    co_await utils::s3::remove_unregistered_frag(std::move(frag), *cleanup.clock, cleanup.time_left, note);
  } else {
    // Stored whole and its folder gone: the upload's FragMeta lists the keys.
    utils::s3::StoredFrag frag{cleanup.client, cleanup.bucket,
                               std::move(std::get<StoreTrace::StoredWhole>(*orphans).meta)};
    co_await utils::s3::remove_stored_frag(std::move(frag), *cleanup.clock, cleanup.time_left, note);
  }
  cleanup.time_left -= std::chrono::steady_clock::now() - start;
}

}  // namespace

void StoreTrace::attempting(const std::vector<fulmex::index::SegmentId>& seg_ids) {
  std::lock_guard lock(mu_);
  if (state_ != State::kNothing) return;
  state_ = State::kPartly;
  seg_ids_ = seg_ids;
}

void StoreTrace::stored_all(const ::vorn::FragMeta& meta) {
  std::lock_guard lock(mu_);
  state_ = State::kAll;
  stored_ = meta;
}

void StoreTrace::removed() {
  std::lock_guard lock(mu_);
  if (state_ == State::kPartly) state_ = State::kRemoved;
}

void StoreTrace::registration_sent() {
  std::lock_guard lock(mu_);
  sent_ = true;
}

std::optional<StoreTrace::Orphans> StoreTrace::orphans() const {
  std::lock_guard lock(mu_);
  if (sent_) return std::nullopt;
  if (state_ == State::kPartly) return Orphans(PartlyStored{seg_ids_});
  if (state_ == State::kAll && stored_) return Orphans(StoredWhole{*stored_});
  return std::nullopt;
}

std::optional<std::vector<fulmex::index::SegmentId>> StoreTrace::partly_stored() const {
  std::lock_guard lock(mu_);
  if (state_ != State::kPartly) return std::nullopt;
  return seg_ids_;
}

ObjectCleanup object_cleanup(const UploadTarget& target, system::async::Clock& clock) {
  return ObjectCleanup{target.client, target.bucket, target.key_prefix, &clock,
                       utils::s3::kUnregisteredRemovalLimit};
}

std::string_view submitter_end_text(SubmitterEnd end) {
  switch (end) {
    case SubmitterEnd::kRefused:
      return "registrations refused for good";
    case SubmitterEnd::kShardZero:
      return "delta fragments cannot be registered for shard 0";
    case SubmitterEnd::kFinalizeFailed:
      return "fragment finalize failed";
    case SubmitterEnd::kUploadRefused:
      return "fragment upload refused for good";
    case SubmitterEnd::kTaskPanicked:
      return "upload task panicked";
    case SubmitterEnd::kNoHandle:
      return "front fragment without an upload task";
  }
  return "submitter stopped";
}

std::chrono::seconds retry_backoff(uint64_t failures) {
  return std::chrono::seconds(std::min<uint64_t>(failures, 60));
}

::vorn::AppendBaseFragMetaRequest base_frag_request(int64_t table_id, int64_t index_id,
                                                    const ::vorn::FragMeta& meta) {
  ::vorn::AppendBaseFragMetaRequest r;
  r.set_table_id(table_id);
  r.set_index_id(index_id);
  *r.add_frag_metas() = meta;
  return r;
}

::vorn::AppendDeltaFragMetaRequest delta_frag_request(int64_t table_id, int64_t index_id, uint64_t shard_id,
                                                      const std::string& delta_frag_text,
                                                      const ::vorn::FragMeta& meta,
                                                      const std::string& last_cdc_file) {
  ::vorn::AppendDeltaFragMetaRequest r;
  r.set_table_id(table_id);
  r.set_index_id(index_id);
  r.set_shard_id(shard_id);
  r.set_shard_writer(delta_frag_text);
  *r.add_frag_metas() = meta;
  r.set_last_cdc_file(last_cdc_file);
  return r;
}

base::Error refused_registration(bool is_base, const ::vorn::AppendFragMetaResponse& response) {
  return base::Error(base::ErrorKind::kRemote,
                     fmt::format("the meta service refused the fragment: {}", vorn::grpc::debug(response)))
      .context(is_base ? "Failed to append base frag meta" : "Failed to append delta frag meta");
}

bool is_retryable_status(int status) { return status == ::vorn::TryAgain || status == ::vorn::UnknownError; }

std::string registration_status_text(int status) {
  if (::vorn::ErrorCode_IsValid(status)) return ::vorn::ErrorCode_Name(static_cast<::vorn::ErrorCode>(status));
  return fmt::format("{} (not a defined status)", status);
}

base::Error final_refusal(int status, uint64_t shard_id, const std::string& frag_path) {
  return base::Error(base::ErrorKind::kRemote,
                     fmt::format("the meta service refused the fragment with status {}, which no retry can change, "
                                 "shard_id={}, frag_path={}",
                                 registration_status_text(status), shard_id, frag_path));
}

bool is_shard_zero_delta(const base::Error& error) {
  return error.chain().size() == 1 && error.message() == kShardZeroDeltaMessage;
}

void log_delta_response(std::string_view tracing_id, const ::vorn::AppendFragMetaResponse& response,
                        const FragWriter& frag) {
  base::log::target(kFragWriterTarget)
      .info("{} submit_to_meta_service, resp={}, frag_path={}, last_cdc_file={}", tracing_id,
            vorn::grpc::debug(response), frag.frag_path(), frag.cdc_s3_last_file());
}

boost::asio::awaitable<UploadResult> upload_frag(SharedUploadTask task, UploadTarget target, UploaderRuntime rt) {
  std::string frag_path;
  std::string root;
  std::optional<FinalizeHandle> started;
  {
    auto frag = co_await task->frag->lock();
    frag_path = frag->frag_path();
    root = frag->local_data_path();
    started = frag->take_finalize_handle();
  }
  // A fragment cut from the CDC log or built by an import comes with its
  // finalize already running; any other is finalized here.
  FinalizeHandle finalize = started ? std::move(*started) : spawn_finalize_task(*rt.blocking, task->frag);
  // The finalize writes into the fragment's folder and cannot be stopped: an
  // aborted upload ends only once it has, so that whoever aborted it may
  // remove the folder and free what the job uses.
  system::async::JoinResult<base::Result<FinalizeOutput>> finalized =
      co_await system::async::join_through_abort(finalize);
  if (!finalized.ok()) co_return base::Error(base::ErrorKind::kInternal, finalized.error().to_string());
  if (!finalized->ok()) co_return std::move(*finalized).error();
  FinalizeOutput output = std::move(**finalized);

  system::async::Clock& clock = *rt.clock;
  const system::async::MonoTime start = clock.now();
  uint64_t retries = 0;
  RefusalStreak refusals;
  std::optional<::vorn::FragMeta> meta;
  // The handles no longer change once the fragment is finalized: their
  // statistics (a pass over all of them) are taken once for every attempt.
  utils::s3::HandleStat handle_stat;
  {
    auto frag = co_await task->frag->lock();
    handle_stat = frag->handle_set().handle_stat();
  }
  for (;;) {
    // Nothing uploaded now could be registered: the folder goes, and the
    // object store is spared an orphan. After a failed attempt the folder,
    // which says which keys are the fragment's, stays for abandon_frag: the
    // stopped submitter ends every fragment that way, and removes what the
    // attempts stored before the folder.
    if (stopped(target)) {
      if (!task->stored.partly_stored()) co_await remove_local_folder(*rt.blocking, frag_path);
      co_return not_uploaded(frag_path);
    }
    UploadResult attempt = base::Error("no attempt made");
    {
      auto frag = co_await task->frag->lock();
      utils::s3::HandleStat stat = handle_stat;
      std::shared_ptr<const common::s3::S3Client> client = target.client;
      std::string bucket = target.bucket;
      std::string prefix = target.key_prefix;
      std::string local_root = root;
      std::string local = frag->frag_path();
      std::vector<fulmex::index::SegmentId> seg_ids = output.seg_ids;
      task->stored.attempting(seg_ids);
      attempt = co_await utils::s3::upload_frag(std::move(client), std::move(bucket), std::move(prefix),
                                                std::move(local_root), std::move(local), std::move(seg_ids),
                                                std::move(stat));
    }
    if (attempt.ok()) {
      task->stored.stored_all(*attempt);
      meta.emplace(std::move(*attempt));
      break;
    }
    utils::metrics::frag_operation_count(utils::metrics::FragOperation::kUploadFail).inc();
    if (target.on_refusal == StoreRefusal::kFail && refusals.lasted(attempt.error(), clock.now())) {
      const uint64_t seconds = whole_ms(refusals.span()) / 1000;
      uploader_log().error("Upload refused for good, not retried, frag_path={}, code={}, attempts={}, over={}s, "
                           "err={}", frag_path, refusals.code(), refusals.attempts(), seconds,
                           attempt.error().to_string());
      // The earlier attempts may have stored any of the other files. The
      // folder goes with the fragment, as the stopped submitter ends it.
      co_await remove_refused_objects(target, root, frag_path, output.seg_ids, clock);
      task->stored.removed();
      co_return std::move(attempt).error().context(
          fmt::format("Upload refused for good: {} answered {} times over {} s", refusals.code(), refusals.attempts(),
                      seconds));
    }
    uploader_log().error("Retries={}, frag_path={}, err={}", retries, frag_path, attempt.error().message());
    ++retries;
    co_await clock.sleep(retry_backoff(retries));
  }

  co_await remove_local_folder(*rt.blocking, frag_path);

  const auto elapsed = clock.elapsed_since(start);
  utils::metrics::frag_operation_latency(utils::metrics::FragLatency::kUpload)
      .observe(utils::metrics::whole_millis(elapsed));
  uploader_log().info("{} upload success, frag_path={}, flush_elapsed={}ms, upload_elapsed={}ms", target.tracing_id,
                      frag_path, output.flush_millis, whole_ms(elapsed));
  co_return std::move(*meta);
}

boost::asio::awaitable<void> spawn_upload_frag_task(SharedUploadTask task, UploadTarget target, UploaderRuntime rt) {
  boost::asio::any_io_executor ex = rt.executor;
  UploadHandle upload = system::async::spawn(ex, upload_frag(task, std::move(target), std::move(rt)));
  auto handle = co_await task->handle.lock();
  handle->emplace(std::move(upload));
}

boost::asio::awaitable<void> recv_and_upload(system::async::Receiver<FragWriter> frags,
                                             std::shared_ptr<UploadQueue> queue,
                                             system::async::Sender<bool> notify, UploadTarget target,
                                             UploaderRuntime rt, int64_t table_id, int64_t index_id,
                                             uint64_t shard_id) {
  target.tracing_id = utils::s3::shard_tracing_id(table_id, index_id, shard_id);
  for (;;) {
    std::optional<FragWriter> frag = co_await frags.recv();
    if (!frag) co_return;
    if (stopped(target)) {
      uploader_log().warn("{} dropped a fragment that will not be registered, frag_path={}", target.tracing_id,
                          frag->frag_path());
      auto task = std::make_shared<FragUploadTask>(std::move(*frag));
      ObjectCleanup cleanup = object_cleanup(target, *rt.clock);
      co_await abandon_frag(task, std::nullopt, *rt.blocking, target.tracing_id, cleanup);
      continue;
    }
    auto task = std::make_shared<FragUploadTask>(std::move(*frag));
    co_await spawn_upload_frag_task(task, target, rt);
    bool queued = false;
    {
      // Checked under the queue's lock: a submitter stopping meanwhile has
      // either taken this fragment with the rest of the queue, or it is not
      // queued at all and ends here.
      auto q = co_await queue->lock();
      if (!stopped(target)) {
        q->push_back(task);
        queued = true;
      }
    }
    if (!queued) {
      std::optional<UploadHandle> upload;
      {
        auto handle = co_await task->handle.lock();
        upload = std::move(*handle);
        handle->reset();
      }
      ObjectCleanup cleanup = object_cleanup(target, *rt.clock);
      co_await abandon_frag(task, std::move(upload), *rt.blocking, target.tracing_id, cleanup);
      continue;
    }
    auto sent = co_await notify.send(true);
    // A submitter that stopped meanwhile took the fragment with its queue.
    if (!sent.ok() && !stopped(target)) uploader_log().error("Failed to send notify, err={}", "channel closed");
  }
}

boost::asio::awaitable<size_t> abandon_unregistered(UploadQueue& queue, system::async::BlockingPool& pool,
                                                    std::string_view tracing_id, ObjectCleanup cleanup) {
  std::deque<SharedUploadTask> left;
  {
    auto q = co_await queue.lock();
    left.swap(*q);
  }
  const size_t ended = left.size();
  // Each fragment, its handle set with it, goes as soon as it is ended.
  while (!left.empty()) {
    SharedUploadTask task = std::move(left.front());
    left.pop_front();
    std::optional<UploadHandle> upload;
    {
      auto handle = co_await task->handle.lock();
      upload = std::move(*handle);
      handle->reset();
    }
    co_await abandon_frag(task, std::move(upload), pool, tracing_id, cleanup);
  }
  co_return ended;
}

boost::asio::awaitable<void> abandon_frag(const SharedUploadTask& task, std::optional<UploadHandle> upload,
                                          system::async::BlockingPool& pool, std::string_view tracing_id,
                                          ObjectCleanup& cleanup) {
  if (upload) {
    upload->abort();
    (void)co_await upload->join();
  }
  // An upload stopped before it took its fragment's finalize leaves the
  // finalize here; it still writes into the folder until it ends.
  std::optional<FinalizeHandle> finalize;
  std::string frag_path;
  std::string root;
  bool open = false;
  {
    auto frag = co_await task->frag->lock();
    finalize = frag->take_finalize_handle();
    frag_path = frag->frag_path();
    root = frag->local_data_path();
    open = frag->is_open();
  }
  if (finalize) (void)co_await finalize->join();
  // One stopped before its finalize began still holds its
  // engine writer, which would write into the folder as it is dropped.
  if (open) {
    auto drop = [frag = task->frag] { frag->blocking_lock()->drop_open_writer(); };
    system::async::JoinHandle<void> dropping = pool.spawn(std::move(drop));
    (void)co_await dropping.join();
  }
  // The front fragment the submitter stopped at had its upload waited for
  // already; only the ones behind it are stopped here.
  if (upload) {
    uploader_log().warn("{} stopped the upload of a fragment that will not be registered, frag_path={}",
                        tracing_id, frag_path);
  }
  // No attempt of it runs any more and none will: what they stored is an
  // orphan unless a registration request named it.
  co_await remove_abandoned_objects(task, root, frag_path, tracing_id, cleanup);
  co_await remove_local_folder(pool, frag_path);
}

}  // namespace vorn::shard::writer
