// `FragUploader`: the last stage of a shard's pipeline. It receives cut
// fragments, finalizes and uploads each one in a task of its own (so that
// several upload at once), and registers them with the meta service strictly
// one after another, in the order they arrived. Uploads and registrations are
// retried without limit, min(n, 60) s after the n-th failure in a row; an
// uploader made with StoreRefusal::kFail (an import's) stops instead at an
// upload that object storage refuses for good (the same refusal lasting,
// refusal_streak.h), having removed what it stored of that fragment.
//
// Memory of uploads: each PUT streams its file one piece at a time through
// one buffer, within the node's one upload budget
// (`utils::s3::kUploadBodyBudgetBytes`, 32 MiB, shared with every other
// shard, compaction and import), so however many fragments retry at once
// after a store outage, and however large their files, the buffers in
// memory stay within it, and so do the PUTs under way (128 at most). A PUT
// takes the credit of one piece, whatever its file's size, before it opens
// its file and keeps it until its request ends, and asks for no other
// credit meanwhile: a PUT waiting for room holds no descriptor and no
// connection, and one sending never waits for room, so no body is left idle
// half-sent for the store to cut off. What a waiting PUT
// waits for are requests under way, which end by themselves (answered,
// failed or timed out), never on a fragment lock, a registration or a PUT
// that waits itself.
//
// Tasks: `recv_and_upload` (receives, starts the fragment's upload task,
// queues it, notifies), `wait_and_submit` (on each notification registers
// queued fragments from the front until the queue is empty) and one upload
// task per fragment (await the finalize its cut started, or start one on the
// blocking pool for a fragment that comes without, upload, remove the local
// folder). The submitter stops at its first failed front-task step; nothing
// is uploaded after that, since nothing could be registered. As it stops, the
// submitter ends every fragment still queued, the failed front one included:
// it stops the upload, waits for the finalize (which cannot be stopped),
// drops an engine writer the fragment still holds, deletes what its upload
// stored unless a registration request named it, bounded by
// utils::s3::kUnregisteredRemovalLimit for the whole stop, removes the
// folder, and lets the fragment go, handle set and all. Only the front
// fragment can have had a request sent (the submitter marks it just before
// its first one goes out): the meta service may have taken it, whatever the
// answer, so it keeps its objects. Every fragment behind it was never named
// to the meta service, and what its upload stored, some files or all, is an
// orphan: the keys of a partly stored one are listed from its folder, those
// of one stored whole from the FragMeta its upload gave (its folder is gone
// by then). A fragment received later is dropped the same way at once (it
// has stored nothing), so the sender never waits on a stopped
// uploader and a stopped uploader holds no fragment. None of it waits on the
// meta service. The uploader's shutdown ends whatever is left the same way:
// nothing the uploader started runs on past its shutdown.
//
// Lock rules that keep it deadlock-free and ordered:
//  - the submitter holds the front task's `handle` lock while it waits for
//    the upload; the upload task never takes a `handle` lock;
//  - the queue lock is held only to append, read the length or the front,
//    and pop the front, never across a wait;
//  - an upload attempt holds the fragment lock and releases it before its
//    back-off sleep; a registration attempt keeps it through its sleep;
//  - only the submitter removes tasks, only the front, and only after the
//    registration succeeded.
//
// Registration outcome: a failed call (a gRPC error, a timeout) and an
// answer TryAgain or UnknownError are failed attempts, retried with the same
// request; the fragment stays at the front. Any other status (the shard, the
// index or the worker unknown to the meta service, the shard not scheduled
// here, a fragment range that does not fit, invalid arguments, or a value
// the enumeration does not define) is one that no retry can change: the
// submitter ends with an error naming the status, the shard and the
// fragment, like its other ends, so that removal, the stop and an import do
// not wait on it for ever; that last attempt counts under "submit_fail" like
// the failed ones before it. Nothing registered is lost by that: the meta
// service keeps the shard's last registered watermark, from which the shard
// is read again when it is assigned again. The creator may pass a
// re-resolve function: after each failed attempt the submitter asks it for
// a fresh meta client, since the leader may have moved; a failure to
// re-resolve keeps the client.
//
// Worst case per shard while registration or the object store is stuck (and
// the submitter still runs):
// the submitter has taken one notification and 100 more wait unread, so
// about 102 fragments sit in the queue (each finalized or retrying its
// upload, its local folder kept until its upload succeeds); behind them the
// fragment channel holds up to 100 cut fragments. A fragment cut from the
// CDC log or built by an import arrives with its finalize already started
// (cdc_log_frag_writer.h, vorn_import/writer.h), so those hold their
// folders, counters and handle sets and no engine writer; a fragment sent
// without one is finalized by its upload task here. Finalize jobs queue on the fixed-size blocking pool, so
// at most its size run at once. Elapsed times are on the steady clock, so a
// wall-clock step never ends a task.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "base/log.h"
#include "base/result.h"
#include "vorn_common/s3/client.h"
#include "vorn_grpc/generated/vorn.pb.h"
#include "vorn_shard/utils/meta_client/meta_client.h"
#include "vorn_shard/utils/metrics/metrics.h"
#include "vorn_shard/utils/s3/frag_files.h"
#include "vorn_shard/utils/s3/frag_removal.h"
#include "vorn_shard/writer/finalize_task.h"
#include "vorn_shard/writer/frag_writer.h"
#include "vorn_shard/writer/refusal_streak.h"
#include "vorn_system/async/blocking_pool.h"
#include "vorn_system/async/channel.h"
#include "vorn_system/async/clock.h"
#include "vorn_system/async/mutex.h"
#include "vorn_system/async/task.h"

