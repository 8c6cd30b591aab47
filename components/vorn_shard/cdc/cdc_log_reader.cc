#include "vorn_shard/cdc/cdc_log_reader.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <limits>
#include <optional>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/log.h"
#include "text/debug_str.h"
#include "text/utf8.h"
#include "vorn_shard/cdc/cdc_file_name.h"
#include "vorn_shard/cdc/cdc_lines.h"
#include "vorn_shard/cdc/line_redaction.h"
#include "vorn_shard/utils/metrics/metrics.h"
#include "vorn_shard/utils/s3/frag_files.h"
#include "vorn_common/s3/blocking.h"
#include "vorn_system/async/both.h"
#include "vorn_system/async/strand.h"
#include "vorn_system/async/detail/wake.h"

namespace vorn::shard::cdc {

namespace asio = boost::asio;
namespace metrics = utils::metrics;
using asio::awaitable;
using base::Error;
using base::ErrorKind;
using base::Result;
using base::Status;
using common::s3::ErrorClass;
using utils::handle::HandleRange;

// One object's text and its lines, shared by the jobs that decode it, so
// that an abort of the reader while they run leaves them nothing dangling.
struct ObjectLines {
  std::shared_ptr<const std::string> key;  // never null
  std::string text;  // well-formed UTF-8: checked when fetched, before any line is decoded
  std::vector<LineCursor::Line> lines;  // views into `text`
  std::shared_ptr<const writer::DocFields> fields;  // null: no documents built ahead
  HandleRange range;                                // the shard's
  // The text's share of the objects held (kObjectsHeldBytes), given back
  // with the text once the handling and its decode jobs are done with it.
  system::async::ByteCredit held;
};

namespace {

// An object's size as bytes of the objects held.
std::size_t room_for(std::uint64_t bytes) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(bytes, std::numeric_limits<std::size_t>::max()));
}

constexpr std::string_view kReaderTarget = "vorn_shard::writer::cdc_log_reader";
constexpr std::string_view kLoopTarget = "vorn_shard::writer::shard_writer";

spdlog::logger& reader_log() { return base::log::target(kReaderTarget); }

double seconds(std::chrono::nanoseconds d) { return metrics::fractional_seconds(d); }

// The flush interval / 5 (to the nanosecond, rounded down), doubled, as the
// configuration's unsigned seconds-and-nanoseconds type computes it.
Result<std::chrono::nanoseconds> poll_interval_of(const system::readable::ReadableDuration& flush) {
  using u128 = unsigned __int128;
  constexpr u128 kNanos = 1'000'000'000;
  const u128 total = static_cast<u128>(flush.secs()) * kNanos + flush.subsec_nanos();
  const u128 doubled = total / 5 * 2;
  if (doubled / kNanos > std::numeric_limits<std::uint64_t>::max()) {
    return Error(ErrorKind::kInvalidInput, "overflow when multiplying duration by scalar");
  }
  constexpr auto kMax = static_cast<u128>(std::numeric_limits<std::chrono::nanoseconds::rep>::max());
  return std::chrono::nanoseconds(static_cast<std::chrono::nanoseconds::rep>(std::min(doubled, kMax)));
}

// The keys of `files` (anything with a `key`), quoted, as a list.
template <typename Files>
std::string quoted_keys(const Files& files) {
  std::string out = "[";
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (i > 0) out += ", ";
    out += system::text::debug_quote(files[i].key);
  }
  out += "]";
  return out;
}

// An abort reaches an S3 wait as a failed request; the task must end there
// and not take it for a failure of the store (no error log, no fallback key).
awaitable<void> end_if_aborted() {
  system::async::detail::throw_if_aborted(co_await asio::this_coro::cancellation_state);
}

Error closed_channel() { return Error(ErrorKind::kOther, "the receiving end is gone"); }

// A fetch given up before its GET because the handling has ended: nobody
// would take the object. It is no failure of the store's, so it is neither
// counted nor retried.
constexpr std::string_view kHandlingEnded = "the handling of the objects has ended";
Error handling_ended() { return Error(ErrorKind::kCancelled, std::string(kHandlingEnded)); }
bool is_handling_ended(const Error& e) { return e.kind() == ErrorKind::kCancelled && e.root_cause() == kHandlingEnded; }

