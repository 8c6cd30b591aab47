// The shard pipeline on 127.0.0.1: CDC objects in s3rver, read, indexed,
// cut, uploaded back into s3rver and registered with the fake meta service.
// Fixed workload: kObjects CDC objects of kRows rows per shard.
//
// Figures:
//   direct     the same rows, parsed and turned into FulmexDocs beforehand,
//              fed straight into FragWriters cut at the same size and
//              finalized, on one thread (no S3, no registration);
//   pipeline   one shard from its first read to its last registration
//              (oneshot reader, shutdown waits for everything);
//   8 shards   eight such shards at once (a smaller workload each), their
//              rows per second beside one shard's on the same workload;
//   stuck      one shard whose meta service answers only after 60 s, with
//              small fragments, run once with index_num_threads 1 and once
//              with 4, each in a process of its own (`shard_writer_bench
//              stuck <threads>`): first the same shard on the same objects
//              with a meta service that answers at once (its peak RSS is
//              the pipeline figure), then the stuck shard until its stages
//              stop moving: the threads it adds at the peak and the peak
//              RSS, while the fragments handed over wait unregistered.
//   outage     one shard on fragments cut at 8 MiB whose store refuses
//              every PUT until at least 60 fragments wait, then takes
//              them, each at a bounded rate (`shard_writer_bench outage`);
//              each case in a process of its own, whose VmHWM is its peak
//              RSS: the same shard on the same objects with a store that
//              never refuses is the pipeline figure. Both upload through
//              a client whose upload budget is 4 pieces (1 MiB; `outage
//              <pieces>` sets another): every PUT holds a piece of it for
//              its whole life, so at most 4 are under way at once, fewer
//              than the retries ask for. Three rounds of the two cases in
//              turn. Figures of the refusing case: P, the most PUTs after
//              the outage that were under way or waiting for room in the
//              budget at once (a precondition, counted by the budget, which
//              caps only those under way: fewer is not the retries
//              overlapping, and would leave the budget nothing to bound);
//              the most PUTs under way at once at the store (at most the
//              budget's pieces); H, the most bytes the upload piece buffers
//              held at once over the whole case, counted by the buffers
//              themselves (the process's count of live request bodies), so
//              that a path that went round the budget shows; and whether a
//              request found the budget full and waited (the budget's count
//              of parked requests). Every fragment must be registered once,
//              in order (the bench fails otherwise).
//   beside-large  four shards cutting 8 MiB fragments to a store that
//              reads every PUT at a bounded rate, alone and then while one
//              300 MiB file goes up through the same node client, as a
//              compaction's would (`shard_writer_bench beside-large`): the
//              longest time from a fragment's hand-over to the uploader to
//              its registration, in each run.
// Aims: pipeline within 20% of direct; 8 shards >= 4x one shard on 8 cores;
// stuck shard: at least 150 fragments waiting, threads added
// <= 2 * (2 * index_num_threads + 6) + 16 (the open fragment's engine
// writer and the one finalizing, each with its indexing and document-store
// compressor threads, finalize helper, segment updater and 4 merge threads,
// and a few for the shard's gRPC channel), peak RSS <=
// the pipeline figure + 10 %; outage (given P >= 8): H <= the budget, and
// the budget full at least once in every round (its peak RSS beside the
// pipeline figure is printed, not aimed at: with every PUT streaming, the
// pieces are a few MiB either way); beside-large: the longest registration
// beside the large upload <= 2 x the longest alone.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "bench/bench_shard_meta.h"
#include "bench/outage_store.h"
#include "codec/base64.h"
#include "testing/fake_meta_service/fake_meta_service.h"
#include "testing/log_capture/log_capture.h"
#include "testing/runtime/test_runtime.h"
#include "testing/s3/s3rver.h"
#include "testing/temp_dir/temp_dir.h"
#include "vorn_common/s3/client.h"
#include "vorn_common/s3/payload.h"
#include "vorn_shard/cdc/cdc_log.h"
#include "vorn_shard/utils/frag_id/fake_frag_id_generator.h"
#include "vorn_shard/utils/s3/frag_meta.h"
#include "vorn_shard/utils/s3/upload_frag.h"
#include "vorn_shard/utils/schema/test_columns.h"
#include "vorn_shard/writer/shard_writer.h"
#include "vorn_system/async/byte_budget.h"

