#include "vorn_shard/utils/s3/upload_frag.h"

#include <deque>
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
// connection's round trips, and a fragment has a few dozen files. Each
// holds one piece of its file at a time (the client's upload budget), so
// large files need no turn of their own.
constexpr std::size_t kParallelUploads = 4;

// The files of one fragment and how their PUTs went, shared by the
// uploaders of one task. They run side by side on the runtime's executor,
// not a strand, so each resumes on whichever thread completes its PUT: two
// can touch the queues at once, and `mu` keeps them from taking the same
// file (seen as a file PUT twice, and a data race on the deques).
struct FileUploads {
  const std::shared_ptr<const common::s3::S3Client>& client;
  const std::string& bucket;
  const std::string& frag_path;
  const std::string& local_frag_path;
  const std::vector<std::string>& names;
  // Indices into `names` not yet taken, in the files' order.
  std::deque<std::size_t> left;
  // Per file: its size once stored, its error, or nullopt when not tried.
  std::vector<std::optional<Result<std::uint64_t>>> results;
  bool failed = false;
  // Guards the queues, `results` and `failed`; never held across a wait.
  std::mutex mu;
};

// The fragment's files that go up, as names below its folder, in the walk's
// order. Reads the disk: call it on the blocking pool.
Result<std::vector<std::string>> frag_file_names(const std::string& local_frag_path,
                                                 const std::vector<fulmex::index::SegmentId>& seg_ids) {
  VORN_ASSIGN_OR_RETURN(std::vector<std::string> names, list_all_files_in_relative(local_frag_path));
  filter_files_by_seg_ids(names, seg_ids);
  return names;
}

// PUTs files until none is left or one has failed.
boost::asio::awaitable<void> upload_files(FileUploads& u) {
  for (;;) {
    std::size_t i = 0;
    {
      std::lock_guard lock(u.mu);
      if (u.failed || u.left.empty()) co_return;
      i = u.left.front();
      u.left.pop_front();
    }
    std::string key = fmt::format("{}/{}", u.frag_path, u.names[i]);
    std::string local = fmt::format("{}/{}", u.local_frag_path, u.names[i]);
    auto size = co_await common::s3::s3_upload_object(u.client, u.bucket, std::move(key), std::move(local));
    std::lock_guard lock(u.mu);
    if (!size.ok()) u.failed = true;
    u.results[i].emplace(std::move(size));
  }
}

}  // namespace

boost::asio::awaitable<Result<::vorn::FragMeta>> upload_frag(
    std::shared_ptr<const common::s3::S3Client> client, std::string bucket, std::string key_prefix,
    std::string local_root, std::string local_frag_path, std::vector<fulmex::index::SegmentId> seg_ids,
    HandleStat handle_stat) {
  auto frag_path = to_s3_path(key_prefix, local_root, local_frag_path);
  if (!frag_path.ok()) co_return std::move(frag_path).error();
  // The walk reads the disk, so it runs on the blocking pool.
  auto walked = co_await common::s3::run_blocking(client->blocking_executor(), [&]() -> Result<std::vector<std::string>> {
    return frag_file_names(local_frag_path, seg_ids);
  });
  if (!walked.ok()) co_return std::move(walked).error();
  const std::vector<std::string>& fnames = *walked;
  if (fnames.empty()) {
    co_return Error(ErrorKind::kInvalidInput, fmt::format("Missing files. local_frag_path={}, seg_ids={}",
                                                          local_frag_path, format_seg_ids(seg_ids)));
  }
  FileUploads uploads{client, bucket, *frag_path, local_frag_path, fnames, {}, {}, false, {}};
  uploads.results.resize(fnames.size());
  for (std::size_t i = 0; i < fnames.size(); ++i) uploads.left.push_back(i);
  std::vector<boost::asio::awaitable<void>> uploaders;
  for (std::size_t n = 0; n < kParallelUploads; ++n) uploaders.push_back(upload_files(uploads));
  co_await system::async::all_of(std::move(uploaders));
  // The first failure in the files' order, as one after the other would
  // meet it; files after it may have gone up meanwhile, or not been started.
  std::uint64_t data_size = 0;
  for (std::optional<Result<std::uint64_t>>& size : uploads.results) {
    if (!size) continue;
    if (!size->ok()) co_return std::move(*size).error();
    data_size += **size;
  }
  base::log::target("vorn_shard::utils::s3")
      .debug("upload_frag done, local_frag_path={}, s3_frag_path={}, data_size={}", local_frag_path,
             *frag_path, data_size);
  co_return encode_frag_meta(local_frag_path, *frag_path, fnames, data_size, std::move(handle_stat));
}

