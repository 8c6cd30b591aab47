#include "vorn_shard/utils/s3/upload_frag.h"

#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/log.h"
#include "vorn_common/s3/blocking.h"
#include "vorn_common/s3/transfer.h"
#include "vorn_shard/utils/s3/frag_files.h"
#include "vorn_system/async/both.h"

namespace vorn::shard::utils::s3 {

using base::Error;
using base::ErrorKind;
using base::Result;

const std::shared_ptr<system::async::ByteBudget>& upload_body_budget() {
  static const std::shared_ptr<system::async::ByteBudget> budget =
      system::async::ByteBudget::create(kUploadBodyBudgetBytes);
  return budget;
}

std::shared_ptr<const common::s3::S3Client> new_s3_client(config::S3Config config) {
  common::s3::S3ClientOptions opts;
  opts.upload_bodies = upload_body_budget();
  opts.endpoint = std::move(config.endpoint);
  opts.region = std::move(config.region);
  opts.access_key = std::move(config.access_key);
  opts.secret_key = std::move(config.secret_key);
  opts.use_path_style = config.use_path_style;
  return std::make_shared<const common::s3::S3Client>(std::move(opts));
}

namespace {

// PUTs of one fragment under way at once: each waits mostly on its own
// connection's round trips, and a fragment has a few dozen files. Each PUT
// also takes its place in the node's upload budget (a piece's credit for
// its whole request, whatever its size), so however many fragments upload
// at once the node's PUTs stay within that bound, and large files need no
// turn of their own.
constexpr std::size_t kParallelUploads = 4;

// Runs `step(i)` for i = 0, 1, ... count - 1 in that order, kParallelUploads
// at a time, until a step ends false: no later i is started then. Gives how
// many were started. The steps run side by side on the runtime's executor,
// not a strand, so each resumes on whichever thread completes its request:
// `mu` keeps two from taking the same i (seen as a file PUT twice).
template <typename Step>
boost::asio::awaitable<std::size_t> in_turn_until_failure(std::size_t count, const Step& step) {
  struct Turns {
    std::size_t next = 0;
    bool failed = false;
    std::mutex mu;  // never held across a wait
  } turns;
  auto take_turns = [](Turns& t, std::size_t count, const Step& step) -> boost::asio::awaitable<void> {
    for (;;) {
      std::size_t i = 0;
      {
        std::lock_guard lock(t.mu);
        if (t.failed || t.next == count) co_return;
        i = t.next++;
      }
      const bool ok = co_await step(i);
      if (!ok) {
        std::lock_guard lock(t.mu);
        t.failed = true;
      }
    }
  };
  std::vector<boost::asio::awaitable<void>> sides;
  for (std::size_t n = 0; n < kParallelUploads; ++n) sides.push_back(take_turns(turns, count, step));
  co_await system::async::all_of(std::move(sides));
  co_return turns.next;
}

// The files of one fragment and how their PUTs went. Each step writes only
// its own file's slot.
struct FileUploads {
  const std::shared_ptr<const common::s3::S3Client>& client;
  const std::string& bucket;
  const std::string& frag_path;
  const std::string& local_frag_path;
  const std::vector<std::string>& names;
  // Per file: its size once stored, its error, or nullopt when not tried.
  std::vector<std::optional<Result<std::uint64_t>>> results;
};

// The fragment's files that go up, as names below its folder, in the walk's
// order. Reads the disk: call it on the blocking pool.
Result<std::vector<std::string>> frag_file_names(const std::string& local_frag_path,
                                                 const std::vector<fulmex::index::SegmentId>& seg_ids) {
  VORN_ASSIGN_OR_RETURN(std::vector<std::string> names, list_all_files_in_relative(local_frag_path));
  filter_files_by_seg_ids(names, seg_ids);
  return names;
}

// PUTs file `i`; true when it is stored.
boost::asio::awaitable<bool> upload_file(FileUploads& u, std::size_t i) {
  std::string key = fmt::format("{}/{}", u.frag_path, u.names[i]);
  std::string local = fmt::format("{}/{}", u.local_frag_path, u.names[i]);
  auto size = co_await common::s3::s3_upload_object(u.client, u.bucket, std::move(key), std::move(local));
  const bool ok = size.ok();
  u.results[i].emplace(std::move(size));
  co_return ok;
}

}  // namespace

boost::asio::awaitable<Result<::vorn::FragMeta>> upload_frag(
    std::shared_ptr<const common::s3::S3Client> client, std::string bucket, std::string key_prefix,
    std::string local_root, std::string local_frag_path, std::vector<fulmex::index::SegmentId> seg_ids,
    HandleStat handle_stat) {
  auto frag_path = to_s3_path(key_prefix, local_root, local_frag_path);
  if (!frag_path.ok()) co_return std::move(frag_path).error();
  // The walk reads the disk, so it runs on the blocking pool.
  auto walked = co_await common::s3::run_blocking(client->blocking_pool(), [&]() -> Result<std::vector<std::string>> {
    return frag_file_names(local_frag_path, seg_ids);
  });
  if (!walked.ok()) co_return std::move(walked).error();
  const std::vector<std::string>& fnames = *walked;
  if (fnames.empty()) {
    co_return Error(ErrorKind::kInvalidInput, fmt::format("Missing files. local_frag_path={}, seg_ids={}",
                                                          local_frag_path, format_seg_ids(seg_ids)));
  }
  FileUploads uploads{client, bucket, *frag_path, local_frag_path, fnames, {}};
  uploads.results.resize(fnames.size());
  co_await in_turn_until_failure(fnames.size(), [&uploads](std::size_t i) { return upload_file(uploads, i); });
  // A refusal first, then any failure; among those the first in the files'
  // order, as one after the other would meet it. Files after it may have
  // gone up meanwhile, or not been started.
  std::optional<Error> failure;
  std::uint64_t data_size = 0;
  for (std::optional<Result<std::uint64_t>>& size : uploads.results) {
    if (!size) continue;
    if (size->ok()) {
      data_size += **size;
      continue;
    }
    const bool refused = common::s3::error_class(size->error()) == common::s3::ErrorClass::kRefused;
    if (refused) co_return std::move(*size).error();
    if (!failure) failure.emplace(std::move(*size).error());
  }
  if (failure) co_return std::move(*failure);
  base::log::target("vorn_shard::utils::s3")
      .debug("upload_frag done, local_frag_path={}, s3_frag_path={}, data_size={}", local_frag_path,
             *frag_path, data_size);
  co_return encode_frag_meta(local_frag_path, *frag_path, fnames, data_size, std::move(handle_stat));
}

namespace {

// The keys of one removal and how their deletes went. Each step writes only
// its own key's slot.
struct KeyRemovals {
  const std::shared_ptr<const common::s3::S3Client>& client;
  const std::string& bucket;
  system::async::Clock& clock;
  std::vector<std::string> keys;
  // Per key: the last failure of its tries, or nullopt once it is gone (a
  // missing key counts as gone).
  std::vector<std::optional<Error>> failures;
};

// Deletes key `i`, with up to kRemovalTries tries; true once it is gone.
boost::asio::awaitable<bool> delete_key(KeyRemovals& r, std::size_t i) {
  for (int attempt = 1; attempt <= kRemovalTries; ++attempt) {
    if (attempt > 1) co_await r.clock.sleep(kRemovalPause);
    base::Status st = co_await r.client->delete_object(r.bucket, r.keys[i]);
    if (st.ok() || common::s3::error_class(st.error()) == common::s3::ErrorClass::kNoSuchKey) {
      r.failures[i].reset();
      co_return true;
    }
    r.failures[i].emplace(std::move(st).error());
  }
  co_return false;
}

}  // namespace

namespace {

// Deletes "{frag_path}/{name}" for every name, a few at a time, and says
// what went and what may be left.
boost::asio::awaitable<FragRemoval> delete_frag_keys(const std::shared_ptr<const common::s3::S3Client>& client,
                                                     const std::string& bucket, std::string frag_path,
                                                     const std::vector<std::string>& names,
                                                     system::async::Clock& clock) {
  FragRemoval out;
  out.frag_path = std::move(frag_path);
  KeyRemovals removals{client, bucket, clock, {}, {}};
  for (const std::string& name : names) removals.keys.push_back(fmt::format("{}/{}", out.frag_path, name));
  removals.failures.resize(removals.keys.size());
  const std::size_t started = co_await in_turn_until_failure(
      removals.keys.size(), [&removals](std::size_t i) { return delete_key(removals, i); });
  // Keys no deleter took after the failure may still be there as well.
  for (std::size_t i = 0; i < removals.keys.size(); ++i) {
    if (i < started && !removals.failures[i]) {
      ++out.removed;
      continue;
    }
    if (removals.failures[i] && !out.error) out.error = std::move(removals.failures[i]);
    out.left.push_back(std::move(removals.keys[i]));
  }
  co_return out;
}

}  // namespace

boost::asio::awaitable<Result<FragRemoval>> remove_frag_objects(
    std::shared_ptr<const common::s3::S3Client> client, std::string bucket, std::string key_prefix,
    std::string local_root, std::string local_frag_path, std::vector<fulmex::index::SegmentId> seg_ids,
    system::async::Clock& clock) {
  auto frag_path = to_s3_path(key_prefix, local_root, local_frag_path);
  if (!frag_path.ok()) co_return std::move(frag_path).error();
  auto list = [&]() { return frag_file_names(local_frag_path, seg_ids); };
  auto names = co_await common::s3::run_blocking(client->blocking_pool(), std::move(list));
  if (!names.ok()) co_return std::move(names).error();
  co_return co_await delete_frag_keys(client, bucket, std::move(*frag_path), *names, clock);
}

boost::asio::awaitable<Result<FragRemoval>> remove_stored_frag_objects(
    std::shared_ptr<const common::s3::S3Client> client, std::string bucket, ::vorn::FragMeta meta,
    system::async::Clock& clock) {
  Result<std::vector<std::string>> names = decode_frag_meta(meta);
  if (!names.ok()) co_return std::move(names).error();
  co_return co_await delete_frag_keys(client, bucket, meta.frag_path(), *names, clock);
}

}  // namespace vorn::shard::utils::s3