namespace {

using namespace vorn::shard;
using vorn::grpc::MetaMethod;
using SteadyClock = std::chrono::steady_clock;
namespace tc = utils::schema::test_columns;

constexpr int kObjects = 50;
constexpr int kRows = 10000;
constexpr int kShards = 8;
constexpr int kObjectsPerShard = 8;  // the 8-shard run
constexpr uint64_t kSizeLimit = 4 << 20;
constexpr uint64_t kStuckSizeLimit = 64 << 10;  // many small fragments for the stuck run
constexpr int kStuckObjects = 20;                // about 16 fragments each
constexpr uint64_t kStuckMinWaiting = 150;
constexpr uint64_t kOutageSizeLimit = 8 << 20;
constexpr int kOutageObjects = 500;  // about 80 fragments of 8 MiB
constexpr int kOutageRows = 500;     // of 400 words each
constexpr int kOutageWords = 400;
constexpr uint64_t kOutageMinWaiting = 60;
constexpr int kOutageRounds = 3;
constexpr size_t kOutageMinPutsAsked = 8;
// The outage cases' upload budget, in pieces of kUploadPieceBytes, unless
// `shard_writer_bench outage <pieces>` says otherwise: 4, 1 MiB. Every PUT
// holds a piece of credit from before it opens its file until its answer,
// so the budget caps the PUTs under way at 4; after an outage the retries
// of a shard's waiting fragments ask for more than that at once (P).
// Without the budget in the upload path the piece buffers held about 1.9
// MiB at once, and nothing waited.
constexpr size_t kOutageBudgetPieces = 4;
size_t outage_budget_bytes(size_t pieces) {
  return pieces * vorn::common::s3::Payload::footprint(vorn::common::s3::kUploadPieceBytes);
}
// How fast the store of the outage and beside-large cases reads each PUT
// body, per connection (each request has its own): a store slower than
// the node can send, so that uploads last and overlap.
constexpr uint64_t kStoreBytesPerSecond = 20'000'000;
constexpr int kBesideShards = 4;
constexpr int kBesideObjects = 40;  // about 8 fragments of 8 MiB per shard
constexpr uint64_t kLargeFileBytes = 300ull << 20;

void die(const std::string& what) {
  fmt::print(stderr, "shard_writer_bench: {}\n", what);
  std::exit(1);
}

vorn::ColumnInfo named(vorn::ColumnInfo c, std::string name) {
  c.set_column_name(std::move(name));
  return c;
}

std::string cdc_key(const std::string& prefix, int seq) { return fmt::format("{}/CDC{:020}.json", prefix, seq); }

// The N of a fragment path's last "f_N" (0 when there is none).
uint64_t frag_number(const std::string& path) {
  const size_t at = path.rfind("f_");
  return at == std::string::npos ? 0 : std::strtoull(path.c_str() + at + 2, nullptr, 10);
}

double ms_between(SteadyClock::time_point from, SteadyClock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n == 0 ? 0 : n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

long status_field(const char* name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name, 0) == 0) return std::strtol(line.c_str() + std::strlen(name), nullptr, 10);
  }
  return -1;
}

struct Bench {
  vorn::testing::TempDir dir{"vorn-shard-bench"};
  utils::schema::IndexMeta meta{{named(tc::col(2, tc::kVarchar), "body")},
                                {named(tc::col(1, tc::kLongLong, 0, true), "id")}};
  std::vector<std::string> words;
  std::optional<vorn::testing::S3rver> s3;
  std::unique_ptr<vorn::testing::FakeMetaService> meta_service;
  std::shared_ptr<vorn::system::async::BlockingPool> pool;
  vorn::testing::TestRuntime rt{static_cast<int>(std::max(2u, std::thread::hardware_concurrency()))};
  std::atomic<bool> stuck{false};
  uint64_t next_id = 1;

  // A delta registration as the meta service saw it come.
  struct Registration {
    uint64_t shard_id = 0;
    uint64_t frag = 0;  // the path's f_N
    uint64_t docs = 0;
    SteadyClock::time_point at;
  };
  mutable std::mutex regs_mu;
  std::vector<Registration> regs;  // in arrival order, under regs_mu

  Bench() {
    std::mt19937 rng(11);
    for (int i = 0; i < 20000; ++i) {
      std::string w;
      for (int n = 3 + static_cast<int>(rng() % 8); n > 0; --n) w.push_back(static_cast<char>('a' + rng() % 26));
      words.push_back(w);
    }
    auto s = vorn::testing::S3rver::start((dir / "s3").string(), {"cdc", "frags"});
    if (!s.ok()) die(s.error().to_string());
    s3.emplace(std::move(*s));
    auto m = vorn::testing::FakeMetaService::start();
    if (!m.ok()) die(m.error().to_string());
    meta_service = std::move(*m);
    meta_service->set_responder(MetaMethod::kAppendDeltaFragMeta, [this](const google::protobuf::Message& m) {
      if (const auto* r = dynamic_cast<const vorn::AppendDeltaFragMetaRequest*>(&m); r && r->frag_metas_size() > 0) {
        const auto& f = r->frag_metas(0);
        std::lock_guard lock(regs_mu);
        regs.push_back({r->shard_id(), frag_number(f.frag_path()), f.property().count(), SteadyClock::now()});
      }
      if (stuck.load()) return vorn::testing::FakeAnswer::success().after(std::chrono::seconds(60));
      return vorn::testing::FakeAnswer::success();
    });
    auto p = vorn::system::async::BlockingPool::start(4, "bench-blocking");
    if (!p.ok()) die(p.error().to_string());
    pool = std::shared_ptr<vorn::system::async::BlockingPool>(std::move(*p));
  }

  std::shared_ptr<const vorn::common::s3::S3Client> client() const { return client_of(s3->endpoint()); }

  // A client of the node's kind (the node's upload body budget with it).
  static std::shared_ptr<const vorn::common::s3::S3Client> client_of(const std::string& endpoint) {
    config::S3Config c;
    c.endpoint = endpoint;
    c.access_key = vorn::testing::S3rver::kAccessKey;
    c.secret_key = vorn::testing::S3rver::kSecretKey;
    return utils::s3::new_s3_client(c);
  }

  // The change-log line of an INSERT of row `id`, its body `n_words` words
  // drawn from `rng`.
  std::string row_line(uint64_t id, int n_words, std::mt19937& rng) const {
    const std::string handle = fmt::format("h{:010}", id);
    std::string text;
    for (int w = 0; w < n_words; ++w) {
      text += words[rng() % words.size()];
      text += ' ';
    }
    return fmt::format(R"({{"id":1,"database":"d","table":"t","type":"INSERT","data":[{{"id":"{}","body":"{}"}}],)"
                       R"("_zedo":{{"rowkey":"{}","commitTs":{}}}}})"
                       "\n",
                       id, text, vorn::codec::base64_encode(handle), 1000 + id);
  }

  std::string object_text(uint32_t seed) {
    std::mt19937 rng(seed);
    std::string body;
    for (int r = 0; r < kRows; ++r) body += row_line(next_id++, 12, rng);
    return body;
  }