// Runs' worth of lines per decode job, and the line text after which a job
// takes no further run: enough to outweigh the hop to the pool and back
// (each job wakes a pool thread, and its end the reader), while large rows
// still spread over several jobs side by side. A job ends where a run would
// close when every line passes, so jobs do not cut runs short.
constexpr std::size_t kRunsPerChunk = 16;
constexpr std::size_t kChunkTextBytes = std::size_t{1} << 20;
// Lines per decode job, blank ones included.
constexpr std::size_t kLinesPerChunk = kRunsPerChunk * kMaxRunRecords;

// A run of records bound for the writer, with where it starts in the
// object, for the error of a failed send.
struct DecodedRun {
  CDCLogRun run;
  std::size_t text_bytes = 0;  // of its records' lines
  std::uint64_t first_line = 0;
  std::string_view first_text;  // into the object's text
  std::size_t waiting_bytes = 0;  // what it holds while it waits (kMaxWaitingBytes)
};

// The lines of one decode job: [begin, end), with their text.
struct ChunkSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t text_bytes = 0;  // of its lines that are not blank
};

// The decode job that starts at line `begin`: kRunsPerChunk runs' worth of
// its lines, closed as decode_chunk closes runs, or fewer once the runs
// taken hold kChunkTextBytes, and at most kLinesPerChunk lines; a line
// larger than a run goes in a job of its own, as in a run.
ChunkSpan chunk_span(const std::vector<LineCursor::Line>& lines, std::size_t begin) {
  ChunkSpan span{begin, begin, 0};
  std::size_t runs = 0, records = 0, run_bytes = 0;
  while (span.end < lines.size() && span.end - begin < kLinesPerChunk) {
    const std::string_view text = lines[span.end].text;
    if (is_blank_line(text)) {
      ++span.end;
      continue;
    }
    if (run_closes_before(records, run_bytes, text.size())) {
      if (++runs == kRunsPerChunk || span.text_bytes >= kChunkTextBytes || text.size() > kMaxRunTextBytes) break;
      records = 0;
      run_bytes = 0;
    }
    ++records;
    run_bytes += text.size();
    span.text_bytes += text.size();
    ++span.end;
    if (text.size() > kMaxRunTextBytes) break;
  }
  return span;
}

// Events counted per type: consecutive lines of one type are counted once.
struct EventCount {
  std::string type;
  std::uint64_t count = 0;
};

// What the reader needs of a run of lines, worked out where they were
// decoded: the records that go to the writer, in runs, the lines it
// counts and logs, and the error that stops the object, if any.
struct DecodedChunk {
  std::vector<DecodedRun> runs;
  std::vector<EventCount> events;
  std::int32_t total = 0;  // lines that parsed
  std::int32_t skip = 0;
  std::int32_t range_not_match = 0;
  std::vector<std::string> skipped;  // "line {n} in {key}:{redacted text}", in order
  std::optional<Error> failure;      // after every run above
};

// "Handle not found" (common form) without a handle.
Result<bool> in_range(const HandleRange& range, const CDCLog& log) {
  if (!log.handle()) return log.error("Handle not found");
  return range.contains(*log.handle());
}

