// Transfers against a scripted server: answers that break off, stall, fail,
// and the exact shape of the requests sent.
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "testing/runtime/test_runtime.h"
#include "testing/s3/fake_http_server.h"
#include "testing/temp_dir/temp_dir.h"
#include "vorn_common/s3/client.h"
#include "vorn_common/s3/http_connection.h"
#include "vorn_common/s3/transfer.h"
#include "vorn_system/async/both.h"
#include "vorn_system/async/byte_budget.h"

namespace vorn::common::s3 {
namespace {

namespace fs = std::filesystem;
using testing::FakeHttpServer;
using testing::FakeReply;
using ::testing::HasSubstr;

using vorn::testing::read_file;
using vorn::testing::write_file;

class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vorn-s3-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The idle limit is far beyond any pause of a working transfer, also on a
  // busy machine under a sanitizer; only the stall test, which waits for it
  // to fire, asks for a short one.
  std::shared_ptr<const S3Client> client_for(const FakeHttpServer& server, bool path_style = true,
                                             std::chrono::milliseconds idle = std::chrono::seconds(30)) {
    return std::make_shared<const S3Client>(options_for(server, path_style, idle));
  }
  S3ClientOptions options_for(const FakeHttpServer& server, bool path_style = true,
                              std::chrono::milliseconds idle = std::chrono::seconds(30)) {
    S3ClientOptions o;
    o.endpoint = server.endpoint();
    o.region = "eu-west-1";
    o.access_key = "AK";
    o.secret_key = "SK";
    o.use_path_style = path_style;
    o.timeouts.idle = idle;
    return o;
  }
  std::shared_ptr<const S3Client> piecewise_client(const FakeHttpServer& server, std::size_t piece,
                                                   std::shared_ptr<system::async::ByteBudget> budget = nullptr) {
    S3ClientOptions o = options_for(server);
    o.upload_piece_bytes = piece;
    o.upload_bodies = std::move(budget);
    return std::make_shared<const S3Client>(std::move(o));
  }

  // PUTs `paths[i]` as "k{i}", every one at once; each upload's outcome, in
  // order, or nullopt when they did not all end in time.
  std::optional<std::vector<base::Result<std::uint64_t>>> upload_all_at_once(std::shared_ptr<const S3Client> client,
                                                                             const std::vector<std::string>& paths) {
    std::vector<std::optional<base::Result<std::uint64_t>>> sizes(paths.size());
    auto all = [&]() -> boost::asio::awaitable<bool> {
      std::vector<boost::asio::awaitable<void>> ups;
      for (std::size_t i = 0; i < paths.size(); ++i) {
        ups.push_back([](std::shared_ptr<const S3Client> c, std::string path, std::size_t i,
                         std::optional<base::Result<std::uint64_t>>& out) -> boost::asio::awaitable<void> {
          out.emplace(co_await s3_upload_object(std::move(c), "bkt", fmt::format("k{}", i), std::move(path)));
        }(client, paths[i], i, sizes[i]));
      }
      co_await system::async::all_of(std::move(ups));
      co_return true;
    };
    if (!rt_.run(all(), kRunBound)) return std::nullopt;
    std::vector<base::Result<std::uint64_t>> out;
    for (auto& s : sizes) out.push_back(std::move(*s));
    return out;
  }

  base::Status download(std::shared_ptr<const S3Client> c, const std::string& key, const fs::path& to) {
    auto r = rt_.run(download_object(std::move(c), "bkt", key, to.string()), kRunBound);
    if (!r) return base::Error("the download did not end in time");
    return std::move(*r);
  }

  // Result<T> has no default value, which the runtime's future needs.
  template <typename T>
  std::optional<T> run(boost::asio::awaitable<T> task) {
    auto wrapped = [](boost::asio::awaitable<T> t) -> boost::asio::awaitable<std::optional<T>> {
      co_return co_await std::move(t);
    };
    auto r = rt_.run(wrapped(std::move(task)), kRunBound);
    if (!r) return std::nullopt;
    return std::move(*r);
  }