  // Object `seq` of the outage and beside-large cases: a function of its
  // number alone, so that the store can make it again at each GET. Rows of
  // a few KiB: a fragment waiting for the store keeps its handle set, a few
  // dozen bytes a row, and these cases are about the bodies uploaded, not
  // the rows waiting.
  std::string outage_text(int seq) const {
    std::mt19937 rng(static_cast<uint32_t>(seq));
    std::string body;
    for (int r = 0; r < kOutageRows; ++r) {
      const uint64_t id = static_cast<uint64_t>(seq - 1) * kOutageRows + static_cast<uint64_t>(r) + 1;
      body += row_line(id, kOutageWords, rng);
    }
    return body;
  }

  // Puts kObjects (or `objects`) objects under `prefix`; returns their texts.
  std::vector<std::string> put_objects(const std::string& prefix, int objects) {
    std::vector<std::string> texts;
    for (int i = 1; i <= objects; ++i) {
      texts.push_back(object_text(static_cast<uint32_t>(i)));
      auto put = [](std::shared_ptr<const vorn::common::s3::S3Client> c, std::string key,
                    std::string b) -> boost::asio::awaitable<bool> {
        auto payload = vorn::common::s3::Payload::copy_of(b);
        auto r = co_await c->put_object("cdc", std::move(key), std::move(payload));
        co_return r.ok();
      };
      auto ok = rt.run(put(client(), cdc_key(prefix, i), texts.back()), std::chrono::seconds(60));
      if (!ok || !*ok) die("put " + cdc_key(prefix, i));
    }
    return texts;
  }

  config::FragWriterConfig frag_config(const std::string& root, uint64_t size_limit, int threads = 1) const {
    config::FragWriterConfig c;
    c.local_data_path = root;
    c.index_num_threads = threads;
    c.index_mem_budget = vorn::system::readable::ReadableSize::mib(64);
    c.index_flush_size_limit = vorn::system::readable::ReadableSize(size_limit);
    c.index_flush_interval = vorn::system::readable::ReadableDuration::from_secs(3600);
    return c;
  }

  utils::ShardMeta shard(uint64_t id, const std::string& prefix) const {
    return vorn::bench::bench_shard_meta(id, prefix);
  }

  utils::GrpcMetaClient meta_client() {
    vorn::grpc::MetaServiceClientOptions o;
    o.call_timeout = std::chrono::seconds(2);
    auto c = vorn::grpc::MetaServiceClient::connect("http://" + meta_service->endpoint(), o);
    if (!c.ok()) die(c.error().to_string());
    return utils::GrpcMetaClient(std::move(*c));
  }

  writer::ShardWriter start(uint64_t id, const std::string& prefix, const config::FragWriterConfig& c,
                            std::shared_ptr<const utils::frag_id::FragPathGenerator> paths, bool oneshot,
                            std::shared_ptr<const vorn::common::s3::S3Client> s3_client = nullptr) {
    auto task = [](writer::ShardRuntime rt, utils::GrpcMetaClient mc, config::FragWriterConfig c, utils::ShardMeta m,
                   utils::schema::IndexMeta im, std::shared_ptr<const vorn::common::s3::S3Client> s3,
                   std::shared_ptr<const utils::frag_id::FragPathGenerator> p,
                   bool one) -> boost::asio::awaitable<std::optional<vorn::base::Result<writer::ShardWriter>>> {
      auto w = co_await writer::ShardWriter::create(std::move(rt), std::move(mc), std::move(c), m, im, std::move(s3),
                                                    std::move(p), one);
      co_return w;
    };
    writer::ShardRuntime srt{rt.executor(), pool, &vorn::system::async::steady_clock(), std::chrono::seconds(30)};
    if (!s3_client) s3_client = client();
    auto r = rt.run(task(srt, meta_client(), c, shard(id, prefix), meta, std::move(s3_client), std::move(paths), oneshot),
                    std::chrono::seconds(30));
    if (!r || !*r || !(*r)->ok()) die("shard writer not created");
    return std::move(***r);
  }

  std::future<bool> shutdown(writer::ShardWriter w) {
    auto task = [](writer::ShardWriter w) -> boost::asio::awaitable<bool> {
      co_await std::move(w).shutdown();
      co_return true;
    };
    return boost::asio::co_spawn(rt.io(), task(std::move(w)), boost::asio::use_future);
  }

  std::shared_ptr<const utils::frag_id::FragPathGenerator> paths(const std::string& root) const {
    return std::make_shared<const utils::frag_id::FragPathGenerator>(
        root, std::make_unique<utils::frag_id::FakeFragIDGenerator>(1));
  }

  // Oneshot shards over `prefixes` at once: seconds until every one has
  // registered everything.
  double run_shards(const std::vector<std::string>& prefixes, const std::string& tag) {
    std::vector<writer::ShardWriter> ws;
    const std::string root = (dir / ("data_" + tag)).string();
    auto p = paths(root);
    const auto t0 = SteadyClock::now();
    uint64_t id = 1;
    for (const auto& prefix : prefixes) ws.push_back(start(id++, prefix, frag_config(root, kSizeLimit), p, true));
    std::vector<std::future<bool>> done;
    for (auto& w : ws) done.push_back(shutdown(std::move(w)));
    for (auto& d : done) {
      if (d.wait_for(std::chrono::minutes(20)) != std::future_status::ready) die("shutdown hung");
    }
    return std::chrono::duration<double>(SteadyClock::now() - t0).count();
  }