namespace vorn::shard::writer {

inline constexpr size_t kNotifyChannelCapacity = 100;
inline constexpr std::string_view kFragUploaderTarget = "vorn_shard::writer::frag_uploader";
// The registration's response line keeps the fragment writer's target.
inline constexpr std::string_view kFragWriterTarget = "vorn_shard::writer::frag_writer";
inline constexpr std::string_view kShardZeroDeltaMessage = "shard_id must be greater than 0 for delta frags";

using UploadResult = base::Result<::vorn::FragMeta>;
using UploadHandle = system::async::JoinHandle<UploadResult>;

// What a fragment's upload may have left in object storage, and whether a
// registration request naming it was ever sent, for whoever ends the
// fragment unregistered. Written by the upload task and the submitter; read
// once the upload has ended (or was never started). Thread-safe.
class StoreTrace {
 public:
  // Before an attempt's first PUT: any of the files may be stored from here.
  void attempting(const std::vector<fulmex::index::SegmentId>& seg_ids);
  // An attempt stored every file, as `meta` (what it gave) lists them. Kept:
  // the upload task removes the local folder, which listed them before.
  void stored_all(const ::vorn::FragMeta& meta);
  // The upload removed what it had stored itself (StoreRefusal::kFail).
  void removed();
  // Just before the submitter sends the fragment's first registration
  // request: from here the meta service may register it (also when the call
  // fails or its answer is lost), so its objects stay whatever becomes of it.
  void registration_sent();

  // What the store may hold of a fragment that no request named: some of
  // the files of these segments, to be listed from its local folder.
  struct PartlyStored {
    std::vector<fulmex::index::SegmentId> seg_ids;
  };
  // ... or every file, as the upload's FragMeta lists them.
  struct StoredWhole {
    ::vorn::FragMeta meta;
  };
  using Orphans = std::variant<PartlyStored, StoredWhole>;
  // What ending the fragment must delete: nullopt when nothing may be
  // stored, the upload removed it itself, or a registration request went out.
  // A fragment's keys are its own (its fresh fragment id), and nothing
  // registers one that no request named, so these are garbage once it ends.
  std::optional<Orphans> orphans() const;
  // The attempts' segment ids when some files may be stored and no attempt
  // stored them all, else nullopt: then only the local folder says which
  // keys are the fragment's.
  std::optional<std::vector<fulmex::index::SegmentId>> partly_stored() const;

 private:
  enum class State { kNothing, kPartly, kAll, kRemoved };
  mutable std::mutex mu_;
  State state_ = State::kNothing;
  bool sent_ = false;
  std::vector<fulmex::index::SegmentId> seg_ids_;
  std::optional<::vorn::FragMeta> stored_;
};

// One received fragment, shared by the queue, its upload task and the
// submitter.
struct FragUploadTask {
  explicit FragUploadTask(FragWriter writer)
      : frag(std::make_shared<system::async::Mutex<FragWriter>>(std::move(writer))) {}