// Lines [begin, end) of `object`; a line that does not parse, or that the
// reader refuses, ends the chunk, since the object's handling stops there.
// The records that pass go into runs (run_closes_before), so that the
// reader's task only forwards them: the work per record stays here, on the
// pool when there is one. Nothing here is counted or logged: the reader
// does that for the chunks it reaches, in order.
DecodedChunk decode_chunk(const ObjectLines& object, std::size_t begin, std::size_t end) {
  DecodedChunk out;
  // The job's records share a name of their own: every copy of one shared
  // name adds to one count, and the jobs that decode an object side by
  // side would pass that count's cache line between their cores per line.
  const auto key = std::make_shared<const std::string>(*object.key);
  auto next_run = [&](const LineCursor::Line& line) -> DecodedRun& {
    if (out.runs.empty() ||
        run_closes_before(out.runs.back().run.logs.size(), out.runs.back().text_bytes, line.text.size())) {
      out.runs.push_back(DecodedRun{CDCLogRun{}, 0, line.number, line.text, 0});
      out.runs.back().run.logs.reserve(std::min(kMaxRunRecords, end - begin));
    }
    DecodedRun& run = out.runs.back();
    run.text_bytes += line.text.size();
    return run;
  };
  for (std::size_t i = begin; i < end; ++i) {
    const LineCursor::Line& line = object.lines[i];
    if (is_blank_line(line.text)) continue;
    // The record refers to the object's text until it leaves this job. That
    // text was checked as UTF-8 as a whole when it was fetched.
    Result<CDCLog> decoded = CDCLog::decode_borrowed(line.text, key, line.number, LineBytes::kValidUtf8);
    if (!decoded.ok()) {
      out.failure.emplace(std::move(decoded).error());
      break;
    }
    CDCLog& log = *decoded;
    const std::string& type = log.event().type;
    if (out.events.empty() || out.events.back().type != type) out.events.push_back(EventCount{type, 0});
    ++out.events.back().count;
    ++out.total;
    Result<Validation> validation = log.validate();
    if (!validation.ok()) {
      out.failure.emplace(std::move(validation).error());
      break;
    }
    if (*validation == Validation::kSkip) {
      ++out.skip;
      out.skipped.push_back(fmt::format("line {} in {}:{}", line.number, *object.key, redacted_line(line.text)));
      continue;
    }
    Result<bool> inside = in_range(object.range, log);
    if (!inside.ok()) {
      out.failure.emplace(std::move(inside).error());
      break;
    }
    if (!*inside) {
      ++out.range_not_match;
      continue;
    }
    bool built = false;
    if (object.fields && log.handle() && log.version()) {
      base::Result<writer::FulmexDoc> doc =
          writer::FulmexDoc::create(log.handle()->bytes(), *log.version(), log, *object.fields);
      built = doc.ok();
      log.set_document(std::move(doc));
      // The writer takes the document and never looks at the rows again:
      // they are freed here, on the pool, rather than on the writer's task.
      log.drop_rows();
    }
    // A record with its document needs its line no more (a failed build
    // carries its own text); any other may still give an error with it.
    if (built) {
      log.forget_line();
    } else {
      log.keep_line();
    }
    DecodedRun& run = next_run(line);
    run.waiting_bytes += built ? line.text.size() : 2 * line.text.size();
    run.run.logs.push_back(std::move(log));
  }
  return out;
}

}  // namespace

std::string_view display_text(CDCLogReadError kind) {
  switch (kind) {
    case CDCLogReadError::kNoFilesAvailable: return "No files available";
    case CDCLogReadError::kNeedRefreshDirectory: return "Need refresh directory";
    case CDCLogReadError::kOneShotFinished: return "Oneshot finished";
  }
  return "No files available";
}

Error read_error(CDCLogReadError kind) { return Error(ErrorKind::kOther, std::string(display_text(kind))); }

std::optional<CDCLogReadError> read_error_kind(const Error& error) {
  if (error.kind() != ErrorKind::kOther) return std::nullopt;
  for (auto kind : {CDCLogReadError::kNoFilesAvailable, CDCLogReadError::kNeedRefreshDirectory,
                    CDCLogReadError::kOneShotFinished}) {
    if (error.root_cause() == display_text(kind)) return kind;
  }
  return std::nullopt;
}

Result<CDCLogReader> CDCLogReader::create(const utils::ShardMeta& meta, std::shared_ptr<const S3Client> s3,
                                          system::async::Sender<CDCLogEntry> sender, bool oneshot,
                                          system::async::Clock& clock) {
  std::string tracing_id = utils::s3::shard_tracing_id(meta.table_id, meta.index_id, meta.shard_id);
  if (HandleRange::is_unbounded_end(meta.end_key)) {
    reader_log().error(
        "{} the shard's end key is empty (no upper bound), which a shard's handle range cannot "
        "hold; the reader is not built",
        tracing_id);
  }
  VORN_ASSIGN_OR_RETURN(HandleRange range, HandleRange::half_open(meta.start_key, meta.end_key));
  VORN_ASSIGN_OR_RETURN(std::chrono::nanoseconds poll, poll_interval_of(meta.cdc_s3_flush_interval));
  if (poll.count() == 0) {
    reader_log().warn("{} cdc_s3_flush_interval={}ns gives a poll interval of {}ns; waiting {} ms instead",
                      tracing_id, meta.cdc_s3_flush_interval.as_nanos().count(), poll.count(),
                      kMinPollInterval.count());
    poll = kMinPollInterval;
  }

  CDCLogReader reader(std::move(range));
  reader.tracing_id_ = std::move(tracing_id);
  reader.bucket_ = meta.cdc_s3_bucket;
  reader.last_file_ = meta.cdc_s3_last_file;
  reader.prefix_ = meta.cdc_s3_prefix;
  reader.poll_interval_ = poll;
  reader.s3_ = std::move(s3);
  reader.sender_.emplace(std::move(sender));
  reader.oneshot_ = oneshot;
  reader.clock_ = &clock;
  return reader;
}