  // Beyond the idle limit, so that a transfer that stalls fails on that
  // limit, with its own message, rather than on this bound.
  static constexpr std::chrono::milliseconds kRunBound = std::chrono::seconds(120);

  fs::path dir_;
  vorn::testing::TestRuntime rt_;
};

FakeReply body_reply(std::string body) {
  FakeReply r;
  r.body = std::make_shared<const std::string>(std::move(body));
  return r;
}

TEST_F(TransferTest, PutObjectSendsTheSignedWholeFile) {
  FakeHttpServer server([](const auto&) { return FakeReply{}; });
  write_file(dir_ / "f", "Welcome to S3.");
  auto size = run(s3_upload_object(client_for(server), "bkt", "a//b c+d.idx", (dir_ / "f").string()));
  ASSERT_TRUE(size && size->ok()) << (size ? size->error().to_string() : "timeout");
  EXPECT_EQ(**size, 14u);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].target, "/bkt/a//b%20c%2Bd.idx");
  EXPECT_EQ(reqs[0].body, "Welcome to S3.");
  EXPECT_EQ(reqs[0].headers["content-length"], "14");
  EXPECT_EQ(reqs[0].headers["x-amz-content-sha256"], sha256_hex("Welcome to S3."));
  EXPECT_EQ(reqs[0].headers.count("content-type"), 0u);
  EXPECT_EQ(reqs[0].headers["host"], fmt::format("127.0.0.1:{}", server.port()));
  EXPECT_THAT(reqs[0].headers["authorization"],
              HasSubstr("Credential=AK/" + reqs[0].headers["x-amz-date"].substr(0, 8) +
                        "/eu-west-1/s3/aws4_request, SignedHeaders=host;x-amz-content-sha256;x-amz-date, "));
}

// A file is hashed in a first pass and sent piece by piece in a second (or
// sent from the first when it fits in one piece): every size around the
// piece's edges arrives byte for byte, with its hash and length.
TEST_F(TransferTest, PutObjectSendsFilesOfEverySizeAroundAPieceByteForByte) {
  constexpr std::size_t kPiece = 4096;
  FakeHttpServer server([](const auto&) { return FakeReply{}; });
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, kPiece - 1, kPiece, kPiece + 1, 3 * kPiece + 7}) {
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>('a' + (i * 7 + i / kPiece) % 26);
    const fs::path path = dir_ / fmt::format("f{}", size);
    write_file(path, content);
    auto r = run(s3_upload_object(piecewise_client(server, kPiece), "bkt", path.filename().string(), path.string()));
    ASSERT_TRUE(r && r->ok()) << size << ": " << (r ? r->error().to_string() : "timeout");
    EXPECT_EQ(**r, size);
    const auto reqs = server.requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.back().target, "/bkt/" + path.filename().string());
    EXPECT_TRUE(reqs.back().body == content) << size;
    EXPECT_EQ(reqs.back().headers.at("content-length"), std::to_string(size));
    EXPECT_EQ(reqs.back().headers.at("x-amz-content-sha256"), sha256_hex(content)) << size;
  }
}

// Distinct bytes at every offset, so that a piece sent twice or out of place
// shows.
std::string patterned(std::size_t size, unsigned seed = 0) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(i * 131 + (i >> 12) * 7 + seed);
  return s;
}