  SharedFragWriter frag;
  // Empty until the upload task is started; taken out by the submitter.
  system::async::Mutex<std::optional<UploadHandle>> handle;
  StoreTrace stored;
};
using SharedUploadTask = std::shared_ptr<FragUploadTask>;
using UploadQueue = system::async::Mutex<std::deque<SharedUploadTask>>;

// Where the uploader's tasks run. The pool and the clock must outlive the
// uploader's shutdown, which is the end of every task it started.
struct UploaderRuntime {
  boost::asio::any_io_executor executor;
  std::shared_ptr<system::async::BlockingPool> blocking;
  system::async::Clock* clock = &system::async::steady_clock();
};

// What an upload does when object storage refuses it
// (common::s3::ErrorClass::kRefused: access denied, no such bucket, ...).
//   kRetry  like any other failure, without limit: a shard's fragments keep
//           their place in its log, and an operator may yet fix the bucket
//           or its permissions while the shard waits;
//   kFail   retried while the refusal may still pass; once the same refusal
//           has lasted (kRefusalAttempts attempts over kRefusalSpan) the
//           upload deletes the objects it stored of the fragment (best
//           effort, kRemovalTries per object, cut off after
//           utils::s3::kUnregisteredRemovalLimit) and ends with the refusal, and
//           the submitter stops on it (SubmitterEnd::kUploadRefused): an
//           import reports it as failed, since its fragment can never be
//           stored, and a retry for ever would keep its place from every
//           later import.
enum class StoreRefusal { kRetry, kFail };

// What every upload task needs besides its fragment.
struct UploadTarget {
  std::shared_ptr<const common::s3::S3Client> client;
  std::string bucket;
  std::string key_prefix;
  std::string tracing_id;
  // Raised once the submitter has stopped for good: from then on nothing is
  // uploaded, since nothing uploaded could be registered. May be null.
  std::shared_ptr<const std::atomic<bool>> submitter_stopped;
  StoreRefusal on_refusal = StoreRefusal::kRetry;
};

// Where ending an unregistered fragment removes what its upload stored
// (StoreTrace::orphans), and the time that may take for one end (a
// stop, a shutdown, a fragment dropped on its own): each removal is cut off
// at what is left of `time_left` (real time) and takes what it ran off it, so
// a store that never answers holds the end for about `time_left`, however
// many fragments it ends. Without a client nothing is removed.
struct ObjectCleanup {
  std::shared_ptr<const common::s3::S3Client> client;
  std::string bucket;
  std::string key_prefix;
  system::async::Clock* clock = &system::async::steady_clock();  // paces the tries
  std::chrono::nanoseconds time_left = utils::s3::kUnregisteredRemovalLimit;
};
// The cleanup of the uploads of `target`, pausing on `clock`.
ObjectCleanup object_cleanup(const UploadTarget& target, system::async::Clock& clock);

// Why the submitter stopped before its end.
enum class SubmitterEnd {
  kRefused,         // a status no retry can change
  kShardZero,       // a delta fragment of shard 0, refused without a call
  kFinalizeFailed,  // the front fragment's finalize failed
  kUploadRefused,   // object storage refused the front fragment's upload for good (StoreRefusal::kFail only)
  kTaskPanicked,    // the front fragment's upload task panicked or was cancelled
  kNoHandle,        // the front fragment had no upload task
};
// What a stopped submitter's end is called in the shard's halt warning:
// "registrations refused for good", "fragment finalize failed", ...
std::string_view submitter_end_text(SubmitterEnd end);

// min(n, 60) seconds: the pause after the n-th failure in a row.
std::chrono::seconds retry_backoff(uint64_t failures);

// The two registration requests, each with exactly one copy of `meta`.
::vorn::AppendBaseFragMetaRequest base_frag_request(int64_t table_id, int64_t index_id, const ::vorn::FragMeta& meta);
::vorn::AppendDeltaFragMetaRequest delta_frag_request(int64_t table_id, int64_t index_id, uint64_t shard_id,
                                                      const std::string& delta_frag_text,
                                                      const ::vorn::FragMeta& meta, const std::string& last_cdc_file);

// The error of an answer whose status is not Success, with the call's context.
base::Error refused_registration(bool is_base, const ::vorn::AppendFragMetaResponse& response);
// Whether another attempt may change the answer: TryAgain and UnknownError.
bool is_retryable_status(int status);
// The status's name, or "{n} (not a defined status)".
std::string registration_status_text(int status);
// The error that ends the submitter on a status no retry can change.
base::Error final_refusal(int status, uint64_t shard_id, const std::string& frag_path);
bool is_shard_zero_delta(const base::Error& error);

// The upload task of one fragment: the finalize (the one its cut started,
// else one on the blocking pool), the upload with retries, the removal of
// the local folder; gives the fragment's FragMeta.
boost::asio::awaitable<UploadResult> upload_frag(SharedUploadTask task, UploadTarget target, UploaderRuntime rt);

// Ends one fragment that will not be registered: aborts its upload task (if
// `upload`) and waits for it, waits for any finalize the fragment still runs,
// drops an engine writer it still holds, removes from the store what its
// upload stored unless a registration request named it (StoreTrace::orphans;
// within what is left of `cleanup.time_left`, which it uses up as it goes),
// and removes its local folder.
boost::asio::awaitable<void> abandon_frag(const SharedUploadTask& task, std::optional<UploadHandle> upload,
                                          system::async::BlockingPool& pool, std::string_view tracing_id,
                                          ObjectCleanup& cleanup);

// Ends what no submitter waits for any more: takes every fragment out of
// `queue` and ends each as abandon_frag does, the removals of all of them
// within `cleanup.time_left`. Gives how many fragments it
// ended. Call only once the submitter has stopped or ended, so that nothing
// else takes from the queue; a fragment appended meanwhile is left to the
// next call.
boost::asio::awaitable<size_t> abandon_unregistered(UploadQueue& queue, system::async::BlockingPool& pool,
                                                    std::string_view tracing_id, ObjectCleanup cleanup);

// Starts the upload task of `task` and stores its handle in it.
boost::asio::awaitable<void> spawn_upload_frag_task(SharedUploadTask task, UploadTarget target, UploaderRuntime rt);

// Receives fragments until the channel is closed and drained. Once the
// submitter has stopped, each fragment received is abandoned instead of
// uploaded (also one whose upload had started as the submitter stopped), so
// that the sender is never kept waiting and nothing waits in the queue.
boost::asio::awaitable<void> recv_and_upload(system::async::Receiver<FragWriter> frags,
                                             std::shared_ptr<UploadQueue> queue,
                                             system::async::Sender<bool> notify, UploadTarget target,
                                             UploaderRuntime rt, int64_t table_id, int64_t index_id,
                                             uint64_t shard_id);

// Logs the response of a delta registration on the fragment writer's target.
void log_delta_response(std::string_view tracing_id, const ::vorn::AppendFragMetaResponse& response,
                        const FragWriter& frag);

// Whether registering `frag` sends a request: a delta fragment of shard 0 is
// refused without one.
inline bool registration_sends_request(const FragWriter& frag, uint64_t shard_id) {
  return frag.is_base() || shard_id != 0;
}

// Registers `frag` once: AppendBaseFragMeta for a base fragment,
// AppendDeltaFragMeta for a delta one (refused without a call for shard 0).
// The answer's status is left to the caller.
template <utils::MetaClient MC>
boost::asio::awaitable<base::Result<::vorn::AppendFragMetaResponse>> submit_to_meta_service(
    const FragWriter& frag, MC& client, int64_t table_id, int64_t index_id, uint64_t shard_id,
    const std::string& delta_frag_text, const ::vorn::FragMeta& meta) {
  if (!registration_sends_request(frag, shard_id)) {
    co_return base::Error(base::ErrorKind::kInvalidInput, std::string(kShardZeroDeltaMessage));
  }
  if (frag.is_base()) {
    ::vorn::AppendBaseFragMetaRequest request = base_frag_request(table_id, index_id, meta);
    base::Result<::vorn::AppendFragMetaResponse> r = co_await client.append_base_frag(std::move(request));
    co_return std::move(r).context("Failed to append base frag meta");
  }
  ::vorn::AppendDeltaFragMetaRequest request =
      delta_frag_request(table_id, index_id, shard_id, delta_frag_text, meta, frag.cdc_s3_last_file());
  base::Result<::vorn::AppendFragMetaResponse> r = co_await client.append_delta_frag(std::move(request));
  if (!r.ok()) co_return std::move(r).context("Failed to append delta frag meta");
  log_delta_response(utils::s3::shard_tracing_id(table_id, index_id, shard_id), *r, frag);
  co_return r;
}

template <utils::MetaClient MC>
class FragUploader {
 public:
  // A fresh client to the current meta-service leader, or why none.
  using Reresolve = std::function<boost::asio::awaitable<base::Result<MC>>()>;
  // Told once, with why and the error, when the submitter stops before its
  // end; called before the queued fragments are ended.
  using OnStopped = std::function<void(SubmitterEnd, const base::Error&)>;