awaitable<void> CDCLogReader::run(CDCLogReader reader) {
  auto& log = base::log::target(kLoopTarget);
  for (;;) {
    Error err = co_await reader.read();
    const auto kind = read_error_kind(err);
    if (kind == CDCLogReadError::kNeedRefreshDirectory) continue;
    if (kind == CDCLogReadError::kOneShotFinished) {
      log.info("CDCLogReader OneShotFinished, err={}", err.message());
      co_return;
    }
    if (kind != CDCLogReadError::kNoFilesAvailable) log.error("CDCLogReader, err={}", err.message());
    co_await reader.clock_->sleep(reader.poll_interval_);
  }
}

awaitable<Error> CDCLogReader::read() {
  auto listed = co_await list_unread_files();
  if (!listed.ok()) co_return std::move(listed).error();
  if (listed->empty()) co_return read_error(CDCLogReadError::kNoFilesAvailable);
  // The listed objects in order, then the ones that follow by sequence
  // number. The fetches run ahead of the handling, a bounded number of
  // objects deep, so the store's answer time overlaps the parsing instead of
  // adding to it, and a slow fetch or a slow object does not hold the other
  // side up. Objects are still handled one after the other, in order, and a
  // fetch's error is met only once every object before it is handled.
  auto [tx, rx] = system::async::channel<Fetched>(kObjectsFetchedAhead);
  std::vector<UnreadFile> files = std::move(*listed);
  // The handling ends at its first error, and the fetching once it has
  // nobody to send to.
  awaitable<Error> handling = handle_fetched(std::move(rx));
  awaitable<void> fetching = fetch_ahead(std::move(files), std::move(tx));
  Error end = co_await system::async::both(std::move(handling), std::move(fetching));
  co_return end;
}

awaitable<void> CDCLogReader::fetch_ahead(std::vector<UnreadFile> files,
                                          system::async::Sender<Fetched> out) {
  std::string key = files.front().key;
  std::optional<std::uint64_t> listed_size = files.front().listed_size;
  bool is_detection = false;
  for (std::size_t i = 0;; ++i) {
    // Room first (kObjectsHeldBytes), waited for before the GET so that no
    // connection is open meanwhile: for the listed size, or, when there is
    // none, for anything at all; the answer's length has the last word
    // before the body is read (get_with_room).
    utils::metrics::StageSpan waits_room(stages_.get(), utils::metrics::StageTimes::kFetchWaitsHandling);
    const std::size_t first_room = listed_size ? room_for(*listed_size) : 1;
    system::async::ByteCredit room = co_await objects_->acquire(first_room);
    waits_room.stop();
    // Each fetch, with its checks, runs on a strand of its own: the
    // handling goes on meanwhile on the reader's.
    auto on_its_own = system::async::independent_strand(co_await asio::this_coro::executor);
    auto fetch = try_read_logs(key, is_detection, room, out);
    Fetched fetched = co_await common::s3::run_on(on_its_own, std::move(fetch));
    // A fetched object has taken its room with it; a failed fetch's goes now.
    room.release();
    const bool failed = !fetched.ok();
    utils::metrics::StageSpan waits(stages_.get(), utils::metrics::StageTimes::kFetchWaitsHandling);
    auto sent = co_await out.send(std::move(fetched));
    waits.stop();
    // The handling has ended (it failed), or this fetch's error ends the pass.
    if (!sent.ok() || failed) co_return;
    if (i + 1 < files.size()) {
      key = files[i + 1].key;
      listed_size = files[i + 1].listed_size;
      continue;
    }
    // Past the listing: a oneshot reader is done; any other probes the key of
    // the next sequence number, unless the name has none.
    Result<std::string> next = oneshot_ ? Result<std::string>(read_error(CDCLogReadError::kOneShotFinished))
                                        : next_seq_file(key);
    if (!next.ok()) {
      Fetched last = std::move(next).error();
      auto told = co_await out.send(std::move(last));
      (void)told;
      co_return;
    }
    key = std::move(*next);
    listed_size.reset();
    is_detection = true;
  }
}