namespace {

// The keys of one removal, shared by its deleters as FileUploads is by the
// uploaders (same threads, same lock rule).
struct KeyRemovals {
  const std::shared_ptr<const common::s3::S3Client>& client;
  const std::string& bucket;
  system::async::Clock& clock;
  std::deque<std::string> keys;
  FragRemoval& out;
  bool failed = false;
  std::mutex mu;
};

// One key's tries; nullopt once it is gone (a missing key counts as gone).
boost::asio::awaitable<std::optional<Error>> delete_with_tries(KeyRemovals& r, const std::string& key) {
  std::optional<Error> last;
  for (int attempt = 1; attempt <= kRemovalTries; ++attempt) {
    if (attempt > 1) co_await r.clock.sleep(kRemovalPause);
    base::Status st = co_await r.client->delete_object(r.bucket, key);
    if (st.ok() || common::s3::error_class(st.error()) == common::s3::ErrorClass::kNoSuchKey) co_return std::nullopt;
    last.emplace(std::move(st).error());
  }
  co_return last;
}

// Deletes keys until none is left or one could not be deleted.
boost::asio::awaitable<void> delete_keys(KeyRemovals& r) {
  for (;;) {
    std::string key;
    {
      std::lock_guard lock(r.mu);
      if (r.failed || r.keys.empty()) co_return;
      key = std::move(r.keys.front());
      r.keys.pop_front();
    }
    std::optional<Error> failure = co_await delete_with_tries(r, key);
    std::lock_guard lock(r.mu);
    if (!failure) {
      ++r.out.removed;
      continue;
    }
    r.failed = true;
    r.out.left.push_back(std::move(key));
    if (!r.out.error) r.out.error = std::move(*failure);
  }
}

}  // namespace

boost::asio::awaitable<Result<FragRemoval>> remove_frag_objects(
    std::shared_ptr<const common::s3::S3Client> client, std::string bucket, std::string key_prefix,
    std::string local_root, std::string local_frag_path, std::vector<fulmex::index::SegmentId> seg_ids,
    system::async::Clock& clock) {
  auto frag_path = to_s3_path(key_prefix, local_root, local_frag_path);
  if (!frag_path.ok()) co_return std::move(frag_path).error();
  auto list = [&]() { return frag_file_names(local_frag_path, seg_ids); };
  auto names = co_await common::s3::run_blocking(client->blocking_executor(), std::move(list));
  if (!names.ok()) co_return std::move(names).error();
  FragRemoval out;
  out.frag_path = *frag_path;
  KeyRemovals removals{client, bucket, clock, {}, out, false, {}};
  for (const std::string& name : *names) removals.keys.push_back(fmt::format("{}/{}", *frag_path, name));
  std::vector<boost::asio::awaitable<void>> deleters;
  for (std::size_t n = 0; n < kParallelUploads; ++n) deleters.push_back(delete_keys(removals));
  co_await system::async::all_of(std::move(deleters));
  // Keys no deleter took after the failure may still be there as well.
  for (std::string& key : removals.keys) out.left.push_back(std::move(key));
  co_return out;
}

}  // namespace vorn::shard::utils::s3