  // Starts both tasks on `rt.executor` and never fails. `frags` is the
  // receiving end of the fragment channel; the uploader's tasks end once its
  // sender is gone and everything queued was handled. `reresolve` may be
  // empty: the meta client then stays fixed. `on_refusal` says what an
  // upload that object storage refuses for good does.
  static FragUploader create(UploaderRuntime rt, int64_t table_id, int64_t index_id, uint64_t shard_id,
                             std::string delta_frag_text, MC meta_client,
                             std::shared_ptr<const common::s3::S3Client> s3_client, std::string bucket,
                             std::string key_prefix, system::async::Receiver<FragWriter> frags,
                             Reresolve reresolve = {}, OnStopped on_stopped = {},
                             StoreRefusal on_refusal = StoreRefusal::kRetry) {
    auto [notify_tx, notify_rx] = system::async::channel<bool>(kNotifyChannelCapacity);
    auto queue = std::make_shared<UploadQueue>();
    std::shared_ptr<UploadQueue> queue_view = queue;
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    UploadTarget target{std::move(s3_client), std::move(bucket), std::move(key_prefix), {}, stopped, on_refusal};
    ObjectCleanup cleanup = object_cleanup(target, *rt.clock);
    auto recv = system::async::spawn(
        rt.executor, recv_and_upload(std::move(frags), queue, std::move(notify_tx), std::move(target), rt,
                                     table_id, index_id, shard_id));
    Submitter submitter{std::move(notify_rx), std::move(queue),    std::move(meta_client),
                        std::move(reresolve), std::move(on_stopped), table_id, index_id, shard_id,
                        std::move(delta_frag_text), rt.clock, std::move(stopped), rt.blocking, cleanup};
    auto submit = system::async::spawn(rt.executor, wait_and_submit(std::move(submitter)));
    return FragUploader(std::move(recv), std::move(submit), std::move(queue_view), rt.blocking,
                        utils::s3::shard_tracing_id(table_id, index_id, shard_id), shard_id, std::move(cleanup));
  }