  // The same rows straight into FragWriters, cut at the same size.
  double direct(const std::vector<std::string>& texts) {
    const std::string root = (dir / "direct").string();
    auto schema = meta.build_index_schema();
    if (!schema.ok()) die("schema");
    auto fields = writer::DocFields::resolve(*schema, meta.index_columns(), meta.pk_columns());
    if (!fields.ok()) die("fields");
    std::vector<writer::FulmexDoc> docs;
    for (size_t o = 0; o < texts.size(); ++o) {
      size_t pos = 0;
      uint64_t n = 0;
      while (pos < texts[o].size()) {
        size_t end = texts[o].find('\n', pos);
        auto log = cdc::CDCLog::parse(texts[o].substr(pos, end - pos), "k", n++);
        if (!log.ok()) die(log.error().to_string());
        auto d = writer::FulmexDoc::create(log->handle()->bytes(), *log->version(), *log, *fields);
        if (!d.ok()) die(d.error().to_string());
        docs.push_back(std::move(*d));
        pos = end + 1;
      }
    }
    const auto t0 = SteadyClock::now();
    uint64_t frag = 0;
    auto open = [&] {
      writer::FragWriterBuilder b;
      b.local_data_path(root).frag_path(fmt::format("{}/t_1/i_2/f_{}", root, ++frag)).schema(*schema)
          .index_num_threads(1).index_mem_budget(64 << 20).is_base(false).cdc_s3_last_file("");
      auto f = b.build();
      if (!f.ok()) die(f.error().to_string());
      return std::move(*f);
    };
    std::optional<writer::FragWriter> cur(open());
    for (auto& d : docs) {
      if (!cur->add_fulmex_doc(std::move(d)).ok()) die("add");
      if (cur->doc_size() >= kSizeLimit) {
        if (!cur->finalize().ok()) die("finalize");
        cur.emplace(open());
      }
    }
    if (cur->doc_count() > 0 && !cur->finalize().ok()) die("finalize");
    return std::chrono::duration<double>(SteadyClock::now() - t0).count();
  }

  // Samples the process's thread count and RSS every 50 ms until stopped.
  struct Sampler {
    std::atomic<bool> stop{false};
    std::atomic<long> peak_threads{0};
    std::atomic<long> peak_rss{0};
    std::thread thread;
    Sampler() {
      thread = std::thread([this] {
        while (!stop.load()) {
          peak_threads.store(std::max(peak_threads.load(), status_field("Threads:")));
          peak_rss.store(std::max(peak_rss.load(), status_field("VmRSS:")));
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
      });
    }
    ~Sampler() { finish(); }
    void finish() {
      stop = true;
      if (thread.joinable()) thread.join();
    }
  };

  // Shard `shard_id`'s registrations, in the order they came; dies unless
  // each fragment came once, in the order of its cut (the ids go up by one
  // from 1).
  std::vector<Registration> registrations_in_order(uint64_t shard_id) const {
    std::vector<Registration> mine;
    {
      std::lock_guard lock(regs_mu);
      for (const Registration& r : regs) {
        if (r.shard_id == shard_id) mine.push_back(r);
      }
    }
    if (mine.empty()) die(fmt::format("shard {}: nothing registered", shard_id));
    uint64_t prev = 0;
    for (const Registration& r : mine) {
      if (r.frag != prev + 1) {
        die(fmt::format("shard {}: registered fragment {} after fragment {}", shard_id, r.frag, prev));
      }
      prev = r.frag;
    }
    return mine;
  }

  uint64_t docs_registered(uint64_t shard_id) const {
    std::lock_guard lock(regs_mu);
    uint64_t docs = 0;
    for (const Registration& r : regs) {
      if (r.shard_id == shard_id) docs += r.docs;
    }
    return docs;
  }

  // The client of the outage cases: the node's kind, but with an upload
  // budget of its own, smaller than what the PUTs the retries put under way
  // at once would hold, so that it binds.
  static std::shared_ptr<const vorn::common::s3::S3Client> outage_client(
      const std::string& endpoint, std::shared_ptr<vorn::system::async::ByteBudget> budget) {
    const config::S3Config node;  // its defaults, as the node's client takes them
    vorn::common::s3::S3ClientOptions o;
    o.endpoint = endpoint;
    o.region = node.region;
    o.use_path_style = node.use_path_style;
    o.access_key = vorn::testing::S3rver::kAccessKey;
    o.secret_key = vorn::testing::S3rver::kSecretKey;
    o.upload_bodies = std::move(budget);
    return std::make_shared<const vorn::common::s3::S3Client>(std::move(o));
  }

