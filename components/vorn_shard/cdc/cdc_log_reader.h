// The CDC log reader: follows one shard's change log in S3 and sends every
// valid record inside the shard's handle range to the fragment writer,
// followed, after each fully handled object, by a marker naming it.
//
// A pass lists the prefix after `last_file` (one page), reads the listed
// objects in order, then probes the key of the next sequence number until a
// probe stays missing; every pass ends with an error, and the task loop
// starts the next one (at once, or after `poll_interval`). Nothing is ever
// written to or deleted from S3.
//
// Only its task touches a reader; it meets the rest of the pipeline through
// the bounded channel alone.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "vorn_common/s3/client.h"
#include "vorn_shard/cdc/cdc_log.h"
#include "vorn_shard/utils/handle_range.h"
#include "vorn_shard/utils/metrics/stage_times.h"
#include "vorn_shard/utils/shard_meta.h"
#include "vorn_system/async/blocking_pool.h"
#include "vorn_system/async/byte_budget.h"
#include "vorn_system/async/channel.h"
#include "vorn_system/async/clock.h"

namespace vorn::shard::cdc {

// Every record of this object has been sent.
struct CDCLogFinished {
  std::string file_name;
};

// Consecutive records of one object, in line order. The reader sends an
// object's records in runs so that the fragment writer takes a channel
// entry (a hand-over between threads) per run rather than per record; each
// record is still handled on its own and in order.
struct CDCLogRun {
  std::vector<CDCLog> logs;
  // The run's share of the bytes that may wait for the fragment writer
  // (kMaxWaitingBytes); given back when the writer releases it or the run
  // is destroyed, wherever that happens.
  system::async::ByteCredit credit;
};

// What a run holds: at most kMaxRunRecords records and kMaxRunTextBytes of
// their line text. A record that would take the run past either starts the
// next run, so a record whose line alone is larger than kMaxRunTextBytes
// travels in a run of its own. With the channel's 100 entries that bounds
// what waits between the reader and the fragment writer to 6,400 records
// and 25 MiB of line text, and it is still enough for neither to wait on
// the other at each hand-over. A waiting record whose document was built
// where it was decoded holds about its line's size in memory, the document
// alone; any other holds its line, kept for its errors, and its rows.
inline constexpr std::size_t kMaxRunRecords = 64;
inline constexpr std::size_t kMaxRunTextBytes = std::size_t{256} << 10;

// What the runs sent and not yet taken in by the fragment writer may hold
// together, whatever their number: a record counts its line's size when
// its document was built ahead, twice that otherwise (its line and its
// rows). The channel's 100 entries alone would let 100 rows of any size
// wait, 400 MiB with rows of 4 MiB. Small rows whose documents were built
// ahead never reach it (100 runs of at most 256 KiB: 25 MiB); runs that
// count twice (no document built ahead) reach it at 64 runs of 256 KiB;
// with large rows it is what binds. A run larger than all of it is sent
// once nothing else waits, alone.
inline constexpr std::size_t kMaxWaitingBytes = std::size_t{32} << 20;

// Whether a run of `records` records with `text_bytes` of line text closes
// before a record whose line has `next_bytes`.
constexpr bool run_closes_before(std::size_t records, std::size_t text_bytes, std::size_t next_bytes) {
  return records >= kMaxRunRecords || (records > 0 && text_bytes + next_bytes > kMaxRunTextBytes);
}

// The decoding ahead of the handling (CDCLogReader::decode_on): at most
// kDecodeJobsAhead jobs, each of at most sixteen runs' worth of lines and
// no further run once it holds 1 MiB of text (or of one line larger than a
// run, alone), holding at most kDecodeAheadBytes of line text together with
// the job whose runs are being handed over. A job larger than that on its
// own starts once nothing else is held: an oversized line waits for its
// turn, never for ever. With small rows the jobs are what binds (16 of
// 1,024 lines), with large ones the bytes (8 to 10 jobs of up to 1 MiB).
inline constexpr std::size_t kDecodeJobsAhead = 16;
inline constexpr std::size_t kDecodeAheadBytes = std::size_t{8} << 20;

// What one reader's decoding ahead holds right now and at most so far, in
// bytes of line text; read from any thread.
class DecodeAheadGauge {
 public:
  std::size_t bytes() const { return bytes_.load(std::memory_order_relaxed); }
  std::size_t peak_bytes() const { return peak_.load(std::memory_order_relaxed); }
  // The reader's task alone sets it.
  void set(std::size_t bytes) {
    bytes_.store(bytes, std::memory_order_relaxed);
    if (bytes > peak_.load(std::memory_order_relaxed)) peak_.store(bytes, std::memory_order_relaxed);
  }