// Uploads of large files to a slow store: each holds its piece of the budget
// from before its hash until its request has ended, so the store never has
// more bodies under way than the budget has pieces (the others wait, holding
// no connection), and the bytes held stay within the budget, counted by the
// buffers themselves. Had an upload given its room back between pieces,
// every upload would be under way at once, each connection idle while its
// upload waits for the next piece; had it given it back at its last write,
// the next would start while the kernel still sends the last one's tail.
TEST_F(TransferTest, LargeUploadsToASlowStoreSendNoMoreAtOnceThanTheBudgetHasPieces) {
  constexpr std::size_t kPiece = 64 << 10, kPieces = 4, kBudget = kPieces * kPiece, kFile = 4u << 20;
  constexpr int kUploads = 6;
  FakeHttpServer server([](const auto&) { return FakeReply{}; }, /*keep_bodies=*/true,
                        /*record_requests=*/true, /*threads=*/2);
  server.set_body_read_rate(8u << 20);
  const std::string content = patterned(kFile);
  write_file(dir_ / "big", content);
  auto budget = system::async::ByteBudget::create(kBudget);
  auto client = piecewise_client(server, kPiece, budget);
  Payload::reset_peak_live_bytes();
  const std::size_t live_before = Payload::live_bytes();
  auto sizes = upload_all_at_once(client, std::vector<std::string>(kUploads, (dir_ / "big").string()));
  ASSERT_TRUE(sizes) << "the uploads did not end in time";
  for (const auto& s : *sizes) {
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    EXPECT_EQ(*s, kFile);
  }
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), static_cast<std::size_t>(kUploads));
  for (const auto& req : reqs) EXPECT_TRUE(req.body == content) << req.target;
  EXPECT_LE(server.peak_bodies_in_flight(), kPieces);
  EXPECT_LE(budget->peak_held(), kBudget);
  EXPECT_LE(Payload::peak_live_bytes() - live_before, kBudget);
  EXPECT_EQ(budget->held(), 0u);
}

// Every upload holds a piece's credit whatever its file's size, so that the
// budget bounds the uploads under way as well as their bytes; a file no
// larger than a piece still takes a buffer of only its own size. The credit
// is back once the upload has ended, stored or not.
TEST_F(TransferTest, EveryUploadHoldsAPiecesCreditWhateverItsSizeUntilItEnds) {
  constexpr std::size_t kPiece = 256 << 10;
  std::atomic<bool> refuse{false};
  FakeHttpServer server([&](const auto&) {
    if (!refuse) return FakeReply{};
    FakeReply r = body_reply("<Error><Code>InternalError</Code></Error>");
    r.status = 500;
    return r;
  });
  auto budget = system::async::ByteBudget::create(4 * kPiece);
  auto client = piecewise_client(server, kPiece, budget);
  const std::string content = patterned(1024);
  write_file(dir_ / "small", content);
  write_file(dir_ / "empty", "");
  Payload::reset_peak_live_bytes();
  const std::size_t live_before = Payload::live_bytes();
  for (bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "refused" : "stored");
    refuse = refused;
    for (const char* name : {"small", "empty"}) {
      const std::size_t size = std::string_view(name) == "small" ? content.size() : 0;
      auto r = run(s3_upload_object(client, "bkt", name, (dir_ / name).string()));
      ASSERT_TRUE(r) << name << ": the upload did not end in time";
      EXPECT_EQ(r->ok(), !refused) << name << ": " << (r->ok() ? "stored" : r->error().to_string());
      EXPECT_EQ(budget->held(), 0u) << name;
      ASSERT_FALSE(server.requests().empty());
      EXPECT_EQ(server.requests().back().body_size, size) << name;
    }
  }
  EXPECT_EQ(server.requests().back().body.size(), 0u);
  EXPECT_TRUE(server.requests().front().body == content);
  EXPECT_EQ(budget->peak_held(), Payload::footprint(kPiece));
  EXPECT_LE(Payload::peak_live_bytes() - live_before, Payload::footprint(content.size()));
}