  FragUploader(FragUploader&&) noexcept = default;
  FragUploader& operator=(FragUploader&&) noexcept = default;
  FragUploader(const FragUploader&) = delete;
  FragUploader& operator=(const FragUploader&) = delete;

  // Waits for both tasks and logs how they ended. Returns once the fragment
  // channel's sender is gone and every fragment queued before was
  // registered, unless the submitter stopped earlier on an error (already
  // logged by it; "finished" is logged all the same), having ended the
  // fragments it left; whatever is still queued is ended by
  // `abandon_unregistered`, so no upload task or finalize of this uploader
  // runs past the return. The result
  // says whether every received fragment was registered: a task that ended
  // abnormally, a submitter that stopped on an error, or a fragment still
  // queued is an error, the first of these in that order. The shard writer
  // ignores it; the import writer fails on it, so that no import is reported
  // done whose fragment is not registered.
  boost::asio::awaitable<base::Status> shutdown() && {
    auto& log = base::log::target(kFragUploaderTarget);
    std::optional<base::Error> failure;
    system::async::JoinResult<void> recv = co_await recv_.join();
    if (!recv.ok()) {
      log.error("recv_and_upload err={}, shard_id={}", recv.error().to_string(), shard_id_);
      failure.emplace(base::ErrorKind::kInternal, fmt::format("recv_and_upload ended abnormally, shard_id={}: {}",
                                                              shard_id_, recv.error().to_string()));
    } else {
      log.info("recv_and_upload finished: shard_id={}", shard_id_);
    }
    system::async::JoinResult<base::Status> submit = co_await submit_.join();
    if (!submit.ok()) {
      log.error("wait_and_submit err={}, shard_id={}", submit.error().to_string(), shard_id_);
      if (!failure) {
        failure.emplace(base::ErrorKind::kInternal, fmt::format("wait_and_submit ended abnormally, shard_id={}: {}",
                                                                shard_id_, submit.error().to_string()));
      }
    } else {
      log.info("wait_and_submit finished: shard_id={}", shard_id_);
      if (!failure && !submit->ok()) {
        failure.emplace(submit->error().kind(), fmt::format("wait_and_submit stopped, shard_id={}: {}", shard_id_,
                                                            submit->error().to_string()));
      }
    }
    size_t unregistered = 0;
    {
      auto q = co_await queue_->lock();
      unregistered = q->size();
    }
    if (unregistered > 0) co_await abandon_unregistered(*queue_, *blocking_, tracing_id_, cleanup_);
    if (!failure && unregistered > 0) {
      failure.emplace(base::ErrorKind::kInternal,
                      fmt::format("{} fragments were not registered, shard_id={}", unregistered, shard_id_));
    }
    if (failure) co_return std::move(*failure);
    co_return base::ok_status();
  }