 private:
  std::atomic<std::size_t> bytes_{0};
  std::atomic<std::size_t> peak_{0};
};

// The channel's message: a run of records or the end of an object.
using CDCLogEntry = std::variant<CDCLogRun, CDCLogFinished>;

// Objects fetched and waiting for their handling, beyond the one being
// handled; one more may be arriving meanwhile.
inline constexpr std::size_t kObjectsFetchedAhead = 1;

// What the objects held (the one being handled and those fetched for it)
// may come to together: at most this much, or one object of any size alone.
// A fetch waits for room for its object before it reads the object's body:
// a listed object for its listed size before its GET, any other (a probe of
// the next sequence number) for room for one byte before its GET and for
// the answer's Content-Length once the headers are in. An answer that
// does not fit is dropped unread and asked for again once there is room, so
// no connection stays open across the wait, which lasts as long as the
// handling of the objects held. A body without a Content-Length is read
// only when nothing else is held. Objects of a few MiB are still fetched
// ahead of their handling; objects of tens of MiB are read one at a time,
// and the wait for the next one's GET is small beside the handling of such
// an object.
inline constexpr std::size_t kObjectsHeldBytes = std::size_t{16} << 20;

// One fetched object's text and its lines (defined where they are read).
struct ObjectLines;

// The reader's own outcomes of a pass, told apart from failures.
enum class CDCLogReadError { kNoFilesAvailable, kNeedRefreshDirectory, kOneShotFinished };

// "No files available", "Need refresh directory", "Oneshot finished".
std::string_view display_text(CDCLogReadError kind);
base::Error read_error(CDCLogReadError kind);
// The kind of `error`, found at the root of its chain, so a context added
// above it does not hide it; nullopt for every other error.
std::optional<CDCLogReadError> read_error_kind(const base::Error& error);

// Listing pages looked at in one pass when the pages hold no CDC key at all
// (a prefix crowded with other objects): enough to get past them, few enough
// to bound one pass.
inline constexpr int kMaxListPagesPerPass = 10;
// The wait between passes when the flush interval gives none (zero): without
// it an empty prefix would be listed in a hot loop.
inline constexpr std::chrono::milliseconds kMinPollInterval{100};

class CDCLogReader {
 public:
  using S3Client = common::s3::S3Client;

  // Builds the reader of `meta`'s change log. Fails with the handle range's
  // error when start is not below end (an empty end key, which would mean
  // "unbounded", is refused and logged as such), and with "overflow when
  // multiplying duration by scalar" when the poll interval (flush interval
  // / 5 * 2) does not fit. `clock` must outlive the reader.
  static base::Result<CDCLogReader> create(const utils::ShardMeta& meta,
                                           std::shared_ptr<const S3Client> s3,
                                           system::async::Sender<CDCLogEntry> sender, bool oneshot,
                                           system::async::Clock& clock = system::async::steady_clock());

  CDCLogReader(CDCLogReader&&) noexcept = default;
  CDCLogReader& operator=(CDCLogReader&&) noexcept = default;
  CDCLogReader(const CDCLogReader&) = delete;
  CDCLogReader& operator=(const CDCLogReader&) = delete;

  // The task body: passes until a oneshot reader has handled its listing;
  // otherwise it runs until aborted. Owns the reader (and so the sending end).
  static boost::asio::awaitable<void> run(CDCLogReader reader);

  // Decodes each object's lines on `pool`, a bounded way ahead of their
  // handling (kDecodeJobsAhead, kDecodeAheadBytes), which stays in order on
  // the reader's task. Without a pool (the default) the task decodes them
  // itself, one job at a time. With `fields` each record that has a handle
  // and a version also gets its document built there (CDCLog::set_document),
  // with the fragment writer's fields.
  void decode_on(std::shared_ptr<system::async::BlockingPool> pool,
                 std::shared_ptr<const writer::DocFields> fields = nullptr) {
    decode_pool_ = std::move(pool);
    doc_fields_ = std::move(fields);
  }

  // Adds the reader's stages (fetch, decode, its own task's busy and
  // waiting time) to `stages`, shared with the fragment writer; none by
  // default.
  void time_stages(std::shared_ptr<utils::metrics::StageTimes> stages) { stages_ = std::move(stages); }