awaitable<Error> CDCLogReader::handle_fetched(system::async::Receiver<Fetched> in) {
  for (;;) {
    utils::metrics::StageSpan waits(stages_.get(), utils::metrics::StageTimes::kReaderWaitsFetch);
    std::optional<Fetched> fetched = co_await in.recv();
    waits.stop();
    if (!fetched) co_return Error(ErrorKind::kInternal, "the fetching of objects ended without its last word");
    if (!fetched->ok()) co_return std::move(*fetched).error();
    std::shared_ptr<ObjectLines> object = std::move(**fetched);
    auto handled = co_await handle_log_content(std::move(object));
    if (!handled.ok()) co_return std::move(handled).error();
  }
}

awaitable<Result<std::vector<CDCLogReader::UnreadFile>>> CDCLogReader::list_unread_files() {
  common::s3::ListObjectsV2Request req{bucket_, prefix_, {}, last_file_, std::nullopt};
  std::vector<UnreadFile> files;
  bool any_object = false;
  // A first page without any CDC key would otherwise be the whole answer of
  // every pass, and the reader would never get past it: follow the pages
  // (a bounded number of them) until one holds CDC keys.
  for (int page_no = 0; page_no < kMaxListPagesPerPass; ++page_no) {
    common::s3::ListObjectsV2Request this_page = req;
    auto page = co_await s3_->list_objects_v2(std::move(this_page));
    co_await end_if_aborted();
    if (!page.ok()) {
      reader_log().error("Failed to list objects={}, bucket={}, prefix={}, start_key={}",
                         page.error().to_string(), bucket_, prefix_, last_file_);
      auto next = next_seq_file(last_file_);
      if (!next.ok()) co_return std::move(next).error();
      std::vector<UnreadFile> guessed;
      guessed.push_back(UnreadFile{std::move(*next), std::nullopt});
      co_return guessed;
    }
    any_object = any_object || !page->contents.empty();
    for (auto& object : page->contents) {
      if (!object.key.empty() && is_cdc_file_name(object.key)) {
        files.push_back(UnreadFile{std::move(object.key), object.size});
      }
    }
    if (!files.empty() || !page->is_truncated) break;
    req.continuation_token = std::move(page->next_continuation_token);
  }
  if (any_object) {
    reader_log().debug("{}, last_file={}, unread_files={}", tracing_id_, last_file_, quoted_keys(files));
  }
  co_return files;
}

awaitable<Result<std::shared_ptr<ObjectLines>>> CDCLogReader::try_read_logs(const std::string& key, bool is_detection,
                                                                              system::async::ByteCredit& room,
                                                                              const system::async::Sender<Fetched>& to) {
  std::uint64_t timeouts = 0;
  std::uint64_t misses = 0;
  for (;;) {
    auto text = co_await read_logs(key, room, to);
    if (text.ok() || is_handling_ended(text.error())) co_return text;
    const ErrorClass cls = common::s3::error_class(text.error());
    if (cls == ErrorClass::kTimeout) {
      metrics::cdc_operation_count(metrics::CdcOperation::kGetObjectTimeout).inc();
      ++timeouts;
      reader_log().debug("{}, retry {}/3", text.error().message(), timeouts);
      if (timeouts < 3) {
        const std::chrono::nanoseconds backoff = std::chrono::seconds(std::uint64_t{1} << timeouts);
        co_await clock_->sleep(backoff);
        continue;
      }
    } else if (cls == ErrorClass::kNoSuchKey && is_detection) {
      metrics::cdc_operation_count(metrics::CdcOperation::kGetObjectNoSuchKey).inc();
      ++misses;
      const std::string what =
          fmt::format("NoSuchKey: bucket={}, key={}, is_detection={}", bucket_, key, is_detection);
      reader_log().debug("{}, retry {}/{}", what, misses, max_retries_);
      if (misses < max_retries_) {
        co_await clock_->sleep(poll_interval_);
        continue;
      }
      co_return read_error(CDCLogReadError::kNeedRefreshDirectory).context(what);
    }
    metrics::cdc_operation_count(metrics::CdcOperation::kGetObjectOtherErr).inc();
    co_return text;
  }
}

