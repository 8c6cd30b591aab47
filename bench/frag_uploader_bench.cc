// Fragment upload throughput to s3rver on 127.0.0.1, beside curl -T sending
// the same files to the same server. Fixed workload: kFrags fragments of
// kDocs documents each. Every fragment also gets a twin built from the same
// documents and finalized here, whose files curl uploads (same names and
// sizes up to a few bytes of segment ids).
//
// Figures:
//   uploader  one fragment at a time, the upload phase as the uploader
//             measures it ("upload_elapsed"), bytes from its FragMeta;
//   curl      all files of one twin in one curl process (one connection
//             reused), signed the same way, one fragment at a time;
//   pipeline  all fragments sent at once, from the send to the last
//             registration, finalize included (for information).
// Aim: uploader throughput at least half of curl's.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "testing/fake_meta_service/fake_meta_service.h"
#include "testing/log_capture/log_capture.h"
#include "testing/runtime/test_runtime.h"
#include "testing/s3/s3rver.h"
#include "testing/temp_dir/temp_dir.h"
#include "vorn_shard/utils/s3/frag_files.h"
#include "vorn_shard/utils/s3/upload_frag.h"
#include "vorn_shard/utils/schema/index_meta.h"
#include "vorn_shard/utils/schema/test_columns.h"
#include "vorn_shard/writer/frag_uploader.h"

namespace {

using namespace vorn::shard;
using vorn::grpc::MetaMethod;
using Clock = std::chrono::steady_clock;

// The pipeline phase also uses this count to pick its own registrations off the end of the request
// list.
constexpr int kFrags = 6;
constexpr int kDocs = 20000;
const std::string kBucket = "bench";

// Members initialize in declaration order and each builds on those above it: schema comes from
// meta, and fields is resolved from both. The folder is declared first, so it is destroyed last.
struct Bench {
  vorn::testing::TempDir dir{"vorn-upload-bench"};
  utils::schema::IndexMeta meta{{utils::schema::test_columns::col(2, 15)},
                                {utils::schema::test_columns::col(1, 8, 0, true)}};
  fulmex::schema::Schema schema = *meta.build_index_schema();
  writer::DocFields fields = *writer::DocFields::resolve(schema, meta.index_columns(), meta.pk_columns());
  std::vector<std::string> words;

  Bench() {
    // The fixed seed gives the same vocabulary on every run, so results of two runs can be
    // compared.
    std::mt19937 rng(7);
    for (int i = 0; i < 50000; ++i) {
      std::string w;
      // The first draw sets the length, 3 to 10 letters: a remainder of 5 gives 8. Repeated words
      // are kept.
      for (int n = 3 + static_cast<int>(rng() % 8); n > 0; --n) w.push_back(static_cast<char>('a' + rng() % 26));
      words.push_back(w);
    }
  }