 private:
  struct Submitter {
    system::async::Receiver<bool> notify;
    std::shared_ptr<UploadQueue> queue;
    MC client;
    Reresolve reresolve;
    OnStopped on_stopped;
    int64_t table_id;
    int64_t index_id;
    uint64_t shard_id;
    std::string delta_frag_text;
    system::async::Clock* clock;
    // Raised as the submitter stops before its end (UploadTarget).
    std::shared_ptr<std::atomic<bool>> stopped;
    // Where a stopped submitter ends the fragments it leaves.
    std::shared_ptr<system::async::BlockingPool> blocking;
    ObjectCleanup cleanup;
  };
  struct Stop {
    SubmitterEnd why;
    base::Error error;
  };

  FragUploader(system::async::JoinHandle<void> recv, system::async::JoinHandle<base::Status> submit,
               std::shared_ptr<UploadQueue> queue, std::shared_ptr<system::async::BlockingPool> blocking,
               std::string tracing_id, uint64_t shard_id, ObjectCleanup cleanup)
      : recv_(std::move(recv)),
        submit_(std::move(submit)),
        queue_(std::move(queue)),
        blocking_(std::move(blocking)),
        tracing_id_(std::move(tracing_id)),
        shard_id_(shard_id),
        cleanup_(std::move(cleanup)) {}

  static boost::asio::awaitable<base::Status> wait_and_submit(Submitter s) {
    for (;;) {
      std::optional<bool> note = co_await s.notify.recv();
      if (!note) co_return base::ok_status();
      for (;;) {
        size_t queued = 0;
        {
          auto q = co_await s.queue->lock();
          queued = q->size();
        }
        if (queued == 0) break;
        std::optional<Stop> stop = co_await wait_and_submit_front_task(s);
        if (stop) {
          // Nothing restarts the submitter: say so once, where it stops.
          const std::string tracing_id = utils::s3::shard_tracing_id(s.table_id, s.index_id, s.shard_id);
          base::log::target(kFragUploaderTarget)
              .error("{} wait_and_submit stopped, later fragments are not registered, err={}", tracing_id,
                     stop->error.to_string());
          // Raised before the queue is ended: from here on the receiver
          // ends what it takes itself (recv_and_upload).
          s.stopped->store(true);
          if (s.on_stopped) s.on_stopped(stop->why, stop->error);
          // A receiver waiting to notify goes on at once, not after the
          // finalizes waited for below.
          { auto closed = std::move(s.notify); }
          // Nothing queued can be registered any more: it goes now rather
          // than at the uploader's shutdown, which may be far off.
          co_await abandon_unregistered(*s.queue, *s.blocking, tracing_id, s.cleanup);
          co_return std::move(stop->error);
        }
      }
    }
  }