  // What the decoding ahead holds; it outlives the reader.
  std::shared_ptr<const DecodeAheadGauge> decode_ahead() const { return decode_ahead_; }
  // The bytes of the runs sent and not yet released by the fragment writer
  // (held() now, peak_held() so far); it outlives the reader.
  std::shared_ptr<const system::async::ByteBudget> waiting_bytes() const { return waiting_; }
  // Bounds those bytes to `bytes` instead of kMaxWaitingBytes. Call before
  // run().
  void bound_waiting_bytes(std::size_t bytes) { waiting_ = system::async::ByteBudget::create(bytes); }
  // The bytes of the fetched objects not yet handled to their end, the one
  // being handled included (held() now, peak_held() so far); it outlives
  // the reader.
  std::shared_ptr<const system::async::ByteBudget> objects_held() const { return objects_; }
  // Bounds them to `bytes` instead of kObjectsHeldBytes. Call before run().
  void bound_objects_held(std::size_t bytes) { objects_ = system::async::ByteBudget::create(bytes); }

  // One pass; it always ends with an error (see read_error_kind).
  boost::asio::awaitable<base::Error> read();

  const std::string& tracing_id() const { return tracing_id_; }
  const std::string& last_file() const { return last_file_; }
  std::chrono::nanoseconds poll_interval() const { return poll_interval_; }

  // start <= handle < end; "Handle not found" (common form) without a handle.
  base::Result<bool> in_shard_range(const CDCLog& log) const;

 private:
  CDCLogReader(utils::handle::HandleRange range) : handle_range_(std::move(range)) {}

  // An object's checked text, or the error that ends the pass once the
  // objects before it are handled: its fetch failed, or nothing follows it.
  using Fetched = base::Result<std::shared_ptr<ObjectLines>>;

  // A key to read, with its size when a listing gave one.
  struct UnreadFile {
    std::string key;
    std::optional<std::uint64_t> listed_size;
  };

  boost::asio::awaitable<base::Result<std::vector<UnreadFile>>> list_unread_files();
  // The objects of a pass, `files` and then the ones that follow them,
  // fetched in order into `out`; it ends after the first failure or when
  // `out`'s receiver is gone.
  boost::asio::awaitable<void> fetch_ahead(std::vector<UnreadFile> files, system::async::Sender<Fetched> out);
  // Handles what `in` brings until an error, which ends the pass.
  boost::asio::awaitable<base::Error> handle_fetched(system::async::Receiver<Fetched> in);
  // `room` is the fetch's share of the objects held; it grows to the
  // object's size before the body is read and goes with the object. `to`
  // is where the object goes: once its receiver is gone, no GET is sent.
  boost::asio::awaitable<base::Result<std::shared_ptr<ObjectLines>>> try_read_logs(
      const std::string& key, bool is_detection, system::async::ByteCredit& room,
      const system::async::Sender<Fetched>& to);
  boost::asio::awaitable<base::Result<std::shared_ptr<ObjectLines>>> read_logs(
      const std::string& key, system::async::ByteCredit& room, const system::async::Sender<Fetched>& to);
  // The GET of `key` whose answer has room in `room` for its body; `start`
  // is when the GET that is answered was sent.
  boost::asio::awaitable<base::Result<common::s3::ObjectBody>> get_with_room(
      const std::string& key, system::async::ByteCredit& room, system::async::MonoTime& start,
      const system::async::Sender<Fetched>& to);
  boost::asio::awaitable<base::Status> handle_log_content(std::shared_ptr<ObjectLines> object);

  std::string tracing_id_;
  std::string bucket_;
  std::string last_file_;
  std::string prefix_;
  utils::handle::HandleRange handle_range_;
  std::chrono::nanoseconds poll_interval_{0};
  std::shared_ptr<const S3Client> s3_;
  std::shared_ptr<system::async::BlockingPool> decode_pool_;
  std::shared_ptr<const writer::DocFields> doc_fields_;
  std::shared_ptr<DecodeAheadGauge> decode_ahead_ = std::make_shared<DecodeAheadGauge>();
  std::shared_ptr<system::async::ByteBudget> waiting_ = system::async::ByteBudget::create(kMaxWaitingBytes);
  std::shared_ptr<system::async::ByteBudget> objects_ = system::async::ByteBudget::create(kObjectsHeldBytes);
  std::shared_ptr<utils::metrics::StageTimes> stages_;
  std::optional<system::async::Sender<CDCLogEntry>> sender_;
  std::uint64_t max_retries_ = 3;
  bool oneshot_ = false;
  system::async::Clock* clock_ = nullptr;
  // An object whose handling broke off after some records were sent: those
  // are not sent again when it is read anew. Cleared once its Finished is sent.
  std::string partial_key_;
  std::uint64_t partial_sent_ = 0;
};

}  // namespace vorn::shard::cdc
