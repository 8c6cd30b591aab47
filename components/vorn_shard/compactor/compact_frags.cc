#include "vorn_shard/compactor/compact_frags.h"

#include <chrono>
#include <exception>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/log.h"
#include "fulmex/src/directory/footer.h"
#include "fulmex/src/directory/mmap_directory.h"
#include "fulmex/src/index/segment_id.h"
#include "vorn_shard/compactor/on_pool.h"
#include "vorn_common/s3/transfer.h"
#include "vorn_grpc/lib/debug_form.h"
#include "vorn_shard/compactor/shard_compactor.h"
#include "vorn_shard/reader/frag_reader.h"
#include "vorn_shard/utils/handle_range.h"
#include "vorn_shard/utils/s3/frag_files.h"
#include "vorn_shard/utils/s3/frag_meta.h"
#include "vorn_shard/utils/s3/frag_removal.h"
#include "vorn_shard/utils/s3/upload_frag.h"

namespace vorn::shard::compactor {

namespace fs = std::filesystem;
using base::Error;
using base::ErrorKind;
using Clock = std::chrono::steady_clock;

namespace {

spdlog::logger& log() { return base::log::target(kShardCompactorTarget); }

uint64_t whole_ms_since(Clock::time_point start) {
  const auto now = Clock::now();
  if (now < start) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

std::string join(std::string_view a, std::string_view b) { return fmt::format("{}/{}", a, b); }

Error fs_error(const std::error_code& ec) {
  return Error(ErrorKind::kIo, fmt::format("{} (os error {})", ec.message(), ec.value()));
}

// Removes `path` with everything below it; a failure is logged only.
void remove_folder(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) log().error("Remove {} failed, err={}", path, fs_error(ec).to_string());
}

// Removes the working folder and the output's on the pool; failures are
// logged only.
boost::asio::awaitable<void> remove_folders(system::async::BlockingPool& pool, const std::string& work_dir,
                                            const std::string& output_path, const StepHook& hook) {
  auto removal = [&work_dir, &output_path]() {
    remove_folder(work_dir);
    remove_folder(output_path);
    return base::ok_status();
  };
  (void)co_await on_pool(pool, std::move(removal), "remove folders", hook);
}

std::string frags_debug(const google::protobuf::RepeatedPtrField<vorn::FragMeta>& frags) {
  std::string out = "[";
  for (int i = 0; i < frags.size(); ++i) {
    if (i > 0) out += ", ";
    grpc::append_debug_string(out, frags.Get(i));
  }
  out += "]";
  return out;
}

// Engine files end in the common footer; meta.json and the deleted set are
// not written through the engine's managed directory and carry none.
bool has_engine_footer(std::string_view relative) {
  return relative.starts_with("index/") && relative != "index/meta.json";
}

}  // namespace

base::Status check_frag_path(std::string_view frag_path) {
  auto refuse = [&](std::string_view why) {
    return Error(ErrorKind::kInvalidInput, fmt::format("Invalid frag_path {:?}: {}", frag_path, why));
  };
  if (frag_path.empty()) return refuse("it is empty");
  if (frag_path.find('\0') != std::string_view::npos) return refuse("it holds a NUL byte");
  if (frag_path.front() == '/') return refuse("it is absolute");
  size_t begin = 0;
  while (begin <= frag_path.size()) {
    size_t end = frag_path.find('/', begin);
    if (end == std::string_view::npos) end = frag_path.size();
    const std::string_view seg = frag_path.substr(begin, end - begin);
    if (seg == "." || seg == "..") return refuse("it has a \".\" or \"..\" segment");
    begin = end + 1;
  }
  return base::ok_status();
}

base::Status verify_footed_file(const std::string& path) {
  const fs::path p(path);
  auto dir = fulmex::directory::MmapDirectory::open(p.parent_path());
  if (!dir.ok()) return Error(ErrorKind::kIo, dir.error().to_string());
  auto slice = dir->open_read(p.filename());
  if (!slice.ok()) return Error(ErrorKind::kIo, slice.error().to_string());
  auto split = fulmex::directory::Footer::extract_footer(*slice);
  if (!split.ok()) return Error(ErrorKind::kDataCorruption, split.error().to_string());
  auto checked = fulmex::directory::verify_crc(split->second, split->first);
  if (!checked.ok()) return Error(ErrorKind::kDataCorruption, checked.error().to_string());
  return base::ok_status();
}

boost::asio::awaitable<base::Result<std::string>> download_frag(
    std::shared_ptr<const common::s3::S3Client> client, std::string bucket, std::string work_dir,
    vorn::FragMeta frag, std::shared_ptr<system::async::BlockingPool> blocking, StepHook hook) {
  const std::string download_dir = join(join(work_dir, "downloading"), frag.frag_path());
  const std::string final_dir = join(work_dir, frag.frag_path());
  auto prepare = [&download_dir]() -> base::Status {
    const std::string index_path = join(download_dir, "index");
    std::error_code ec;
    fs::create_directories(index_path, ec);
    if (ec) return fs_error(ec).context(fmt::format("Failed to create local frag index path={}", index_path));
    return base::ok_status();
  };
  base::Status prepared = co_await on_pool(*blocking, std::move(prepare), "prepare download", hook);
  if (!prepared.ok()) co_return std::move(prepared).error();
  base::Result<std::vector<std::string>> names = utils::s3::decode_frag_meta(frag);
  if (!names.ok()) co_return std::move(names).error();
  for (const std::string& rel : *names) {
    std::string key = join(frag.frag_path(), rel);
    std::string local = join(download_dir, rel);
    base::Status got = co_await common::s3::download_object(client, bucket, key, local);
    if (!got.ok()) co_return std::move(got).error();
    if (has_engine_footer(rel)) {
      auto verify = [&local]() { return verify_footed_file(local); };
      base::Status ok = co_await on_pool(*blocking, std::move(verify), "verify", hook);
      if (!ok.ok()) {
        co_return std::move(ok).error().context(
            fmt::format("Downloaded object is corrupt: bucket={}, key={}, local_file={}", bucket, key, local));
      }
    }
  }
  auto place = [&download_dir, &final_dir]() -> base::Status {
    std::error_code ec;
    fs::create_directories(fs::path(final_dir).parent_path(), ec);
    if (ec) return fs_error(ec).context(fmt::format("Create parent directory for {:?}", final_dir));
    fs::rename(download_dir, final_dir, ec);
    if (ec) return fs_error(ec).context(fmt::format("Rename {} to {}", download_dir, final_dir));
    return base::ok_status();
  };
  base::Status placed = co_await on_pool(*blocking, std::move(place), "place", hook);
  if (!placed.ok()) co_return std::move(placed).error();
  co_return final_dir;
}

namespace {

// Everything after the request checks, with the folders in place to clean.
boost::asio::awaitable<base::Result<vorn::FinishCompactFragRequest>> compact_selected(
    const vorn::CompactFragRequest& request, const config::WorkerNodeConfig& config,
    const std::string& output_path, const std::vector<const vorn::FragMeta*>& selected,
    const utils::handle::HandleRange& range, ShardCompactorStat* stat, Clock::time_point start,
    std::shared_ptr<const common::s3::S3Client> client, const std::string& work_dir,
    std::shared_ptr<system::async::BlockingPool> blocking, const StepHook& hook) {
  const std::string& bucket = request.upload_location().bucket();
  std::vector<reader::FragReaderMeta> views;
  views.reserve(selected.size());
  for (const vorn::FragMeta* frag : selected) {
    base::Result<std::string> local = co_await download_frag(client, bucket, work_dir, *frag, blocking, hook);
    if (!local.ok()) co_return std::move(local).error();
    base::Result<reader::FragReaderMeta> view = reader::FragReaderMeta::from_local_path(*frag, std::move(*local));
    if (!view.ok()) co_return std::move(view).error();
    views.push_back(std::move(view).value());
  }
  stat->input_frag_count = selected.size();
  stat->download_frags_ms = whole_ms_since(start);

  ShardCompactor compactor(output_path, std::move(views), range, static_cast<int32_t>(request.compact_type()),
                           config.frag_writer.index_num_threads, config.frag_writer.index_mem_budget.bytes(),
                           blocking);
  compactor.watch_steps(hook);
  base::Result<CompactOutput> compacted = co_await ShardCompactor::compact(std::move(compactor), stat);
  if (!compacted.ok()) co_return std::move(compacted).error();

  const auto upload_start = Clock::now();
  std::vector<fulmex::index::SegmentId> seg_ids{compacted->segment_id};
  std::string prefix = request.upload_location().prefix();
  std::string root = config.frag_writer.local_data_path;
  std::string out_path = output_path;
  std::string bucket_copy = bucket;
  // An abort (the node stopping) reaches the upload's requests at their
  // waits, so the upload has ended, with the aborted-wait error or an error
  // value, by the time it is seen here.
  std::optional<base::Result<vorn::FragMeta>> uploaded;
  bool escaped = false;
  try {
    uploaded.emplace(co_await utils::s3::upload_frag(client, std::move(bucket_copy), std::move(prefix),
                                                     std::move(root), std::move(out_path), std::move(seg_ids),
                                                     std::move(compacted->handle_stat)));
  } catch (const boost::system::system_error& e) {
    if (e.code() != boost::asio::error::operation_aborted) throw;
    escaped = true;
  }
  const boost::asio::cancellation_state cancel = co_await boost::asio::this_coro::cancellation_state;
  const bool aborted = escaped || cancel.cancelled() != boost::asio::cancellation_type::none;
  // Whatever the upload's end, what follows must run to its end: stored
  // whole, the output is reported (an abort from here could only leave it
  // stored and unreported: the meta service may take the report whatever
  // its caller sees); otherwise what it stored is removed, then the
  // folders. So the rest of the task runs deaf to aborts, each step bounded
  // by its own limit, and the caller hears of an abort as an error.
  co_await boost::asio::this_coro::reset_cancellation_state(boost::asio::disable_cancellation());
  if (aborted || !uploaded->ok()) {
    // The output's fragment id is fresh to this compaction, it is uploaded
    // once and reported only once stored: nothing registers it or puts its
    // keys again, so whatever of it went up is an orphan, also all of it
    // when the abort came after the last PUT (the report is never given).
    // Its folder, which says which keys are its own, goes after the removal
    // (compact_frags removes both folders on every failure).
    utils::s3::UnregisteredFrag orphan{client, bucket, request.upload_location().prefix(),
                                       config.frag_writer.local_data_path, output_path, {compacted->segment_id}};
    const std::string tracing_id =
        utils::s3::shard_tracing_id(request.table_id(), request.index_id(), request.shard().shard_id());
    utils::s3::RemovalNote note{log(), tracing_id,
                                aborted ? "a compaction output whose upload was stopped"
                                        : "a compaction output whose upload failed"};
    co_await utils::s3::remove_unregistered_frag(std::move(orphan), system::async::steady_clock(),
                                                 utils::s3::kUnregisteredRemovalLimit, note);
    if (!aborted) co_return std::move(*uploaded).error();
    co_return base::Error(base::ErrorKind::kCancelled,
                          fmt::format("compaction stopped during its upload, output_path={}", output_path));
  }
  co_await remove_folders(*blocking, work_dir, output_path, hook);
  stat->output_frag_size = (*uploaded)->property().size();
  stat->output_doc_count = (*uploaded)->property().count();
  stat->upload_frag_ms = whole_ms_since(upload_start);

  vorn::FinishCompactFragRequest report;
  report.set_addr(config.server.grpc_address);
  *report.mutable_shard() = request.shard();
  report.set_table_id(request.table_id());
  report.set_index_id(request.index_id());
  report.set_seq(request.seq());
  report.set_timestamp(request.timestamp());
  report.set_leader_term(request.leader_term());
  *report.mutable_input_frags() = request.input_frags();
  *report.add_output_frags() = std::move(*uploaded).value();
  co_return report;
}

}  // namespace

boost::asio::awaitable<base::Result<vorn::FinishCompactFragRequest>> compact_frags(
    vorn::CompactFragRequest request, config::WorkerNodeConfig config, std::string output_path,
    std::shared_ptr<system::async::BlockingPool> blocking, ShardCompactorStat* stat_out, StepHook hook) {
  if (request.input_frags().empty()) co_return Error(ErrorKind::kInvalidInput, "input_frags is empty");
  const auto start = Clock::now();
  const int compact_type = static_cast<int>(request.compact_type());
  if (compact_type < kCompactDelta || compact_type > kCompactFull) {
    co_return Error(ErrorKind::kInvalidInput, fmt::format("no CompactKind has the value {}", compact_type))
        .context(fmt::format("compact_type {} is invalid", compact_type));
  }
  if (!request.has_upload_location()) {
    co_return Error(ErrorKind::kInvalidInput,
                    fmt::format("S3 location is None. CompactFragRequest={}", grpc::debug_string(request)));
  }
  if (!request.has_shard()) {
    co_return Error(ErrorKind::kInvalidInput,
                    fmt::format("ShardManifestHeader is None. CompactFragRequest={}", grpc::debug_string(request)));
  }
  base::Result<utils::handle::HandleRange> range =
      utils::handle::HandleRange::half_open(request.shard().start_key(), request.shard().end_key());
  if (!range.ok()) co_return std::move(range).error();

  ShardCompactorStat stat;
  std::vector<const vorn::FragMeta*> selected;
  for (const vorn::FragMeta& frag : request.input_frags()) {
    if (!frag.has_property()) {
      co_return Error(ErrorKind::kInvalidInput,
                      fmt::format("FragMeta property is None. CompactFragRequest={}", grpc::debug_string(request)));
    }
    base::Status path_ok = check_frag_path(frag.frag_path());
    if (!path_ok.ok()) co_return std::move(path_ok).error();
    stat.input_frag_size += frag.property().size();
    stat.input_doc_count += frag.property().count();
    const std::string_view min = frag.property().min_handle();
    const std::string_view max = frag.property().max_handle();
    if (min < std::string_view(range->end().bytes()) && max >= std::string_view(range->start().bytes())) {
      selected.push_back(&frag);
    } else {
      log().info("Frag {}, minmax=[{}, {}], is not in the shard range {}, skip it", grpc::debug_string(frag),
                 utils::handle::Handle(std::string(min)), utils::handle::Handle(std::string(max)), *range);
    }
  }
  if (selected.empty()) {
    co_return Error(ErrorKind::kInvalidInput,
                    fmt::format("No frags in the shard range={}", grpc::debug_string(request)));
  }

  auto client = utils::s3::new_s3_client(config.s3);
  const std::string work_dir =
      join(config.frag_writer.local_data_path, fulmex::index::SegmentId::generate_random().uuid_string());
  log().debug("compaction_local_data_path={}", work_dir);

  std::optional<base::Result<vorn::FinishCompactFragRequest>> report;
  bool aborted = false;
  // Anything else thrown goes on unchanged, once the folders are gone.
  std::exception_ptr thrown;
  try {
    report.emplace(co_await compact_selected(request, config, output_path, selected, *range, &stat, start, client,
                                             work_dir, blocking, hook));
  } catch (const boost::system::system_error& e) {
    // An abort (the node's stop) at a wait before the upload: a blocking
    // step, which has ended by now (on_pool), or another wait that throws.
    if (e.code() == boost::asio::error::operation_aborted) {
      aborted = true;
    } else {
      thrown = std::current_exception();
    }
  } catch (...) {
    thrown = std::current_exception();
  }
  if (!thrown && !aborted && !report->ok()) {
    // An abort can also come back as an error value: a download's request
    // (its connect, head or body read) gives the aborted wait as its error.
    // The cancellation state still says so (compact_selected goes deaf only
    // after the upload, and says itself when that was stopped).
    const boost::asio::cancellation_state cancel = co_await boost::asio::this_coro::cancellation_state;
    if (cancel.cancelled() != boost::asio::cancellation_type::none) {
      log().info("compaction output_path={} failed after an abort: {}", output_path, report->error().to_string());
      aborted = true;
    }
  }
  if (thrown || aborted || !report->ok()) {
    // Neither folder is of use after a failure, and leaving them fills the
    // disk until the next start. The removal must not be cut short by an
    // abort already seen (every later wait would throw at once), nor by a
    // later one.
    co_await boost::asio::this_coro::reset_cancellation_state(boost::asio::disable_cancellation());
    if (aborted) {
      report.emplace(
          Error(ErrorKind::kCancelled, fmt::format("compaction stopped by an abort, output_path={}", output_path)));
    }
    co_await remove_folders(*blocking, work_dir, output_path, hook);
    if (thrown) std::rethrow_exception(thrown);
    co_return std::move(*report);
  }
  log().info("{} Compaction finished, output={}. stat={}",
             utils::s3::shard_tracing_id(request.table_id(), request.index_id(), request.shard().shard_id()),
             frags_debug((*report)->output_frags()), stat.debug_string());
  if (stat_out != nullptr) *stat_out = stat;
  co_return std::move(*report);
}

}  // namespace vorn::shard::compactor