// A few hundred small files go up at once to a slow store through a budget
// of a few pieces: the uploads under way never hold more connections, nor
// more open files, than the budget has pieces, since one that waits for room
// has opened neither; every one of them is stored, byte for byte. Had small
// files taken credit of only their own size, all of them would be under way
// at once. The bounds are counted on the client's side, where a connection
// or a file is opened only once its upload holds its credit and is closed
// before the credit goes back. The store's own counts lag behind: it sees a
// connection end only once its loop comes round after the answer, when the
// client may have begun the next upload already.
TEST_F(TransferTest, ManySmallUploadsToASlowStoreHoldNoMoreConnectionsThanTheBudgetHasPieces) {
  constexpr std::size_t kPiece = 64 << 10, kPieces = 8, kFile = 1000;
  constexpr int kUploads = 300;
  const std::size_t budget_bytes = kPieces * Payload::footprint(kPiece);
  // The descriptors that name one of the test's files: the uploads' files
  // open now. Read from the store's thread while the client opens and
  // closes descriptors, so one gone meanwhile is skipped.
  const std::string folder = dir_.string() + "/";
  const auto files_open = [&folder] {
    std::size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code gone;
      const fs::path target = fs::read_symlink(it->path(), gone);
      if (!gone && target.string().starts_with(folder)) ++n;
    }
    return n;
  };
  std::atomic<std::size_t> files_peak{0};
  FakeHttpServer server(
      [&](const vorn::testing::RecordedRequest&) {
        const std::size_t now = files_open();
        std::size_t peak = files_peak.load();
        while (now > peak && !files_peak.compare_exchange_weak(peak, now)) {
        }
        FakeReply r;
        r.delay = std::chrono::milliseconds(20);
        return r;
      },
      /*keep_bodies=*/true, /*record_requests=*/true, /*threads=*/2);
  for (int i = 0; i < kUploads; ++i) write_file(dir_ / fmt::format("f{}", i), patterned(kFile, i));
  auto budget = system::async::ByteBudget::create(budget_bytes);
  auto client = piecewise_client(server, kPiece, budget);
  // One upload first, so that what the client and the runtime open once is
  // open before the count starts.
  auto warm = run(s3_upload_object(client, "bkt", "warm", (dir_ / "f0").string()));
  ASSERT_TRUE(warm && warm->ok());
  HttpConnection::reset_peak_open_count();
  files_peak = 0;
  const std::size_t open_before = HttpConnection::open_count();
  std::vector<std::string> paths;
  for (int i = 0; i < kUploads; ++i) paths.push_back((dir_ / fmt::format("f{}", i)).string());
  auto sizes = upload_all_at_once(client, paths);
  ASSERT_TRUE(sizes) << "the uploads did not end in time";
  for (const auto& s : *sizes) {
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    EXPECT_EQ(*s, kFile);
  }
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), static_cast<std::size_t>(kUploads) + 1);
  for (const auto& req : reqs) {
    if (req.target.ends_with("/warm")) continue;
    const int i = std::stoi(req.target.substr(req.target.rfind("/k") + 2));
    EXPECT_TRUE(req.body == patterned(kFile, i)) << req.target;
  }
  EXPECT_LE(HttpConnection::peak_open_count() - open_before, kPieces);
  EXPECT_LE(files_peak.load(), kPieces);
  // The budget bound: uploads waited for room, which a ninth finds only
  // once eight whole pieces are held, whatever their files' sizes.
  EXPECT_GT(budget->parked_total(), 0u);
  EXPECT_EQ(budget->peak_held(), budget_bytes);
  EXPECT_EQ(budget->held(), 0u);
}

