// One import end to end against s3rver on 127.0.0.1: an import file of
// 1,000,000 rows of the sample table (bigint key, a body of 8-16 words and a
// title of 2-4 words from a 20,000-word vocabulary) is put into s3rver, then
//   curl    a signed GET of the same object to /dev/null (the floor: what
//           fetching the bytes alone costs on this machine);
//   write   `Writer::write` whole: download, decoding, indexing, finalize,
//           upload and the AppendBaseFragMeta registration with the fake
//           meta service, in wall time and in process CPU time;
//   decode  the same bytes read from memory through `File::next` alone
//           (record framing and row decoding), in process CPU time.
// The aim: decoding takes less than 15% of the CPU of the whole write.
//
//   build/x/bench/import_e2e_bench [rows]
//
// Needs the test peers (scripts/setup.sh) for s3rver and curl on the PATH.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "testing/fake_meta_service/fake_meta_service.h"
#include "testing/import_file/import_file_builder.h"
#include "testing/runtime/test_runtime.h"
#include "testing/s3/s3rver.h"
#include "testing/temp_dir/temp_dir.h"
#include "vorn_import/file.h"
#include "vorn_import/writer.h"
#include "vorn_shard/utils/frag_id/fake_frag_id_generator.h"
#include "vorn_shard/utils/meta_client/meta_client.h"
#include "vorn_shard/utils/s3/upload_frag.h"