  // One outage case (see the header): with `refuse`, the store refuses every
  // PUT until kOutageMinWaiting fragments wait, then reads each at
  // kStoreBytesPerSecond; without, it reads each at that rate from the
  // start. Both upload through a client with the outage budget. Prints one
  // line for the parent: "outage-case waiting=N registered=N peak_rss_kb=N
  // puts_asked_peak=N puts_in_flight_peak=N budget_kb=N pieces_peak_kb=N
  // budget_parks=N" (after the outage: the most PUTs under way or waiting
  // for room at once, and the most under way at the store; over the whole
  // case: the most bytes the piece buffers held at once, counted by the
  // buffers themselves, not by the budget, and the requests that found the
  // budget full and waited); dies when a fragment is not registered exactly
  // once, in order.
  void outage_case(bool refuse, size_t budget_pieces) {
    vorn::bench::OutageStore store("cdc", "outage/", kOutageObjects, [this](int seq) { return outage_text(seq); });
    store.set_refusing(refuse);
    // Refusals are answered as soon as their bodies are in.
    store.set_put_rate(refuse ? 0 : kStoreBytesPerSecond);
    const auto budget = vorn::system::async::ByteBudget::create(outage_budget_bytes(budget_pieces));
    const std::string root = (dir / "data_outage").string();
    // Nothing else in this process holds request bodies: the count is the
    // upload pieces' alone.
    vorn::common::s3::Payload::reset_peak_live_bytes();
    writer::ShardWriter w = start(7, "outage", frag_config(root, kOutageSizeLimit, 1), paths(root), true,
                                  outage_client(store.endpoint(), budget));
    uint64_t waiting_at_end = 0;
    if (refuse) {
      const auto t0 = SteadyClock::now();
      for (;;) {
        const writer::ShardWriterStatus st = w.status();
        waiting_at_end = st.frags_handed_over - st.frags_registered;
        if (waiting_at_end >= kOutageMinWaiting) break;
        if (SteadyClock::now() - t0 > std::chrono::minutes(20)) die("fewer fragments than needed waited");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      if (w.status().frags_registered != 0) die("a fragment was registered while the store refused every PUT");
      store.set_put_rate(kStoreBytesPerSecond);
      store.reset_peak_puts_in_flight();
      budget->reset_peak_requests();
      store.set_refusing(false);
    }
    auto done = shutdown(std::move(w));
    if (done.wait_for(std::chrono::minutes(30)) != std::future_status::ready) die("outage shutdown hung");
    const size_t registered = registrations_in_order(7).size();
    if (refuse && store.puts_refused() == 0) die("the store refused nothing");
    fmt::print("outage-case waiting={} registered={} peak_rss_kb={} puts_asked_peak={} puts_in_flight_peak={} "
               "budget_kb={} pieces_peak_kb={} budget_parks={}\n",
               waiting_at_end, registered, status_field("VmHWM:"), budget->peak_requests(),
               store.peak_puts_in_flight(),
               budget->capacity() / 1024, vorn::common::s3::Payload::peak_live_bytes() / 1024,
               budget->parked_total());
    std::fflush(stdout);
  }

  // A compaction's fragment folder below `root`: one segment whose document
  // store is one file of kLargeFileBytes, its other components and the
  // index's meta.json a few bytes each. Gives the folder.
  std::string write_large_fragment(const std::string& root, const fulmex::index::SegmentId& seg) const {
    const std::string folder = root + "/t_1/i_2/f_1";
    std::filesystem::create_directories(folder + "/index");
    auto write = [](const std::string& path, uint64_t bytes, const std::string& piece) {
      std::ofstream out(path, std::ios::binary);
      for (uint64_t n = 0; n < bytes; n += piece.size()) {
        out.write(piece.data(), static_cast<std::streamsize>(std::min<uint64_t>(piece.size(), bytes - n)));
      }
      if (!out.flush()) die("cannot write " + path);
    };
    std::mt19937 rng(5);
    std::string piece(1 << 20, '\0');
    for (char& c : piece) c = static_cast<char>(rng());
    write(folder + "/index/meta.json", 2, "{}");
    for (std::string_view suffix : utils::s3::kSegmentSuffixes) {
      const bool store = suffix == ".store";
      write(fmt::format("{}/index/{}{}", folder, seg.hex_string(), suffix), store ? kLargeFileBytes : 64, piece);
    }
    return folder;
  }

  // One run of the beside-large case (see the header), its shards numbered
  // from `first_id`: the time from each fragment's hand-over to its
  // registration, and when things happened, from the start of the run.
  struct BesideRun {
    std::vector<double> register_ms;
    double first_handover_s = 0, last_handover_s = 0;
    double large_end_s = 0;  // it starts with the run; 0 without it
    size_t puts_in_flight_peak = 0;
    double max_register_ms() const { return *std::max_element(register_ms.begin(), register_ms.end()); }
  };
  BesideRun beside_run(uint64_t first_id, bool with_large) {
    vorn::bench::OutageStore store("cdc", "beside/", kBesideObjects, [this](int seq) { return outage_text(seq); });
    store.set_put_rate(kStoreBytesPerSecond);
    // One client of the node's kind for everything, as on a node: the
    // shards' uploads and the large one share its upload body budget.
    auto client = client_of(store.endpoint());
    const auto seg = fulmex::index::SegmentId::from_hex_string("00112233445566778899aabbccddeeff");
    if (!seg) die("segment id");
    const std::string large_root = (dir / "data_large").string();
    std::string large_folder;
    if (with_large) large_folder = write_large_fragment(large_root, *seg);

    struct LargeEnd {
      std::string error;  // empty: uploaded
      SteadyClock::time_point at;
    };
    auto upload_large = [](std::shared_ptr<const vorn::common::s3::S3Client> c, std::string root, std::string folder,
                           fulmex::index::SegmentId id) -> boost::asio::awaitable<LargeEnd> {
      // Each argument named: g++ 12 destroys a temporary of a co_await's
      // call twice.
      std::string bucket = "frags", prefix = "compacted";
      std::vector<fulmex::index::SegmentId> segs{id};
      utils::s3::HandleStat handles;
      auto r = co_await utils::s3::upload_frag(std::move(c), std::move(bucket), std::move(prefix), std::move(root),
                                               std::move(folder), std::move(segs), std::move(handles));
      co_return LargeEnd{r.ok() ? std::string() : r.error().to_string(), SteadyClock::now()};
    };
    BesideRun run;
    const auto t0 = SteadyClock::now();
    std::future<LargeEnd> large;
    // Started before the shards, so that it is under way (and, on a node
    // whose budget serves a large file only alone, holds it) by the time
    // their first fragments are handed over, a fraction of a second later.
    if (with_large) {
      large = boost::asio::co_spawn(rt.io(), upload_large(client, large_root, large_folder, *seg),
                                    boost::asio::use_future);
    }
    std::vector<writer::ShardWriter> ws;
    for (int s = 0; s < kBesideShards; ++s) {
      const std::string root = (dir / fmt::format("data_beside_{}", first_id + s)).string();
      ws.push_back(start(first_id + s, "beside", frag_config(root, kOutageSizeLimit, 1), paths(root), true, client));
    }
    // A hand-over is when the shard's count of fragments handed over moves,
    // polled every millisecond; its registration is when the meta service
    // sees it. Oneshot shards end by themselves; every row is registered
    // once the last fragment is, so the poll sees every hand-over.
    std::vector<std::vector<SteadyClock::time_point>> handed(kBesideShards);
    const uint64_t rows = static_cast<uint64_t>(kBesideObjects) * kOutageRows;
    for (;;) {
      const auto now = SteadyClock::now();
      bool all_in = true;
      for (int s = 0; s < kBesideShards; ++s) {
        const writer::ShardWriterStatus st = ws[s].status();
        if (!st.first_error.empty()) {
          die(fmt::format("shard {}: {} failed: {}", st.shard_id, st.failed_task, st.first_error));
        }
        while (handed[s].size() < st.frags_handed_over) handed[s].push_back(now);
        all_in = all_in && docs_registered(first_id + s) >= rows;
      }
      if (all_in) break;
      if (now - t0 > std::chrono::minutes(10)) die("beside-large: the shards did not register every row in 10 minutes");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::vector<std::future<bool>> done;
    for (auto& w : ws) done.push_back(shutdown(std::move(w)));
    for (auto& d : done) {
      if (d.wait_for(std::chrono::minutes(10)) != std::future_status::ready) die("beside-large shutdown hung");
    }
    run.first_handover_s = 1e9;
    for (int s = 0; s < kBesideShards; ++s) {
      const uint64_t id = first_id + s;
      const std::vector<Registration> mine = registrations_in_order(id);
      if (mine.size() != handed[s].size()) {
        die(fmt::format("shard {}: {} fragments registered, {} handed over", id, mine.size(), handed[s].size()));
      }
      if (const uint64_t docs = docs_registered(id); docs != rows) {
        die(fmt::format("shard {}: {} rows registered of {}", id, docs, rows));
      }
      for (size_t k = 0; k < mine.size(); ++k) run.register_ms.push_back(ms_between(handed[s][k], mine[k].at));
      run.first_handover_s = std::min(run.first_handover_s, ms_between(t0, handed[s].front()) / 1000);
      run.last_handover_s = std::max(run.last_handover_s, ms_between(t0, handed[s].back()) / 1000);
    }
    if (with_large) {
      if (large.wait_for(std::chrono::minutes(10)) != std::future_status::ready) die("the large upload hung");
      const LargeEnd end = large.get();
      if (!end.error.empty()) die("the large upload failed: " + end.error);
      run.large_end_s = ms_between(t0, end.at) / 1000;
      std::filesystem::remove_all(large_root);
    }
    run.puts_in_flight_peak = store.peak_puts_in_flight();
    return run;
  }

  // The stuck case for `threads` indexing threads (see the header).
  void stuck_case(int threads) {
    put_objects("stuck", kStuckObjects);
    const std::string base_root = (dir / "data_stuck_pipeline").string();
    long pipeline_rss = 0, pipeline_threads = 0;
    {
      const long before = status_field("Threads:");
      Sampler sampler;
      writer::ShardWriter w =
          start(98, "stuck", frag_config(base_root, kStuckSizeLimit, threads), paths(base_root), true);
      auto done = shutdown(std::move(w));
      if (done.wait_for(std::chrono::minutes(20)) != std::future_status::ready) die("pipeline shutdown hung");
      sampler.finish();
      pipeline_rss = sampler.peak_rss.load();
      pipeline_threads = sampler.peak_threads.load() - before;
    }
    fmt::print("stuck      index_num_threads {}: pipeline (meta answering at once) peak RSS {:.1f} MiB, "
               "threads added {}\n",
               threads, pipeline_rss / 1024.0, pipeline_threads);
    std::fflush(stdout);

    stuck = true;
    const std::string root = (dir / "data_stuck").string();
    const long base_threads = status_field("Threads:");
    Sampler sampler;
    writer::ShardWriter w = start(99, "stuck", frag_config(root, kStuckSizeLimit, threads), paths(root), false);
    uint64_t last_handed = 0;
    auto still = SteadyClock::now();
    const auto t0 = SteadyClock::now();
    // Until the stages stop moving (5 s without a hand-over) or 3 minutes.
    while (SteadyClock::now() - t0 < std::chrono::minutes(3)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const uint64_t handed = w.status().frags_handed_over;
      if (handed != last_handed) {
        last_handed = handed;
        still = SteadyClock::now();
      } else if (SteadyClock::now() - still > std::chrono::seconds(5)) {
        break;
      }
    }
    sampler.finish();
    const writer::ShardWriterStatus st = w.status();
    const uint64_t waiting = st.frags_handed_over - st.frags_registered;
    const long added = sampler.peak_threads.load() - base_threads;
    const long ceiling = 2 * (2 * threads + 6) + 16;
    const long rss_aim = pipeline_rss + pipeline_rss / 10;
    fmt::print("stuck      index_num_threads {}: fragments handed over {}, registered {}, waiting {} (aim >= {}): {}\n",
               threads, st.frags_handed_over, st.frags_registered, waiting, kStuckMinWaiting,
               waiting >= kStuckMinWaiting ? "met" : "MISSED");
    fmt::print("stuck      index_num_threads {}: threads added by the shard {} ({} before it; aim <= {}): {}\n",
               threads, added, base_threads, ceiling, added <= ceiling ? "met" : "MISSED");
    fmt::print("stuck      index_num_threads {}: peak RSS {:.1f} MiB (aim <= pipeline {:.1f} MiB + 10 % = {:.1f} MiB): "
               "{}\n",
               threads, sampler.peak_rss.load() / 1024.0, pipeline_rss / 1024.0, rss_aim / 1024.0,
               sampler.peak_rss.load() <= rss_aim ? "met" : "MISSED");
    std::fflush(stdout);
    // The shard cannot drain while the meta service hangs: leave without
    // waiting for it.
    s3->stop();
    meta_service->stop();
    std::_Exit(0);
  }
};

}  // namespace

// Runs `shard_writer_bench stuck <threads>` as a process of its own, so that
// each stuck shard starts from a fresh process.
void run_stuck_child(const char* self, int threads) {
  const std::string cmd = fmt::format("'{}' stuck {}", self, threads);
  std::fflush(stdout);
  if (std::system(cmd.c_str()) != 0) die("stuck case failed: " + cmd);
}

// Runs `shard_writer_bench outage <case>` as a process of its own and reads
// its line back.
struct OutageFigures {
  uint64_t waiting = 0;
  uint64_t registered = 0;
  long peak_rss_kb = 0;
  size_t puts_asked_peak = 0;
  size_t puts_in_flight_peak = 0;
  size_t budget_kb = 0;
  size_t pieces_peak_kb = 0;
  uint64_t budget_parks = 0;
};
OutageFigures run_outage_child(const char* self, const char* which, size_t budget_pieces) {
  const std::string cmd = fmt::format("'{}' outage {} {}", self, which, budget_pieces);
  std::fflush(stdout);
  FILE* out = ::popen(cmd.c_str(), "r");
  if (out == nullptr) die("cannot run " + cmd);
  OutageFigures f;
  bool seen = false;
  char line[512];
  while (std::fgets(line, sizeof line, out) != nullptr) {
    unsigned long long waiting = 0, registered = 0, asked = 0, puts = 0, budget = 0, pieces = 0, parks = 0;
    long rss = 0;
    if (std::sscanf(line,
                    "outage-case waiting=%llu registered=%llu peak_rss_kb=%ld puts_asked_peak=%llu "
                    "puts_in_flight_peak=%llu budget_kb=%llu pieces_peak_kb=%llu budget_parks=%llu",
                    &waiting, &registered, &rss, &asked, &puts, &budget, &pieces, &parks) == 8) {
      f = {waiting,
           registered,
           rss,
           static_cast<size_t>(asked),
           static_cast<size_t>(puts),
           static_cast<size_t>(budget),
           static_cast<size_t>(pieces),
           parks};
      seen = true;
    }
  }
  if (::pclose(out) != 0 || !seen) die("outage case failed: " + cmd);
  return f;
}

// kOutageRounds rounds of the two outage cases in turn, each in a process
// of its own, and their lines: the medians of the peak RSS; of the refusing
// case the fewest fragments waiting and the fewest PUTs asked for at once
// (the precondition holds in every round, not only in most), and the most
// PUTs under way at once at the store; and the bound: the most the pieces
// held in any round against the budget, and whether every round saw the
// budget full.
void outage_cases(const char* self, size_t budget_pieces) {
  std::vector<double> x, y;
  uint64_t waiting = UINT64_MAX, registered = 0;
  size_t asked = SIZE_MAX, puts = 0, budget_kb = 0, pieces_kb = 0;
  bool full_every_round = true;
  for (int round = 1; round <= kOutageRounds; ++round) {
    const OutageFigures pipeline = run_outage_child(self, "pipeline", budget_pieces);
    const OutageFigures outage = run_outage_child(self, "refuse", budget_pieces);
    if (outage.registered != pipeline.registered) {
      die(fmt::format("{} fragments registered after the outage, {} without one", outage.registered,
                      pipeline.registered));
    }
    x.push_back(outage.peak_rss_kb / 1024.0);
    y.push_back(pipeline.peak_rss_kb / 1024.0);
    waiting = std::min(waiting, outage.waiting);
    asked = std::min(asked, outage.puts_asked_peak);
    puts = std::max(puts, outage.puts_in_flight_peak);
    budget_kb = outage.budget_kb;
    pieces_kb = std::max(pieces_kb, outage.pieces_peak_kb);
    full_every_round = full_every_round && outage.budget_parks > 0;
    registered = outage.registered;
    fmt::print("outage round {}: fragments_waiting={} peak_rss_mb={:.1f} puts_asked_peak={} puts_in_flight_peak={} "
               "pieces_peak_kb={} budget_parks={}; pipeline_peak_rss_mb={:.1f} puts_asked_peak={} "
               "puts_in_flight_peak={} pieces_peak_kb={} budget_parks={}\n",
               round, outage.waiting, x.back(), outage.puts_asked_peak, outage.puts_in_flight_peak,
               outage.pieces_peak_kb, outage.budget_parks, y.back(), pipeline.puts_asked_peak,
               pipeline.puts_in_flight_peak, pipeline.pieces_peak_kb, pipeline.budget_parks);
    std::fflush(stdout);
  }
  const double mx = median(x), my = median(y);
  fmt::print("outage: fragments_waiting={} peak_rss_mb={:.1f} pipeline_peak_rss_mb={:.1f} ({:.2f} x) "
             "puts_asked_peak={} puts_in_flight_peak={} (budget_pieces={})\n",
             waiting, mx, my, my > 0 ? mx / my : 0.0, asked, puts, budget_pieces);
  // The precondition, counted where the bound does not cap it: fewer PUTs
  // asked for at once would not be the retries overlapping, and would leave
  // the budget nothing to bound.
  fmt::print("outage: {} fragments registered once each, in order; precondition puts_asked_peak >= {}: {}\n",
             registered, kOutageMinPutsAsked, asked >= kOutageMinPutsAsked ? "held" : "NOT HELD");
  // The bound, read off the piece buffers themselves: with the budget left
  // out of the upload path the pieces pass it, and nothing ever waits.
  const bool counted = pieces_kb > 0;
  fmt::print("outage-bound: budget_kb={} pieces_peak_kb={} budget_full={}\n", budget_kb, pieces_kb,
             full_every_round ? "yes" : "no");
  fmt::print("outage-aims: pieces_peak_kb <= budget_kb: {}; budget_full=yes (in every round): {}\n",
             !counted ? "MISSED (no piece buffer was counted)" : pieces_kb <= budget_kb ? "met" : "MISSED",
             full_every_round ? "met" : "MISSED");
  std::fflush(stdout);
}

// The beside-large case: the same shards alone, then beside the large upload.
void beside_cases(Bench& b) {
  const Bench::BesideRun alone = b.beside_run(11, false);
  const Bench::BesideRun beside = b.beside_run(21, true);
  auto describe = [](const char* name, const Bench::BesideRun& r) {
    fmt::print("beside-large {}: {} fragments handed over {:.1f}-{:.1f} s after the start, registered "
               "{:.0f} ms (median) and at most {:.0f} ms after; PUTs under way at once at most {}\n",
               name, r.register_ms.size(), r.first_handover_s, r.last_handover_s, median(r.register_ms),
               r.max_register_ms(), r.puts_in_flight_peak);
  };
  describe("alone", alone);
  describe("beside", beside);
  fmt::print("beside-large beside: the {} MiB file went up from the start to {:.1f} s ({:.1f} MB/s)\n",
             kLargeFileBytes >> 20, beside.large_end_s, kLargeFileBytes / beside.large_end_s / 1e6);
  const double a = alone.max_register_ms(), bb = beside.max_register_ms();
  fmt::print("beside-large: shards={} max_register_ms_alone={:.0f} max_register_ms_beside={:.0f}\n", kBesideShards, a,
             bb);
  fmt::print("beside-large: {} fragments registered once each, in order; "
             "aim max_register_ms_beside <= 2 x alone = {:.0f}: {}\n",
             alone.register_ms.size() + beside.register_ms.size(), 2 * a, bb <= 2 * a ? "met" : "MISSED");
  std::fflush(stdout);
  // Fragments handed over after the large file was up were not beside it.
  if (beside.large_end_s < beside.last_handover_s) {
    die(fmt::format("beside-large: the large upload ended at {:.1f} s, before the last hand-over at {:.1f} s: "
                    "it did not last through the fragments",
                    beside.large_end_s, beside.last_handover_s));
  }
}

int main(int argc, char** argv) {
  vorn::testing::LogCapture quiet;  // the pipeline's lines would swamp the figures
  std::string load;
  {
    std::ifstream in("/proc/loadavg");
    std::getline(in, load);
  }
  if (argc == 3 && std::string(argv[1]) == "stuck") {
    Bench b;
    fmt::print("load: {}\n", load);
    b.stuck_case(std::atoi(argv[2]));
    return 0;
  }
  if (argc == 4 && std::string(argv[1]) == "outage") {
    const std::string which = argv[2];
    if (which != "refuse" && which != "pipeline") die("outage case is refuse or pipeline, not " + which);
    Bench b;
    b.outage_case(which == "refuse", std::strtoull(argv[3], nullptr, 10));
    return 0;
  }
  if ((argc == 2 || argc == 3) && std::string(argv[1]) == "outage") {
    const size_t pieces = argc == 3 ? std::strtoull(argv[2], nullptr, 10) : kOutageBudgetPieces;
    if (pieces == 0) die(fmt::format("the outage budget is a number of pieces >= 1, not '{}'", argv[2]));
    fmt::print("load: {}\n", load);
    outage_cases(argv[0], pieces);
    return 0;
  }
  if (argc == 2 && std::string(argv[1]) == "beside-large") {
    Bench b;
    fmt::print("load: {}\n", load);
    beside_cases(b);
    return 0;
  }
  if (argc == 2 && std::string(argv[1]) == "stuck") {
    run_stuck_child(argv[0], 1);
    run_stuck_child(argv[0], 4);
    return 0;
  }
  Bench b;
  fmt::print("load: {}\n", load);
  auto texts = b.put_objects("one", kObjects);
  const double rows = static_cast<double>(kObjects) * kRows;
  const double direct = b.direct(texts);
  fmt::print("direct     {} rows in {:.2f} s: {:.0f} rows/s\n", rows, direct, rows / direct);
  const double pipeline = b.run_shards({"one"}, "one");
  fmt::print("pipeline   {} rows in {:.2f} s: {:.0f} rows/s, overhead {:+.1f}% (aim <= +20%)\n", rows, pipeline,
             rows / pipeline, (pipeline / direct - 1) * 100);
  std::fflush(stdout);

  std::vector<std::string> prefixes;
  for (int s = 0; s < kShards; ++s) {
    prefixes.push_back(fmt::format("multi{}", s));
    b.put_objects(prefixes.back(), kObjectsPerShard);
  }
  const double one = b.run_shards({prefixes[0]}, "single");
  const double eight = b.run_shards(prefixes, "eight");
  const double rows_one = static_cast<double>(kObjectsPerShard) * kRows;
  fmt::print("8 shards   one shard {:.0f} rows/s, eight shards {:.0f} rows/s: {:.2f}x on {} cores (aim >= 4x on 8)\n",
             rows_one / one, kShards * rows_one / eight, (kShards * rows_one / eight) / (rows_one / one),
             std::thread::hardware_concurrency());
  std::fflush(stdout);
  beside_cases(b);
  run_stuck_child(argv[0], 1);
  run_stuck_child(argv[0], 4);
  outage_cases(argv[0], kOutageBudgetPieces);
  return 0;
}