  // Gives a filled fragment that is not finalized yet. Its documents depend only on the seed, so
  // two calls with one seed and different paths give the uploader and curl the same content. Any
  // failure ends the process.
  writer::FragWriter frag(const std::string& root, const std::string& path, uint32_t seed) {
    writer::FragWriterBuilder b;
    b.local_data_path(root).frag_path(path).schema(schema).index_num_threads(1).index_mem_budget(200'000'000)
        .is_base(false).cdc_s3_last_file("cdc/CDC1.json");
    auto f = b.build();
    if (!f.ok()) {
      fmt::print(stderr, "build failed: {}\n", f.error().to_string());
      std::exit(1);
    }
    // Each call has its own generator, so the text does not depend on how many fragments were
    // built before.
    std::mt19937 rng(seed);
    for (int d = 0; d < kDocs; ++d) {
      writer::RawDoc raw;
      std::string text;
      // Words average 6.5 letters plus a space, so 120 of them make about 900 bytes, or some 18 MB
      // of text per fragment.
      for (int w = 0; w < 120; ++w) {
        text += words[rng() % words.size()];
        text += ' ';
      }
      raw.index_column_values = {{2, std::move(text)}};
      // The ids 2 and 1 must match the columns declared in meta. The document number is both key
      // and handle (42 gives h00000042), so no handle repeats within a fragment.
      raw.pk_column_values = {{1, std::to_string(d)}};
      auto doc = writer::FulmexDoc::create(fmt::format("h{:08}", d), 1, raw, fields);
      if (!doc.ok() || !f->add_fulmex_doc(std::move(*doc)).ok()) std::exit(1);
    }
    return std::move(*f);
  }
};

double mib(uint64_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

}  // namespace

int main() {
  Bench bench;
  const std::string s3_dir = (bench.dir / "s3").string();
  auto s3rver = vorn::testing::S3rver::start(s3_dir, {kBucket});
  auto meta = vorn::testing::FakeMetaService::start();
  if (!s3rver.ok() || !meta.ok()) {
    fmt::print(stderr, "peers did not start\n");
    return 1;
  }
  // Has to exist before the first upload, because the upload times are read from the captured
  // lines.
  vorn::testing::LogCapture logs;
  vorn::testing::TestRuntime rt(4);
  auto pool = std::shared_ptr<vorn::system::async::BlockingPool>(
      std::move(*vorn::system::async::BlockingPool::start(2, "bench-blocking")));
  vorn::shard::config::S3Config sc;
  sc.endpoint = s3rver->endpoint();
  sc.region = "us-east-1";
  sc.access_key = vorn::testing::S3rver::kAccessKey;
  sc.secret_key = vorn::testing::S3rver::kSecretKey;
  auto s3 = utils::s3::new_s3_client(sc);
  auto client = vorn::grpc::MetaServiceClient::connect("http://" + (*meta)->endpoint());
  const std::string root = (bench.dir / "data").string();
  const std::string twins = (bench.dir / "twins").string();

  // Queues all the given fragments, gives up the sender, then blocks until the uploader's shutdown
  // completes. The caller can therefore read logs and registrations right after it returns.
  auto run_uploader = [&](std::vector<writer::FragWriter> frags) {
    auto [tx, rx] = vorn::system::async::channel<writer::FragWriter>(100);
    writer::UploaderRuntime urt{rt.executor(), pool};
    auto up = writer::FragUploader<utils::GrpcMetaClient>::create(urt, 1, 2, 3, "bench", utils::GrpcMetaClient(*client),
                                                                  s3, kBucket, "pre", std::move(rx));
    for (auto& f : frags) {
      // A send that fails is not retried, so the batch has to fit the channel's capacity of 100;
      // the largest one here is kFrags.
      if (!tx.try_send(std::move(f)).ok()) std::exit(1);
    }
    {
      // Destroys the only sender before shutdown starts, so nothing more can be queued.
      auto dropped = std::move(tx);
    }
    // The uploader is passed by value, so the coroutine owns it until shutdown ends. The returned
    // true lets the caller tell completion from a timeout.
    auto task = [](writer::FragUploader<utils::GrpcMetaClient> u) -> boost::asio::awaitable<bool> {
      co_await std::move(u).shutdown();
      co_return true;
    };
    if (!rt.run(task(std::move(up)), std::chrono::minutes(10))) std::exit(1);
  };

  // One fragment at a time, beside curl on its twin.
  const std::regex elapsed_re("upload_elapsed=([0-9]+)ms");
  // Bytes and times are summed over all fragments, so each rate is total over total and not a mean
  // of per-fragment rates.
  double up_bytes = 0, up_ms = 0, curl_bytes = 0, curl_ms = 0;
  for (int i = 0; i < kFrags; ++i) {
    const std::string path = fmt::format("{}/t_1/i_2/f_{}", root, i);
    const std::string twin_path = fmt::format("{}/t_1/i_2/f_{}", twins, i);
    // The same seed as the measured fragment below. Building and finalizing the twin happens
    // outside both timings.
    writer::FragWriter twin = bench.frag(twins, twin_path, 100 + i);
    auto out = twin.finalize();
    if (!out.ok()) return 1;
    std::vector<writer::FragWriter> one;
    one.push_back(bench.frag(root, path, 100 + i));
    // Marks where this run's log lines begin, so the times of earlier fragments are not added
    // again.
    const size_t before = logs.lines().size();
    run_uploader(std::move(one));
    auto lines = logs.lines();
    for (size_t l = before; l < lines.size(); ++l) {
      std::smatch m;
      // A line with "upload_elapsed=37ms" adds 37; lines without the field are passed over.
      if (std::regex_search(lines[l], m, elapsed_re)) up_ms += std::stod(m[1]);
    }
    auto reqs = (*meta)->decoded_requests<vorn::AppendDeltaFragMetaRequest>(MetaMethod::kAppendDeltaFragMeta);
    // The list also holds earlier fragments' requests; the last one belongs to the fragment just
    // sent.
    up_bytes += static_cast<double>(reqs.back().frag_metas(0).property().size());

    auto files = utils::s3::list_all_files_in_relative(twin_path);
    if (!files.ok()) return 1;
    utils::s3::filter_files_by_seg_ids(*files, out->seg_ids);
    // The empty Expect header stops curl from waiting for a "100 Continue" before sending a body,
    // and -f turns an HTTP error status into a failure.
    std::string cmd = fmt::format("curl -sf -H 'Expect:' -H 'x-amz-content-sha256: UNSIGNED-PAYLOAD' --aws-sigv4 'aws:amz:us-east-1:s3' -u {}:{}",
                                  vorn::testing::S3rver::kAccessKey, vorn::testing::S3rver::kSecretKey);
    for (const auto& f : *files) {
      // Each upload needs its own -o, since curl pairs one output with one URL. Fragment 2 goes
      // under bench/curl/f_2/.
      cmd += fmt::format(" -o /dev/null -T {}/{} {}/{}/curl/f_{}/{}", twin_path, f, s3rver->endpoint(), kBucket, i, f);
      curl_bytes += static_cast<double>(std::filesystem::file_size(twin_path + "/" + f));
    }
    // Starts once the command is complete, so listing files and reading sizes is not counted, but
    // starting the shell and curl is.
    const auto t0 = Clock::now();
    if (std::system(cmd.c_str()) != 0) {
      fmt::print(stderr, "curl failed: {}\n", cmd);
      return 1;
    }
    curl_ms += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  }

  // All fragments at once, finalize included.
  std::vector<writer::FragWriter> all;
  // Paths f_100 to f_105 stay clear of f_0 to f_5 used above, while the seeds repeat, so the
  // documents are the same. Indexing them ends before the clock starts.
  for (int i = 0; i < kFrags; ++i) all.push_back(bench.frag(root, fmt::format("{}/t_1/i_2/f_{}", root, 100 + i), 100 + i));
  const auto t0 = Clock::now();
  run_uploader(std::move(all));
  const double pipeline_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  auto reqs = (*meta)->decoded_requests<vorn::AppendDeltaFragMetaRequest>(MetaMethod::kAppendDeltaFragMeta);
  double pipeline_bytes = 0;
  // Takes the last kFrags requests, one per fragment: with 12 in the list, those at 6 to 11.
  for (size_t r = reqs.size() - kFrags; r < reqs.size(); ++r) {
    pipeline_bytes += static_cast<double>(reqs[r].frag_metas(0).property().size());
  }

  const double up_rate = mib(static_cast<uint64_t>(up_bytes)) / (up_ms / 1000.0);
  const double curl_rate = mib(static_cast<uint64_t>(curl_bytes)) / (curl_ms / 1000.0);
  fmt::print("fragments: {} x {} docs, {:.1f} MiB uploaded per run\n", kFrags, kDocs, mib(static_cast<uint64_t>(up_bytes)));
  fmt::print("uploader (upload phase, one at a time): {:.1f} MiB/s ({:.0f} ms)\n", up_rate, up_ms);
  fmt::print("curl -T (same files, one process per fragment): {:.1f} MiB/s ({:.0f} ms)\n", curl_rate, curl_ms);
  fmt::print("ratio uploader/curl: {:.2f} (aim >= 0.50)\n", up_rate / curl_rate);
  fmt::print("pipeline (all {} at once, finalize included): {:.1f} MiB/s ({:.0f} ms)\n", kFrags,
             mib(static_cast<uint64_t>(pipeline_bytes)) / (pipeline_ms / 1000.0), pipeline_ms);
  // Exits with 0 when the aim is met and 2 when it is missed; 1 means that a step failed.
  return up_rate >= 0.5 * curl_rate ? 0 : 2;
}
