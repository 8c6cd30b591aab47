// Whole-object transfers of 256 MiB against an in-process HTTP server on
// 127.0.0.1, beside curl moving the same bytes to the same server.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "testing/runtime/test_runtime.h"
#include "testing/s3/fake_http_server.h"
#include "vorn_common/s3/transfer.h"

namespace {

namespace fs = std::filesystem;
using vorn::common::s3::S3Client;
using vorn::common::s3::S3ClientOptions;
using vorn::testing::FakeHttpServer;
using vorn::testing::FakeReply;

constexpr std::size_t kObjectSize = 256u << 20;

// Shared by the benchmarks: the object in memory, the server that hands it out, a directory with
// the same bytes as a file, and the runtime that drives the client's coroutines.
struct Fixture {
  std::shared_ptr<const std::string> body;
  std::unique_ptr<FakeHttpServer> server;
  fs::path dir;
  vorn::testing::TestRuntime rt{2};

  Fixture() {
    auto data = std::make_shared<std::string>(kObjectSize, '\0');
    // The bytes repeat every 256 within a 4 KiB block, and each block is shifted by one from the
    // block before: byte 0 is 0 and byte 4096 is 1. The whole pattern starts again after 1 MiB.
    for (std::size_t i = 0; i < data->size(); ++i) (*data)[i] = static_cast<char>(i * 131 + (i >> 12));
    body = data;
    // The handler holds its own reference to the body, and a reply takes another, so a GET does
    // not copy the 256 MiB. Other methods get a default reply.
    server = std::make_unique<FakeHttpServer>(
        [b = body](const vorn::testing::RecordedRequest& req) {
          FakeReply r;
          if (req.method == "GET") r.body = b;
          return r;
        },
        /*keep_bodies=*/false);
    std::string tmpl = (fs::temp_directory_path() / "vorn-s3-bench-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters in place, so the path is only valid
    // after this call.
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    // The temporary stream closes at the end of the statement, so the upload source is complete on
    // disk before a benchmark opens it.
    std::ofstream(dir / "up", std::ios::binary).write(body->data(), static_cast<std::streamsize>(body->size()));
  }
  ~Fixture() { fs::remove_all(dir); }

  std::shared_ptr<const S3Client> client() const {
    S3ClientOptions o;
    o.endpoint = server->endpoint();
    o.region = "us-east-1";
    o.access_key = "AK";
    o.secret_key = "SK";
    return std::make_shared<const S3Client>(std::move(o));
  }
};

// Built on the first call and kept until the process exits. Benchmarks call it before their timed
// loop, so filling the object and writing the file are not measured.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// Returns the number after `field` in the process status, or -1 if no line starts with it. The
// field includes its colon; strtol skips the blanks and stops at the unit, so "VmRSS:  2048 kB"
// gives 2048.
long rss_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
  }
  return -1;
}