// Drives an upload's file work one job at a time from the test thread, and
// changes the file once a job has done `event` to it, before any later job
// reads or checks it again. The first read of the file (inotify's
// IN_ACCESS) is the hash pass: opening it and reading its size read none of
// its bytes. Its open (IN_OPEN) is a job of its own, before the hash pass.
class FileChange {
 public:
  FileChange(const fs::path& path, std::uint32_t event)
      : inotify_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), event_(event) {
    // Without a watch no event is seen, and the row fails on "changed".
    if (inotify_ < 0 || ::inotify_add_watch(inotify_, path.c_str(), event) < 0) {
      ADD_FAILURE() << "watching " << path << " failed: " << std::strerror(errno);
    }
  }
  ~FileChange() {
    if (inotify_ >= 0) ::close(inotify_);
  }
  FileChange(const FileChange&) = delete;
  FileChange& operator=(const FileChange&) = delete;

  // The client's blocking pool: its jobs queue here until run_until runs them.
  std::shared_ptr<system::async::BlockingRunner> pool() { return jobs_; }

  // Runs the pool's jobs until `done`, calling `change` after the first job
  // that did the event to the file; false when `change` was never called.
  bool run_until(const std::atomic<bool>& done, const std::function<void()>& change) {
    bool changed = false;
    while (!done) {
      if (pool_.run_one_for(std::chrono::milliseconds(10)) > 0 && !changed && seen()) {
        change();
        changed = true;
      }
    }
    return changed;
  }

 private:
  bool seen() {
    alignas(inotify_event) char buf[4096];
    bool seen = false;
    for (;;) {
      const ssize_t n = ::read(inotify_, buf, sizeof buf);
      if (n <= 0) return seen;
      for (ssize_t at = 0; at < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
        seen = seen || (ev->mask & event_) != 0;
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
  }

  class Jobs final : public system::async::BlockingRunner {
   public:
    explicit Jobs(boost::asio::io_context& ctx) : ctx_(ctx) {}
    void post(Job job) override {
      boost::asio::post(ctx_, [job = std::move(job)] { job(true); });
    }

   private:
    boost::asio::io_context& ctx_;
  };

  const int inotify_;
  const std::uint32_t event_;
  boost::asio::io_context pool_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{pool_.get_executor()};
  const std::shared_ptr<Jobs> jobs_ = std::make_shared<Jobs>(pool_);
};

// The read calls (read, pread and the like) the calling thread has made.
std::uint64_t thread_reads() {
  std::ifstream io("/proc/thread-self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "syscr:") return value;
  }
  ADD_FAILURE() << "no syscr in /proc/thread-self/io";
  return 0;
}

// A file that changes between its hash and its sending is never stored cut
// short, grown past what was sent, or different from its signed hash; one
// that changes between its open and its hash is stored as the hash pass read
// it, also when it grew past the buffer its size at the open asked for. The
// store here checks the hash, as object stores do. Whatever the change, the
// file is read a piece at a time, in no more than a piece's buffer.
TEST_F(TransferTest, AFileChangedDuringItsUploadIsNeverStoredOtherThanItWasHashed) {
  constexpr std::size_t kPiece = 4096;
  constexpr std::size_t kMulti = 10 * kPiece + 123, kOne = 1000;
  enum class Stored { kNothing, kAsHashed, kAsChanged, kRefusedChanged };
  struct Case {
    const char* name;
    std::size_t size;
    std::function<void(const fs::path&)> change;
    std::string error;  // empty: the upload succeeds
    Stored stored;
    // When the file changes: once the hash pass has read it, or once it has
    // been opened, before that pass.
    std::uint32_t after = IN_ACCESS;
  };
  auto resize = [](std::size_t to) { return [to](const fs::path& p) { fs::resize_file(p, to); }; };
  auto append = [](const fs::path& p) {
    std::ofstream(p, std::ios::binary | std::ios::app) << "appended";
  };
  auto append_pieces = [](const fs::path& p) {
    std::ofstream(p, std::ios::binary | std::ios::app) << patterned(3 * kPiece + 11, 5);
  };
  auto rewrite_middle = [](std::size_t size) {
    return [size](const fs::path& p) {
      std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
      f.seekp(static_cast<std::streamoff>(size / 2));
      f << "CHANGED";
    };
  };
  const std::vector<Case> cases = {
      {"several pieces, shrinks", kMulti, resize(kMulti / 2),
       fmt::format("shrank from {} to {} bytes while it was uploaded", kMulti, kMulti / 2), Stored::kNothing},
      {"several pieces, grows", kMulti, append,
       fmt::format("grew from {} to {} bytes while it was uploaded", kMulti, kMulti + 8), Stored::kNothing},
      {"several pieces, changed in place", kMulti, rewrite_middle(kMulti), "XAmzContentSHA256Mismatch",
       Stored::kRefusedChanged},
      {"one piece, shrinks", kOne, resize(kOne / 2),
       fmt::format("shrank from {} to {} bytes while it was uploaded", kOne, kOne / 2), Stored::kNothing},
      {"one piece, grows", kOne, append,
       fmt::format("grew from {} to {} bytes while it was uploaded", kOne, kOne + 8), Stored::kNothing},
      {"one piece, changed in place", kOne, rewrite_middle(kOne), "", Stored::kAsHashed},
      {"one piece at its open, grows within it before its hash", kOne, append, "", Stored::kAsChanged, IN_OPEN},
      {"one piece at its open, grows past a piece before its hash", kOne, append_pieces, "", Stored::kAsChanged,
       IN_OPEN},
      {"empty at its open, grows past a piece before its hash", 0, append_pieces, "", Stored::kAsChanged, IN_OPEN},
      {"several pieces at its open, shrinks to one before its hash", kMulti, resize(kOne), "", Stored::kAsChanged,
       IN_OPEN},
  };
  // One row at a time, a failed assertion ending only its row.
  auto check = [&](const Case& c) {
    FakeHttpServer server([](const vorn::testing::RecordedRequest& req) {
      if (sha256_hex(req.body) == req.headers.at("x-amz-content-sha256")) return FakeReply{};
      FakeReply r = body_reply("<Error><Code>XAmzContentSHA256Mismatch</Code></Error>");
      r.status = 400;
      return r;
    });
    const fs::path path = dir_ / "changes";
    const std::string content = patterned(c.size);
    write_file(path, content);
    FileChange changes(path, c.after);
    S3ClientOptions o = options_for(server);
    o.upload_piece_bytes = kPiece;
    o.upload_bodies = system::async::ByteBudget::create(4 * kPiece);
    o.blocking_pool = changes.pool();
    auto client = std::make_shared<const S3Client>(o);
    std::optional<base::Result<std::uint64_t>> r;
    std::atomic<bool> done{false};
    Payload::reset_peak_live_bytes();
    const std::size_t live_before = Payload::live_bytes();
    std::thread upload([&] {
      r = run(s3_upload_object(client, "bkt", "k", path.string()));
      done = true;
    });
    // The file work runs on this thread: its reads are this thread's.
    const std::uint64_t reads_before = thread_reads();
    const bool changed = changes.run_until(done, [&] { c.change(path); });
    const std::uint64_t reads = thread_reads() - reads_before;
    upload.join();
    EXPECT_TRUE(changed);
    // No file here is more than a dozen pieces, read twice; a hash pass
    // read through a buffer of the size the file had at its open (a byte,
    // for an empty one) would cost thousands.
    EXPECT_LT(reads, 100u);
    // A buffer replaced midway is freed before the next is taken.
    EXPECT_LE(Payload::peak_live_bytes() - live_before, Payload::footprint(kPiece));
    ASSERT_TRUE(r) << "the upload did not end in time";
    if (c.error.empty()) {
      EXPECT_TRUE(r->ok()) << r->error().to_string();
    } else {
      ASSERT_FALSE(r->ok());
      EXPECT_THAT(r->error().to_string(), HasSubstr(c.error));
    }
    EXPECT_EQ(o.upload_bodies->held(), 0u);
    const auto reqs = server.requests();
    switch (c.stored) {
      case Stored::kNothing:
        EXPECT_TRUE(reqs.empty());
        break;
      case Stored::kAsHashed:
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_TRUE(reqs[0].body == content);
        break;
      case Stored::kAsChanged:
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].body.size(), fs::file_size(path));
        EXPECT_TRUE(reqs[0].body == read_file(path));
        EXPECT_FALSE(reqs[0].body == content);
        break;
      case Stored::kRefusedChanged:
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].body.size(), content.size());
        EXPECT_FALSE(reqs[0].body == content);
        EXPECT_EQ(reqs[0].headers.at("x-amz-content-sha256"), sha256_hex(content));
        break;
    }
    fs::remove(path);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    check(c);
  }
}