awaitable<Result<common::s3::ObjectBody>> CDCLogReader::get_with_room(const std::string& key,
                                                                       system::async::ByteCredit& room,
                                                                       system::async::MonoTime& start,
                                                                       const system::async::Sender<Fetched>& to) {
  for (;;) {
    // The handling may have failed while this fetch waited (for room, or
    // between retries): the object would be read whole only for its send to
    // fail. The room goes back at once.
    if (to.receiver_gone()) {
      room.release();
      co_return handling_ended();
    }
    start = clock_->now();
    std::size_t need = 0;
    {
      utils::metrics::StageSpan fetching(stages_.get(), utils::metrics::StageTimes::kFetch);
      std::string bucket = bucket_, object_key = key;
      auto body = co_await s3_->get_object(std::move(bucket), std::move(object_key));
      co_await end_if_aborted();
      if (!body.ok()) {
        co_return std::move(body).error().context(
            fmt::format("Failed to get object from bucket={}, key={}", bucket_, key));
      }
      // A body of unannounced length may be of any size: it is read alone.
      const std::optional<std::uint64_t> length = body->content_length();
      need = length ? room_for(*length) : objects_->capacity();
      if (room.bytes() < need) {
        room.release();
        if (std::optional<system::async::ByteCredit> now = objects_->try_acquire(need)) room = std::move(*now);
      }
      if (room.bytes() >= need) co_return std::move(body);
      // No room: the answer goes unread here, and its connection with it.
      // Kept open, it would idle for as long as the objects held take to be
      // handled, and the store may cut it meanwhile.
    }
    // Objects do not change once written, so the next answer fits. Even one
    // whose length grew each time would: the wait ends only once an object
    // held has been given back, nothing is added meanwhile (this fetch is
    // the one that adds), and with nothing held any length fits.
    utils::metrics::StageSpan waits_room(stages_.get(), utils::metrics::StageTimes::kFetchWaitsHandling);
    room = co_await objects_->acquire(need);
  }
}

awaitable<Result<std::shared_ptr<ObjectLines>>> CDCLogReader::read_logs(const std::string& key,
                                                                       system::async::ByteCredit& room,
                                                                       const system::async::Sender<Fetched>& to) {
  system::async::MonoTime start = clock_->now();
  auto body = co_await get_with_room(key, room, start, to);
  if (!body.ok()) co_return std::move(body).error();
  utils::metrics::StageSpan fetching(stages_.get(), utils::metrics::StageTimes::kFetch);
  auto all = co_await body->read_to_end();
  co_await end_if_aborted();
  if (!all.ok()) {
    co_return std::move(all).error().context(
        fmt::format("Failed to collect bytes from bucket={}, key={}", bucket_, key));
  }
  // The check reads the whole object. It runs here, on the fetching side's
  // own strand (see fetch_ahead), beside the handling of the previous object.
  auto object = std::make_shared<ObjectLines>(
      ObjectLines{std::make_shared<const std::string>(key), std::move(all).value(), {}, doc_fields_, handle_range_, {}});
  // The room taken for an unannounced length (or a listed size that was
  // wrong) is set to what came: the object is held alone or had room for
  // its length, so this passes no bound.
  if (room.bytes() != object->text.size()) {
    room.release();
    room = objects_->take(object->text.size());
  }
  object->held = std::move(room);
  const std::optional<std::size_t> bad = system::text::first_invalid_utf8(object->text);
  if (bad) {
    co_return Error(ErrorKind::kDataCorruption,
                    fmt::format("invalid utf-8 sequence from index {}", *bad))
        .context(fmt::format("UTF-8 conversion failed from bucket={}, key={}", bucket_, key));
  }
  const auto cost = clock_->elapsed_since(start);
  metrics::cdc_operation_count(metrics::CdcOperation::kGetObjectSucc).inc();
  metrics::cdc_operation_latency(metrics::CdcLatency::kGetObjectSucc).observe(seconds(cost));
  double delay = 0;
  if (auto modified = body->last_modified()) {
    // A store whose clock runs ahead of ours gives a future time: no delay,
    // never a negative one.
    const auto behind = std::chrono::system_clock::now() - *modified;
    delay = behind > behind.zero() ? seconds(std::chrono::duration_cast<std::chrono::nanoseconds>(behind)) : 0.0;
    metrics::cdc_operation_latency(metrics::CdcLatency::kReadObjectDelay).observe(delay);
  }
  const double size = static_cast<double>(body->content_length().value_or(object->text.size())) / 1024 / 1024;
  reader_log().info("{} get_object {}, size:{:.3f} MiB, cost={:.3f}s, read_object_delay={:.3f}s", tracing_id_,
                    key, size, seconds(cost), delay);
  co_return object;
}