// On Linux, writing 5 here sets the peak resident size back to the current one. Without it VmHWM
// would still show the highest point of earlier work.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_Download(benchmark::State& state) {
  Fixture& f = fixture();
  auto client = f.client();
  reset_peak_rss();
  // Taken after the fixture exists, so the object it holds in memory is not counted as growth. The
  // server runs in this process, so its own buffers during the transfer are.
  const long before = rss_kib("VmRSS:");
  for (auto _ : state) {
    auto st = f.rt.run(vorn::common::s3::download_object(client, "bkt", "obj", (f.dir / "down").string()),
                       std::chrono::minutes(2));
    if (!st || !st->ok()) state.SkipWithError("download failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kObjectSize));
  // Both readings are in KiB: a start of 300000 and a peak of 320480 report 20 MiB.
  state.counters["peak_rss_growth_MiB"] = static_cast<double>(rss_kib("VmHWM:") - before) / 1024.0;
}

void BM_Upload(benchmark::State& state) {
  Fixture& f = fixture();
  auto client = f.client();
  for (auto _ : state) {
    // The client and path are taken by value, so they live in the coroutine frame for as long as
    // the upload runs.
    auto task = [](std::shared_ptr<const S3Client> c, std::string path)
        -> boost::asio::awaitable<std::optional<vorn::base::Result<std::uint64_t>>> {
      std::string bucket = "bkt", key = "obj";
      auto r = co_await vorn::common::s3::s3_upload_object(std::move(c), std::move(bucket), std::move(key),
                                                           std::move(path));
      co_return r;
    };
    auto r = f.rt.run(task(client, (f.dir / "up").string()), std::chrono::minutes(2));
    // Checks from the outside in: no result from the run, an empty optional, then a failed upload.
    // Each dereference relies on the check before it.
    if (!r || !*r || !(*r)->ok()) state.SkipWithError("upload failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kObjectSize));
}

void BM_CurlDownload(benchmark::State& state) {
  Fixture& f = fixture();
  // With -f curl exits non-zero on an HTTP error status, which is what the loop tests. Each
  // iteration also pays for starting a shell and curl.
  const std::string cmd =
      fmt::format("curl -sf -o {} {}/bkt/obj", (f.dir / "curl-down").string(), f.server->endpoint());
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kObjectSize));
}

void BM_CurlUpload(benchmark::State& state) {
  Fixture& f = fixture();
  // No "Expect: 100-continue" wait: the server answers after the body.
  const std::string cmd = fmt::format("curl -sf -H 'Expect:' -o /dev/null -T {} {}/bkt/obj",
                                      (f.dir / "up").string(), f.server->endpoint());
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kObjectSize));
}

// A change-log object's worth (3 MiB, as the reader fetches them): the
// GET and the body read into one string, the reader's way, beside curl.
constexpr std::size_t kChangeLogObject = 3u << 20;

// The body must be declared before the server, since members are initialized in that order and the
// handler copies the pointer.
struct SmallObject {
  std::shared_ptr<const std::string> body =
      std::make_shared<const std::string>(kChangeLogObject, 'x');
  FakeHttpServer server{[b = body](const vorn::testing::RecordedRequest&) {
                          FakeReply r;
                          r.body = b;
                          return r;
                        },
                        /*keep_bodies=*/false, /*record_requests=*/false};
};

void BM_GetChangeLogObject(benchmark::State& state) {
  // Static, so the server is set up once even if the benchmark function is entered again.
  static SmallObject object;
  Fixture& f = fixture();
  S3ClientOptions o;
  o.endpoint = object.server.endpoint();
  o.region = "us-east-1";
  o.access_key = "AK";
  o.secret_key = "SK";
  auto client = std::make_shared<const S3Client>(std::move(o));
  auto get = [](std::shared_ptr<const S3Client> c) -> boost::asio::awaitable<std::size_t> {
    auto body = co_await c->get_object("bkt", "obj");
    // Failures come back as size 0, which can't equal the expected size, so the one comparison in
    // the loop catches errors and short bodies alike.
    if (!body.ok()) co_return 0;
    auto all = co_await body->read_to_end();
    co_return all.ok() ? all->size() : 0;
  };
  for (auto _ : state) {
    auto got = f.rt.run(get(client), std::chrono::minutes(1));
    if (!got || *got != kChangeLogObject) state.SkipWithError("GET failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChangeLogObject));
}

void BM_CurlChangeLogObject(benchmark::State& state) {
  static SmallObject object;
  const std::string cmd = fmt::format("curl -sf -o /dev/null {}/bkt/obj", object.server.endpoint());
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChangeLogObject));
}

// Wall time is used because much of the work happens outside the benchmark's own thread, in the
// server, the runtime or a curl process, where its CPU time would not show it.
BENCHMARK(BM_GetChangeLogObject)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlChangeLogObject)->Iterations(50)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Download)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlDownload)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Upload)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlUpload)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