TEST_F(TransferTest, VirtualHostAddressingPutsTheBucketInTheHost) {
  FakeHttpServer server([](const auto&) { return body_reply("x"); });
  ASSERT_TRUE(download(client_for(server, false), "k/1", dir_ / "out").ok());
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/k/1");
  EXPECT_EQ(reqs[0].headers["host"], fmt::format("bkt.127.0.0.1:{}", server.port()));
  EXPECT_EQ(reqs[0].headers.count("range"), 0u);
}

TEST_F(TransferTest, UploadOfMissingFileSendsNothing) {
  FakeHttpServer server([](const auto&) { return FakeReply{}; });
  const std::string path = (dir_ / "missing").string();
  auto r = run(s3_upload_object(client_for(server), "bkt", "k", path));
  ASSERT_TRUE(r && !r->ok());
  EXPECT_EQ(r->error().message(), "Open " + path + " failed");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(TransferTest, FailedPutCarriesTheServersAnswer) {
  FakeHttpServer server([](const auto&) {
    FakeReply r = body_reply("<Error><Code>InternalError</Code><Message>We had a problem</Message></Error>");
    r.status = 500;
    return r;
  });
  write_file(dir_ / "f", "x");
  const std::string path = (dir_ / "f").string();
  auto r = run(s3_upload_object(client_for(server), "bkt", "p/k", path));
  ASSERT_TRUE(r && !r->ok());
  EXPECT_EQ(r->error().message(), "Upload " + path + " to S3 as p/k failed, bucket=bkt");
  EXPECT_THAT(r->error().to_string(), HasSubstr("HTTP 500 Internal Server Error, code=InternalError, message=We had a problem"));
}

TEST_F(TransferTest, FailedGetCreatesNoFile) {
  FakeHttpServer server([](const auto&) {
    FakeReply r = body_reply("<Error><Code>NoSuchKey</Code></Error>");
    r.status = 404;
    return r;
  });
  auto st = download(client_for(server), "k", dir_ / "out");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "Failed to get_object: bucket=bkt, key=k");
  EXPECT_EQ(st.error().kind(), base::ErrorKind::kNotFound);
  EXPECT_FALSE(fs::exists(dir_ / "out"));
}