namespace {

namespace tf = vorn::testing::import_file;
using vorn::grpc::MetaMethod;
using Clock = std::chrono::steady_clock;

constexpr int64_t kTable = 42, kIndex = 7;
constexpr const char* kBucket = "bench";
constexpr const char* kKey = "import/part-0001.kv";

std::string build_file(uint64_t rows) {
  std::mt19937 rng(11);
  std::vector<std::string> words;
  for (int i = 0; i < 20000; ++i) {
    std::string w;
    for (int n = 3 + static_cast<int>(rng() % 8); n > 0; --n) w.push_back(static_cast<char>('a' + rng() % 26));
    words.push_back(std::move(w));
  }
  auto text = [&](int min_words, int spread) {
    std::string out;
    for (int n = min_words + static_cast<int>(rng() % spread); n > 0; --n) {
      if (!out.empty()) out.push_back(' ');
      out += words[rng() % words.size()];
    }
    return out;
  };
  tf::ImportFileBuilder b;
  b.description(tf::table_json(tf::sample_table())).doc_version(1);
  for (uint64_t i = 0; i < rows; ++i) {
    b.record(tf::record_key(kTable, tf::datum_int(static_cast<int64_t>(i))),
             tf::row_v2({{2, text(8, 9)}, {3, text(2, 3)}}));
  }
  return b.bytes();
}

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::string loadavg() {
  std::ifstream in("/proc/loadavg");
  std::string line;
  std::getline(in, line);
  return line;
}

// Reads every row of `bytes` through File::next, as the writer's loop does
// before it builds documents; gives the row count, or -1 on an error.
boost::asio::awaitable<void> decode_all(const std::string* bytes, int64_t* rows) {
  auto file = co_await vorn::importing::File::from_source(
      std::make_unique<vorn::importing::MemoryByteSource>(*bytes, 256 * 1024), kIndex);
  if (!file.ok()) {
    *rows = -1;
    co_return;
  }
  zedo_query_datatype::EvalContext ctx;
  for (;;) {
    auto row = co_await file->next(ctx);
    if (!row.ok()) {
      *rows = -1;
      co_return;
    }
    if (std::holds_alternative<vorn::importing::EndOfFile>(*row)) co_return;
    ++*rows;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
  vorn::testing::TempDir dir("import-e2e-bench");
  auto s3rver = vorn::testing::S3rver::start((dir.path() / "s3").string(), {kBucket});
  auto meta = vorn::testing::FakeMetaService::start();
  if (!s3rver.ok() || !meta.ok()) {
    fmt::print(stderr, "peers did not start\n");
    return 1;
  }
  vorn::testing::TestRuntime rt(2);
  auto pool_r = vorn::system::async::BlockingPool::start(2, "bench-pool");
  if (!pool_r.ok()) return 1;
  std::shared_ptr<vorn::system::async::BlockingPool> pool(std::move(*pool_r));
  vorn::shard::config::S3Config sc;
  sc.endpoint = s3rver->endpoint();
  sc.region = "us-east-1";
  sc.access_key = vorn::testing::S3rver::kAccessKey;
  sc.secret_key = vorn::testing::S3rver::kSecretKey;
  auto s3 = vorn::shard::utils::s3::new_s3_client(sc);

  const auto build_start = Clock::now();
  const std::string bytes = build_file(rows);
  const double mib = static_cast<double>(bytes.size()) / (1 << 20);
  {
    auto put = [](std::shared_ptr<const vorn::common::s3::S3Client> c,
                  const std::string* body) -> boost::asio::awaitable<std::string> {
      vorn::base::Status st = co_await c->put_object(kBucket, kKey, vorn::common::s3::Payload::copy_of(*body));
      co_return st.ok() ? "" : st.error().to_string();
    };
    auto r = rt.run(put(s3, &bytes), std::chrono::seconds(600));
    if (!r || !r->empty()) {
      fmt::print(stderr, "put failed: {}\n", r ? *r : "timeout");
      return 1;
    }
  }
  fmt::print("setup: {} rows, {:.1f} MiB built and put in {:.1f} s\n", rows, mib, since(build_start));

  // curl: the same object, signed the same way as the client signs.
  const std::string cmd = fmt::format(
      "curl -sf -H 'x-amz-content-sha256: UNSIGNED-PAYLOAD' --aws-sigv4 'aws:amz:us-east-1:s3' -u {}:{} -o /dev/null "
      "{}/{}/{}",
      vorn::testing::S3rver::kAccessKey, vorn::testing::S3rver::kSecretKey, s3rver->endpoint(), kBucket, kKey);
  const auto curl_t0 = Clock::now();
  if (std::system(cmd.c_str()) != 0) {
    fmt::print(stderr, "curl failed: {}\n", cmd);
    return 1;
  }
  const double curl_s = since(curl_t0);

  // The import, whole.
  auto client = vorn::grpc::MetaServiceClient::connect("http://" + (*meta)->endpoint());
  vorn::importing::Writer w;
  w.bucket = kBucket;
  w.key = kKey;
  w.upload_prefix = "frags";
  w.uploader_label = "bench";
  w.local_data_path = (dir.path() / "data").string();
  w.index_num_threads = 2;
  w.index_mem_budget = 256'000'000;
  w.s3_client = s3;
  w.path_generator = std::make_shared<vorn::shard::utils::frag_id::FragPathGenerator>(
      w.local_data_path, std::make_unique<vorn::shard::utils::frag_id::FakeFragIDGenerator>(100));
  w.table_id = kTable;
  w.index_id = kIndex;
  w.runtime = vorn::shard::writer::UploaderRuntime{rt.executor(), pool};
  auto write = [](const vorn::importing::Writer* w,
                  vorn::shard::utils::GrpcMetaClient mc) -> boost::asio::awaitable<std::string> {
    vorn::base::Status st = co_await w->write(std::move(mc));
    co_return st.ok() ? "" : st.error().to_string();
  };
  const double write_cpu0 = cpu_seconds();
  const auto write_t0 = Clock::now();
  auto written = rt.run(write(&w, vorn::shard::utils::GrpcMetaClient(*client)), std::chrono::seconds(1800));
  const double write_s = since(write_t0);
  const double write_cpu = cpu_seconds() - write_cpu0;
  if (!written || !written->empty()) {
    fmt::print(stderr, "write failed: {}\n", written ? *written : "timeout");
    return 1;
  }
  auto bases = (*meta)->decoded_requests<vorn::AppendBaseFragMetaRequest>(MetaMethod::kAppendBaseFragMeta);
  if (bases.size() != 1 || bases[0].frag_metas_size() != 1) {
    fmt::print(stderr, "expected one registered fragment, saw {} requests\n", bases.size());
    return 1;
  }
  const uint64_t registered = bases[0].frag_metas(0).property().count();

  // Decoding alone, on one thread, from memory.
  int64_t decoded = 0;
  const double decode_cpu0 = cpu_seconds();
  {
    boost::asio::io_context io;
    boost::asio::co_spawn(io, decode_all(&bytes, &decoded), boost::asio::detached);
    io.run();
  }
  const double decode_cpu = cpu_seconds() - decode_cpu0;
  if (decoded != static_cast<int64_t>(rows)) {
    fmt::print(stderr, "decoding read {} rows of {}\n", decoded, rows);
    return 1;
  }

  const double share = decode_cpu / write_cpu;
  fmt::print("load: {}\n", loadavg());
  fmt::print("curl GET of the file: {:.2f} s ({:.1f} MiB/s)\n", curl_s, mib / curl_s);
  fmt::print("write (download, decode, index, finalize, upload, register): {:.2f} s, {:.0f} rows/s, {:.1f} MiB/s, "
             "{} rows registered\n",
             write_s, static_cast<double>(rows) / write_s, mib / write_s, registered);
  fmt::print("write/curl time: {:.1f}x\n", write_s / curl_s);
  fmt::print("process CPU: write {:.2f} s, decoding alone {:.2f} s ({:.0f} rows/s)\n", write_cpu, decode_cpu,
             static_cast<double>(rows) / decode_cpu);
  fmt::print("decoding share of the write's CPU: {:.1f}% (aim < 15%)\n", 100.0 * share);
  return share < 0.15 ? 0 : 2;
}