  // Registers the front fragment; nullopt on success (or an empty queue),
  // else why the submitter stops.
  static boost::asio::awaitable<std::optional<Stop>> wait_and_submit_front_task(Submitter& s) {
    auto& log = base::log::target(kFragUploaderTarget);
    SharedUploadTask task;
    {
      auto q = co_await s.queue->lock();
      if (q->empty()) co_return std::nullopt;
      task = q->front();
    }
    ::vorn::FragMeta meta;
    {
      // Held until the upload's result is in: the upload task never takes it.
      auto handle = co_await task->handle.lock();
      if (!handle->has_value()) {
        co_return Stop{SubmitterEnd::kNoHandle,
                       base::Error(base::ErrorKind::kInternal, "No task handle found from the front task")};
      }
      UploadHandle upload = std::move(**handle);
      handle->reset();
      system::async::JoinResult<UploadResult> joined = co_await upload.join();
      if (!joined.ok()) {
        log.error("Task panicked, err={}", joined.error().to_string());
        co_return Stop{SubmitterEnd::kTaskPanicked,
                       base::Error(base::ErrorKind::kInternal, joined.error().to_string())};
      }
      UploadResult& uploaded = *joined;
      if (!uploaded.ok()) {
        log.error("Upload failed, err={}", uploaded.error().message());
        // Only a StoreRefusal::kFail upload ends on a refusal; every other
        // failure it ends on is its finalize's.
        const bool refused = common::s3::error_class(uploaded.error()) == common::s3::ErrorClass::kRefused;
        co_return Stop{refused ? SubmitterEnd::kUploadRefused : SubmitterEnd::kFinalizeFailed,
                       std::move(uploaded).error()};
      }
      meta = std::move(*uploaded);
    }

    system::async::Clock& clock = *s.clock;
    const system::async::MonoTime start = clock.now();
    uint64_t retries = 0;
    for (;;) {
      auto frag = co_await task->frag->lock();
      // Marked before the call goes out: the meta service may take a request
      // whose answer never comes back, so from here the objects stay.
      if (registration_sends_request(*frag, s.shard_id)) task->stored.registration_sent();
      base::Result<::vorn::AppendFragMetaResponse> answer = co_await submit_to_meta_service(
          *frag, s.client, s.table_id, s.index_id, s.shard_id, s.delta_frag_text, meta);
      std::optional<base::Error> failure;
      if (!answer.ok()) {
        if (is_shard_zero_delta(answer.error())) {
          utils::metrics::frag_operation_count(utils::metrics::FragOperation::kSubmitFail).inc();
          co_return Stop{SubmitterEnd::kShardZero, std::move(answer).error()};
        }
        failure.emplace(std::move(answer).error());
      } else if (answer->status() != ::vorn::Success) {
        if (!is_retryable_status(answer->status())) {
          // The last failed attempt counts like every other one.
          utils::metrics::frag_operation_count(utils::metrics::FragOperation::kSubmitFail).inc();
          co_return Stop{SubmitterEnd::kRefused,
                         final_refusal(answer->status(), s.shard_id, meta.frag_path())
                             .context(frag->is_base() ? "Failed to append base frag meta"
                                                      : "Failed to append delta frag meta")};
        }
        failure.emplace(refused_registration(frag->is_base(), *answer));
      }
      if (!failure) {
        {
          auto q = co_await s.queue->lock();
          q->pop_front();
        }
        const auto elapsed = clock.elapsed_since(start);
        utils::metrics::frag_operation_latency(utils::metrics::FragLatency::kSubmit)
            .observe(utils::metrics::whole_millis(elapsed));
        log.info("{} submit success, frag_path={}, elapsed={}ms",
                 utils::s3::shard_tracing_id(s.table_id, s.index_id, s.shard_id), meta.frag_path(),
                 std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
        co_return std::nullopt;
      }
      utils::metrics::frag_operation_count(utils::metrics::FragOperation::kSubmitFail).inc();
      ++retries;
      log.error("retries={}, frag_path={}, {}", retries, meta.frag_path(), failure->to_string());
      // The fragment stays locked through the pause, as the attempt's own.
      co_await clock.sleep(retry_backoff(retries));
      { auto released = std::move(frag); }
      if (s.reresolve) {
        base::Result<MC> fresh = co_await s.reresolve();
        if (fresh.ok()) {
          s.client = std::move(*fresh);
        } else {
          log.warn("Failed to re-resolve the meta client, keeping the current one, err={}",
                   fresh.error().to_string());
        }
      }
    }
  }

  system::async::JoinHandle<void> recv_;
  system::async::JoinHandle<base::Status> submit_;
  // Fragments received and not yet registered, read once both tasks ended.
  std::shared_ptr<UploadQueue> queue_;
  // Removes the folders of fragments left unregistered at shutdown.
  std::shared_ptr<system::async::BlockingPool> blocking_;
  std::string tracing_id_;
  uint64_t shard_id_;
  // Removes what the uploads of those fragments stored, if no request named them.
  ObjectCleanup cleanup_;
};

}  // namespace vorn::shard::writer