TEST_F(TransferTest, ServerErrorStatusIsAnError) {
  FakeHttpServer server([](const auto&) {
    FakeReply r = body_reply("oops");
    r.status = 500;
    return r;
  });
  auto st = download(client_for(server), "k", dir_ / "out");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "Failed to get_object: bucket=bkt, key=k");
  EXPECT_THAT(st.error().to_string(), HasSubstr("HTTP 500"));
  EXPECT_FALSE(fs::exists(dir_ / "out"));
}

TEST_F(TransferTest, BodyShorterThanItsLengthFailsAndKeepsThePart) {
  const std::string body(20000, 'z');
  FakeHttpServer server([&](const auto&) {
    FakeReply r = body_reply(body);
    r.mode = FakeReply::Mode::kCloseAfterBody;
    r.cut_after = 12345;
    return r;
  });
  const fs::path out = dir_ / "out";
  auto st = download(client_for(server), "k", out);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "Failed to read from S3 and write to local file: bucket=bkt, key=k, local_file=" +
                                      out.string());
  const std::string part = read_file(out);
  EXPECT_EQ(part.size(), 12345u);
  EXPECT_TRUE(body.starts_with(part));
}

// A whole body in one call: exact bytes whether the first room fits it or
// has to grow, and an answer cut short of its length is an error. The
// string keeps no more room than the body and its end byte (or the first
// 64 KiB): it lives as long as the object's lines are being decoded. A body
// without a length, whose room doubles as it arrives, keeps no more than a
// fixed spare beyond itself.
TEST_F(TransferTest, ReadToEndGivesTheWholeBodyOrFails) {
  struct Case {
    const char* name;
    std::size_t size;
    std::size_t first_room;  // the cap on the room the announced length sizes
    std::optional<std::size_t> cut_after;
    std::size_t chunk_bytes = 0;  // chunked, without a length
    std::size_t spare = 1;        // room allowed beyond the body
  };
  const std::vector<Case> cases = {
      {"empty", 0, 64u << 20, std::nullopt},
      {"one byte", 1, 64u << 20, std::nullopt},
      {"a few MiB, room from the length", (3u << 20) + 7, 64u << 20, std::nullopt},
      {"a few MiB, the room grows", (3u << 20) + 7, 10, std::nullopt},
      {"cut short", 200000, 64u << 20, 123457},
      {"a few MiB without a length", (3u << 20) + 7, 64u << 20, std::nullopt, 100000, 64 * 1024},
      {"just past a doubling without a length", (2u << 20) + 1, 64u << 20, std::nullopt, 65536, 64 * 1024},
      {"empty without a length", 0, 64u << 20, std::nullopt, 4096, 64 * 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body(c.size, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 131 + (i >> 10));
    FakeHttpServer server([&](const auto&) {
      FakeReply r = body_reply(body);
      if (c.cut_after) {
        r.mode = FakeReply::Mode::kCloseAfterBody;
        r.cut_after = *c.cut_after;
      }
      r.chunk_bytes = c.chunk_bytes;
      return r;
    });
    auto got = run([](std::shared_ptr<const S3Client> client, std::size_t room) -> boost::asio::awaitable<base::Result<std::string>> {
      auto object = co_await client->get_object("bkt", "k");
      if (!object.ok()) co_return std::move(object).error();
      auto all = co_await object->read_to_end(room);
      co_return all;
    }(client_for(server), c.first_room));
    ASSERT_TRUE(got.has_value()) << "the read did not end in time";
    if (c.cut_after) {
      ASSERT_FALSE(got->ok());
      EXPECT_THAT(got->error().to_string(), HasSubstr("closed before the whole message arrived"));
    } else {
      ASSERT_TRUE(got->ok()) << got->error().to_string();
      EXPECT_TRUE(**got == body) << "got " << (*got)->size() << " bytes of " << body.size();
      EXPECT_LE((*got)->capacity(), std::max<std::size_t>(body.size() + c.spare, 64 * 1024));
    }
  }
}

TEST_F(TransferTest, StalledAnswersHitTheIdleLimit) {
  for (auto mode : {FakeReply::Mode::kStallBeforeHead, FakeReply::Mode::kStallAfterHead}) {
    FakeHttpServer server([&](const auto&) {
      FakeReply r = body_reply("never sent");
      r.mode = mode;
      return r;
    });
    auto st = download(client_for(server, true, std::chrono::milliseconds(300)), "k", dir_ / "out");
    ASSERT_FALSE(st.ok());
    EXPECT_THAT(st.error().to_string(), HasSubstr("no progress from the S3 server for 300 ms"))
        << st.error().to_string();
    // Past the head the file exists, before it nothing was created.
    EXPECT_EQ(fs::exists(dir_ / "out"), mode == FakeReply::Mode::kStallAfterHead);
    fs::remove(dir_ / "out");
  }
}

TEST_F(TransferTest, DownloadReplacesALongerFileAndHandlesEmptyObjects) {
  FakeHttpServer server([](const auto& req) { return body_reply(req.target == "/bkt/empty" ? "" : "short"); });
  const fs::path out = dir_ / "out";
  write_file(out, std::string(100000, 'o'));
  ASSERT_TRUE(download(client_for(server), "k", out).ok());
  EXPECT_EQ(read_file(out), "short");
  ASSERT_TRUE(download(client_for(server), "empty", out).ok());
  EXPECT_TRUE(fs::exists(out));
  EXPECT_EQ(fs::file_size(out), 0u);
}

TEST_F(TransferTest, DownloadIntoMissingFolderFailsAfterTheGet) {
  FakeHttpServer server([](const auto&) { return body_reply("x"); });
  const fs::path out = dir_ / "no" / "such" / "out";
  auto st = download(client_for(server), "k", out);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "Failed to create local file=" + out.string());
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(TransferTest, UnusableEndpointFailsEachRequest) {
  S3ClientOptions o;
  o.endpoint = "localhost:9000";
  auto client = std::make_shared<const S3Client>(o);
  auto st = download(client, "k", dir_ / "out");
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().to_string(), HasSubstr("Invalid S3 endpoint \"localhost:9000\""));
}

}  // namespace
}  // namespace vorn::common::s3