awaitable<Status> CDCLogReader::handle_log_content(std::shared_ptr<ObjectLines> object) {
  const system::async::MonoTime start = clock_->now();
  using utils::metrics::StageSpan;
  using utils::metrics::StageTimes;
  // The task's busy time is its whole span less the waits inside it, and
  // less the decoding when the task decodes itself (on a pool the decoding
  // runs beside it).
  StageSpan busy(stages_.get(), StageTimes::kReaderBusy,
                 decode_pool_ ? std::initializer_list<StageTimes::Stage>{StageTimes::kReaderWaitsWriter,
                                                                         StageTimes::kReaderWaitsDecode}
                              : std::initializer_list<StageTimes::Stage>{StageTimes::kReaderWaitsWriter,
                                                                         StageTimes::kDecode});
  const std::string& key = *object->key;
  // Cut here rather than beside the check: the fetching side, which runs
  // the check, is the busier of the two.
  for (LineCursor cursor(object->text); auto line = cursor.next();) object->lines.push_back(*line);
  std::int32_t total = 0, skip = 0, range_not_match = 0;
  if (partial_key_ != key) {
    partial_key_ = key;
    partial_sent_ = 0;
  }
  // Records of this object that an earlier, broken-off pass already sent.
  const std::uint64_t already_sent = partial_sent_;
  std::uint64_t passed = 0;

  const std::size_t line_count = object->lines.size();
  struct Ahead {
    system::async::JoinHandle<DecodedChunk> job;
    ChunkSpan span;
  };
  std::deque<Ahead> ahead;
  std::size_t next_to_decode = 0;
  // Line text of the jobs in `ahead` and of the chunk whose runs are being
  // sent; nothing is held once the handling ends, however it ends.
  std::size_t held = 0;
  DecodeAheadGauge& gauge = *decode_ahead_;
  struct Release {
    DecodeAheadGauge& gauge;
    ~Release() { gauge.set(0); }
  } release{gauge};

  // Runs come ready from the decoding; the records of one that an earlier,
  // broken-off pass sent are dropped from its front. A failure further on
  // comes after the chunk's runs, so the records before the failing line
  // reach the writer first.
  auto send_run = [&](DecodedRun& decoded) -> awaitable<Status> {
    std::vector<CDCLog>& logs = decoded.run.logs;
    if (passed + logs.size() <= already_sent) {
      passed += logs.size();
      co_return base::ok_status();
    }
    if (passed < already_sent) {
      logs.erase(logs.begin(), logs.begin() + static_cast<std::ptrdiff_t>(already_sent - passed));
      passed = already_sent;
      // The record's own line goes with the entry: the error's text is
      // taken from the object, which outlives the send.
      decoded.first_line = logs.front().line_number();
      auto at = std::lower_bound(object->lines.begin(), object->lines.end(), decoded.first_line,
                                 [](const LineCursor::Line& l, std::uint64_t n) { return l.number < n; });
      decoded.first_text = at != object->lines.end() ? at->text : std::string_view();
    }
    const std::uint64_t sent_after = passed + logs.size();
    // Arguments of a co_await are named values moved in, never temporaries
    // built in place: g++ 12 destroys such temporaries at the wrong time.
    // Runs of one object go back to back: the writer is woken when the
    // queue is half full and by the end-of-object entry below, not per run.
    StageSpan send_wait(stages_.get(), StageTimes::kReaderWaitsWriter);
    // Room in bytes first, then in entries. An abort reaches the reader in
    // either wait; a fragment writer that is gone has dropped what it held,
    // so the credit comes and the send below tells the reader.
    std::optional<system::async::ByteCredit> credit = waiting_->try_acquire(decoded.waiting_bytes);
    if (!credit) {
      // The runs sent before may sit unseen (deferred wakes) by a writer
      // that sleeps, and that writer is who gives the room back.
      sender_->wake_receiver();
      const std::size_t bytes = decoded.waiting_bytes;
      credit.emplace(co_await waiting_->acquire(bytes));
    }
    decoded.run.credit = std::move(*credit);
    CDCLogEntry entry(std::move(decoded.run));
    auto sent = co_await sender_->send(std::move(entry), system::async::SendWake::kDeferred);
    send_wait.stop();
    if (!sent.ok()) {
      co_return closed_channel().context(fmt::format("Failed to send CDC log at line {} in {}:{}", decoded.first_line,
                                                     key, redacted_line(decoded.first_text)));
    }
    passed = sent_after;
    partial_sent_ = sent_after;
    co_return base::ok_status();
  };

  std::optional<Error> failure;
  for (std::size_t begin = 0; begin < line_count && !failure;) {
    DecodedChunk chunk;
    ChunkSpan span;
    if (decode_pool_) {
      // Beyond the first, a job waits for room in the budget: an oversized
      // one then runs once everything before it has been handed over.
      while (ahead.size() < kDecodeJobsAhead && next_to_decode < line_count) {
        const ChunkSpan next = chunk_span(object->lines, next_to_decode);
        if (!ahead.empty() && held + next.text_bytes > kDecodeAheadBytes) break;
        auto job = [object, next, stages = stages_] {
          StageSpan decoding(stages.get(), StageTimes::kDecode);
          return decode_chunk(*object, next.begin, next.end);
        };
        ahead.push_back(Ahead{decode_pool_->spawn(std::move(job)), next});
        held += next.text_bytes;
        next_to_decode = next.end;
      }
      gauge.set(held);
      Ahead front = std::move(ahead.front());
      ahead.pop_front();
      span = front.span;
      StageSpan join_wait(stages_.get(), StageTimes::kReaderWaitsDecode);
      system::async::JoinResult<DecodedChunk> joined = co_await front.job.join();
      join_wait.stop();
      if (!joined.ok()) {
        failure.emplace(ErrorKind::kInternal, joined.error().to_string());
        break;
      }
      chunk = std::move(joined).value();
    } else {
      span = chunk_span(object->lines, begin);
      held = span.text_bytes;
      gauge.set(held);
      StageSpan decoding(stages_.get(), StageTimes::kDecode);
      chunk = decode_chunk(*object, span.begin, span.end);
      decoding.stop();
    }

    for (const EventCount& events : chunk.events) metrics::cdc_event_count(events.type).inc_by(events.count);
    total += chunk.total;
    skip += chunk.skip;
    range_not_match += chunk.range_not_match;
    for (const std::string& skipped : chunk.skipped) reader_log().info("{} skipping data at {}", tracing_id_, skipped);
    for (DecodedRun& decoded : chunk.runs) {
      Status sent = co_await send_run(decoded);
      if (!sent.ok()) co_return sent;
    }
    failure = std::move(chunk.failure);
    // Its records are all in the channel now (or it failed): its room goes
    // to the jobs after it.
    chunk = DecodedChunk{};
    held -= span.text_bytes;
    gauge.set(held);
    begin = span.end;
  }
  if (failure) co_return std::move(*failure);
  CDCLogEntry finished(CDCLogFinished{key});
  StageSpan finished_wait(stages_.get(), StageTimes::kReaderWaitsWriter);
  auto sent = co_await sender_->send(std::move(finished));
  finished_wait.stop();
  if (!sent.ok()) co_return closed_channel().context(fmt::format("Failed to send finished filename={}", key));

  const auto cost = clock_->elapsed_since(start);
  metrics::cdc_operation_latency(metrics::CdcLatency::kHandleLogContent).observe(seconds(cost));
  reader_log().info("{} read filename={}, total={}, skip={}, range_not_match={}, cost={:.3f}s", tracing_id_, key,
                    total, skip, range_not_match, seconds(cost));
  last_file_ = key;
  partial_key_.clear();
  partial_sent_ = 0;
  co_return base::ok_status();
}

Result<bool> CDCLogReader::in_shard_range(const CDCLog& log) const { return in_range(handle_range_, log); }

}  // namespace vorn::shard::cdc
