// The CDC generator against a real S3-compatible server (its objects read
// back with the worker's own record parser, a store outage in the middle),
// and the oracle against real fragments: built from those objects with the
// worker's fragment writer, uploaded with its uploader's file upload, then
// judged once as they are and once per injected fault.
#include <filesystem>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/e2e/cdc_generator.h"
#include "testing/e2e/oracle.h"
#include "testing/runtime/eventually.h"
#include "testing/runtime/test_runtime.h"
#include "testing/s3/s3rver.h"
#include "testing/temp_dir/temp_dir.h"
#include "vorn_shard/cdc/cdc_lines.h"
#include "vorn_shard/cdc/cdc_log.h"
#include "vorn_shard/utils/s3/upload_frag.h"
#include "vorn_shard/utils/schema/index_meta.h"
#include "vorn_shard/writer/frag_writer.h"

namespace vorn::testing::e2e {
namespace {

using ::testing::HasSubstr;
namespace writer = shard::writer;

constexpr int64_t kTable = 1, kIndex = 2;

bool any_has(const std::vector<std::string>& lines, std::string_view part) {
  for (const auto& l : lines) {
    if (l.find(part) != std::string::npos) return true;
  }
  return false;
}

class E2eKitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = S3rver::start((dir_ / "s3").string(), {"cdc", "frags"});
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    s3rver_.emplace(std::move(*s));
    shard::config::S3Config c;
    c.endpoint = s3rver_->endpoint();
    c.access_key = S3rver::kAccessKey;
    c.secret_key = S3rver::kSecretKey;
    client_ = shard::utils::s3::new_s3_client(c);
    auto meta = shard::utils::schema::IndexMeta::create(generator_table_info(kTable), generator_index_info(kTable, kIndex));
    ASSERT_TRUE(meta.ok()) << meta.error().to_string();
    meta_.emplace(std::move(*meta));
    auto schema = meta_->build_index_schema();
    ASSERT_TRUE(schema.ok());
    schema_.emplace(std::move(*schema));
  }

  GeneratorOptions options(uint64_t seed, size_t rows = 30) const {
    GeneratorOptions o;
    o.seed = seed;
    o.s3_endpoint = s3rver_->endpoint();
    o.access_key = S3rver::kAccessKey;
    o.secret_key = S3rver::kSecretKey;
    o.prefix = "t_1/";
    o.shards = {{1, "a", "b"}, {2, "b", "c"}};
    o.rows_per_file = rows;
    return o;
  }

  std::unique_ptr<CdcGenerator> generator(uint64_t seed, size_t rows = 30) {
    auto g = CdcGenerator::create(options(seed, rows));
    EXPECT_TRUE(g.ok()) << g.error().to_string();
    return g.ok() ? std::move(*g) : nullptr;
  }

  std::string get(const std::string& bucket, const std::string& key) {
    auto task = [](std::shared_ptr<const common::s3::S3Client> c, std::string b,
                   std::string k) -> boost::asio::awaitable<std::string> {
      auto r = co_await c->get_object_bytes(std::move(b), std::move(k));
      co_return r.ok() ? *r : std::string("<missing>");
    };
    return rt_.run(task(client_, bucket, key)).value_or("<timeout>");
  }

  // One input of a fragment: an object, cut after `max_lines` lines.
  struct Part {
    std::string key;
    size_t max_lines = SIZE_MAX;
  };

  // Plays the worker for one shard: reads the parts back from S3, keeps
  // the rows inside the shard (all rows when `keep_strays`), writes one
  // delta fragment with the real fragment writer and uploads it.
  Registration build_fragment(const ShardRange& shard, const std::vector<Part>& parts, std::string watermark,
                              bool keep_strays = false) {
    const std::string root = (dir_ / "data").string();
    const std::string path = fmt::format("{}/t_{}/i_{}/f_{}", root, kTable, kIndex, ++frags_);
    writer::FragWriterBuilder b;
    b.local_data_path(root).frag_path(path).schema(*schema_).index_num_threads(1).index_mem_budget(16u << 20)
        .is_base(false).cdc_s3_last_file(watermark);
    auto frag = b.build();
    EXPECT_TRUE(frag.ok()) << frag.error().to_string();
    for (const Part& p : parts) {
      const std::string text = get("cdc", p.key);
      shard::cdc::LineCursor lines(text);
      size_t n = 0;
      while (auto line = lines.next()) {
        if (n++ >= p.max_lines) break;
        auto log = shard::cdc::CDCLog::parse(std::string(line->text), p.key, line->number);
        EXPECT_TRUE(log.ok()) << log.error().to_string();
        const std::string& h = log->handle()->bytes();
        if (!keep_strays && !(shard.start_key <= h && h < shard.end_key)) continue;
        auto doc = writer::FulmexDoc::create(h, *log->version(), *log, *schema_, meta_->index_columns(),
                                             meta_->pk_columns());
        EXPECT_TRUE(doc.ok()) << doc.error().to_string();
        EXPECT_TRUE(frag->add_fulmex_doc(std::move(*doc)).ok());
      }
    }
    auto out = frag->finalize();
    EXPECT_TRUE(out.ok()) << out.error().to_string();
    auto upload = [](std::shared_ptr<const common::s3::S3Client> c, std::string root, std::string path,
                     std::vector<fulmex::index::SegmentId> segs,
                     shard::utils::s3::HandleStat stat)
        -> boost::asio::awaitable<std::optional<base::Result<vorn::FragMeta>>> {
      auto r = co_await shard::utils::s3::upload_frag(std::move(c), "frags", "up", std::move(root), std::move(path),
                                                      std::move(segs), std::move(stat));
      co_return std::optional<base::Result<vorn::FragMeta>>(std::move(r));
    };
    auto meta = rt_.run(upload(client_, root, path, out->seg_ids, frag->handle_set().handle_stat()),
                        std::chrono::seconds(60));
    const bool uploaded = meta && *meta && (*meta)->ok();
    EXPECT_TRUE(uploaded);
    return Registration{uploaded ? ***meta : vorn::FragMeta{}, watermark};
  }

  std::unique_ptr<Oracle> oracle() {
    auto o = Oracle::create({s3rver_->endpoint(), S3rver::kAccessKey, S3rver::kSecretKey, "frags",
                             (dir_ / fmt::format("oracle_{}", oracles_++)).string()});
    EXPECT_TRUE(o.ok()) << o.error().to_string();
    return o.ok() ? std::move(*o) : nullptr;
  }

  TempDir dir_{"vorn-e2e-kit"};
  TestRuntime rt_{2};
  std::optional<S3rver> s3rver_;
  std::shared_ptr<const common::s3::S3Client> client_;
  std::optional<shard::utils::schema::IndexMeta> meta_;
  std::optional<fulmex::schema::Schema> schema_;
  int frags_ = 0;
  int oracles_ = 0;
};

// Every stored line is a record the worker's parser takes, and says what
// the model says: operation, handle, version, key and text; handles sit in
// their shard's range and the stray ones in none. The stream is seeded.
TEST_F(E2eKitTest, GeneratorObjectsParseAsTheModelSays) {
  auto g = generator(7);
  ASSERT_TRUE(g->write_files(8).ok());
  const CdcModel m = g->snapshot();
  ASSERT_EQ(m.files().size(), 8u);
  EXPECT_EQ(m.files().front(), "t_1/CDC00000000000000000001.json");
  EXPECT_EQ(m.changes().size(), 8u * 31);  // 30 rows and one stray per object

  size_t i = 0;
  std::map<RowOp, int> ops;
  for (const std::string& key : m.files()) {
    const std::string text = get("cdc", key);
    shard::cdc::LineCursor lines(text);
    while (auto line = lines.next()) {
      if (shard::cdc::is_blank_line(line->text)) continue;
      ASSERT_LT(i, m.changes().size());
      const RowChange& want = m.changes()[i++];
      auto log = shard::cdc::CDCLog::parse(std::string(line->text), key, line->number);
      ASSERT_TRUE(log.ok()) << log.error().to_string();
      ASSERT_TRUE(log->validate().ok());
      EXPECT_EQ(*log->validate(), shard::cdc::Validation::kValid);
      EXPECT_EQ(want.file, key);
      EXPECT_EQ(want.line, line->number);
      EXPECT_EQ(log->event().type, row_op_text(want.op));
      EXPECT_EQ(log->handle()->bytes(), want.handle);
      EXPECT_EQ(log->version(), want.version);
      EXPECT_EQ(*log->get_index_column_value(meta_->index_columns()[0]), want.body);
      EXPECT_EQ(*log->get_pk_column_value(meta_->pk_columns()[0]), std::to_string(want.pk));
      ++ops[want.op];
      if (want.shard_id) {
        const auto& s = g->options().shards[*want.shard_id - 1];
        EXPECT_TRUE(s.start_key <= want.handle && want.handle < s.end_key) << want.handle;
      } else {
        for (const auto& s : g->options().shards) EXPECT_FALSE(s.start_key <= want.handle && want.handle < s.end_key);
      }
    }
  }
  EXPECT_EQ(i, m.changes().size());
  EXPECT_GT(ops[RowOp::kUpdate], 10);
  EXPECT_GT(ops[RowOp::kDelete], 5);
  for (uint64_t shard : {1, 2}) {
    const auto insert_only = m.insert_only_handles(shard);
    EXPECT_GT(insert_only.size(), 20u);
    for (const auto& h : insert_only) {
      EXPECT_EQ(std::count_if(m.changes().begin(), m.changes().end(), [&](const RowChange& c) { return c.handle == h; }),
                1);
    }
    // Some row comes back after its delete.
    const auto st = m.state(shard);
    EXPECT_TRUE(std::any_of(st.begin(), st.end(), [](const auto& e) { return !e.second.live; }));
  }
  // Versions only rise.
  for (size_t k = 1; k < m.changes().size(); ++k) EXPECT_LT(m.changes()[k - 1].version, m.changes()[k].version);

  // The same seed gives the same first object; another seed another one.
  auto same = generator(7);
  auto other = generator(8);
  EXPECT_EQ(same->peek_next().second, get("cdc", m.files().front()));
  EXPECT_NE(other->peek_next().second, get("cdc", m.files().front()));
}

// A put that fails keeps its object pending: after the store is back the
// same bytes go under the same key, and the model never holds an object
// the store lacks.
TEST_F(E2eKitTest, StoreOutageLeavesNoGapInTheLog) {
  auto g = generator(3, 10);
  ASSERT_TRUE(g->write_files(2).ok());
  const auto planned = g->peek_next();
  s3rver_->stop();
  auto failed = g->step();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(g->snapshot().files().size(), 2u);
  EXPECT_EQ(g->failed_puts(), 1u);
  ASSERT_TRUE(s3rver_->restart().ok());
  auto key = g->step();
  ASSERT_TRUE(key.ok()) << key.error().to_string();
  EXPECT_EQ(*key, "t_1/CDC00000000000000000003.json");
  EXPECT_EQ(planned.first, *key);
  EXPECT_EQ(get("cdc", *key), planned.second);
  EXPECT_EQ(g->snapshot().files().size(), 3u);

  // The background writer stops when told and after its quota.
  g->start(std::chrono::milliseconds(1), 2);
  EXPECT_TRUE(vorn::testing::eventually([&] { return g->snapshot().files().size() >= 5; }));
  g->stop();
  EXPECT_EQ(g->snapshot().files().size(), 5u);

  // Placed into the server's folder, an object is served and listed whole.
  GeneratorOptions placed = options(3, 10);
  placed.prefix = "placed/";
  placed.s3rver_data_dir = (dir_ / "s3").string();
  auto p = CdcGenerator::create(placed);
  ASSERT_TRUE(p.ok());
  const auto next = (*p)->peek_next();
  auto put = (*p)->step();
  ASSERT_TRUE(put.ok()) << put.error().to_string();
  EXPECT_EQ(get("cdc", "placed/CDC00000000000000000001.json"), next.second);
}

TEST(StoredU64, ReadsTheDocumentStoreFrame) {
  // (field 2, "x"), (field 0, u64 7).
  const std::string frame("\x82\x02\x00\x00\x00\x00\x81x\x00\x00\x00\x00\x01\x07\x00\x00\x00\x00\x00\x00\x00", 21);
  EXPECT_EQ(*stored_u64(frame, 0), std::optional<uint64_t>(7));
  EXPECT_EQ(*stored_u64(frame, 2), std::nullopt);  // a Str, not a number
  EXPECT_EQ(*stored_u64(frame, 5), std::nullopt);
  EXPECT_EQ(*stored_u64(std::string("\x80", 1), 0), std::nullopt);
  for (size_t cut : {0ul, 3ul, 7ul, 15ul, 20ul}) {
    EXPECT_FALSE(stored_u64(frame.substr(0, cut), 0).ok()) << cut;
  }
  EXPECT_FALSE(stored_u64(frame + "z", 0).ok());
  EXPECT_FALSE(stored_u64(std::string("\x81\x00\x00\x00\x00\x63", 6), 0).ok());  // unknown code
}

// The oracle passes the fragments a correct worker would register, and
// names each fault injected into the registrations.
TEST_F(E2eKitTest, OracleAcceptsCorrectFragmentsAndNamesEachFault) {
  auto g = generator(11, 24);
  ASSERT_TRUE(g->write_files(6).ok());
  const CdcModel m = g->snapshot();
  const auto& f = m.files();
  OracleInput good;
  for (const ShardRange& s : g->options().shards) {
    ShardRecord r{s.shard_id, {}, {}, {}};
    r.registrations.push_back(build_fragment(s, {{f[0]}, {f[1]}}, f[1]));
    r.registrations.push_back(build_fragment(s, {{f[2]}, {f[3]}}, f[3]));
    r.registrations.push_back(build_fragment(s, {{f[4]}, {f[5]}}, f[5]));
    good.shards.push_back(std::move(r));
  }
  auto o = oracle();
  const OracleReport ok = o->check(good, m);
  EXPECT_TRUE(ok.ok()) << ok.summary();
  EXPECT_TRUE(ok.duplicates.empty());
  EXPECT_EQ(ok.fragments_read, 6u);
  EXPECT_GT(ok.handles_checked, 40u);

  struct Case {
    std::string name;
    std::function<void(OracleInput&)> fault;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"a registration lost", [](OracleInput& in) { in.shards[0].registrations.erase(in.shards[0].registrations.begin()); },
       "is in no registered fragment"},
      {"a registration applied twice",
       [](OracleInput& in) { in.shards[1].registrations.push_back(in.shards[1].registrations[1]); },
       "registered 2 times"},
      {"a fragment of another shard",
       [](OracleInput& in) { in.shards[0].registrations.push_back(in.shards[1].registrations[0]); },
       "only 0 of handles the model knows"},
      {"watermarks out of order",
       [](OracleInput& in) { std::swap(in.shards[0].registrations[0].last_cdc_file, in.shards[0].registrations[2].last_cdc_file); },
       "watermark went back"},
      {"a watermark naming no object",
       [](OracleInput& in) { in.shards[0].registrations[2].last_cdc_file = "t_1/CDC00000000000000000099.json"; },
       "names no written object"},
      {"newest fragment first",
       [](OracleInput& in) {
         for (const auto& r : in.shards[1].registrations) in.shards[1].current.insert(in.shards[1].current.begin(), r.frag);
       },
       "should be"},
      {"a repeat without a fault",
       [](OracleInput& in) { in.repeated_paths[in.shards[0].registrations[0].frag.frag_path()] = 1; },
       "was registered again 1 times"},
  };
  for (const Case& c : cases) {
    OracleInput in = good;
    c.fault(in);
    const OracleReport r = o->check(in, m);
    EXPECT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(any_has(r.failures, c.want)) << c.name << "\n" << r.summary();
  }
  // An allowed repeat passes.
  OracleInput repeated = good;
  repeated.repeated_paths[good.shards[0].registrations[0].frag.frag_path()] = 2;
  OracleRules allow;
  allow.repeat_allowed.insert(good.shards[0].registrations[0].frag.frag_path());
  EXPECT_TRUE(o->check(repeated, m, allow).ok());
}

// The split file: a fragment ends inside object 4 while its watermark is
// object 3, and the next fragment reads object 4 again whole. Its rows are
// listed as duplicates; they pass only when that object is named.
TEST_F(E2eKitTest, SplitFileDuplicatesAreListedAndPassOnlyWhenNamed) {
  auto g = generator(5, 20);
  ASSERT_TRUE(g->write_files(6).ok());
  const CdcModel m = g->snapshot();
  const auto& f = m.files();
  const ShardRange s = g->options().shards[0];
  OracleInput in;
  ShardRecord r{s.shard_id, {}, {}, {}};
  r.registrations.push_back(build_fragment(s, {{f[0]}, {f[1]}, {f[2]}, {f[3], 12}}, f[2]));
  r.registrations.push_back(build_fragment(s, {{f[3]}, {f[4]}, {f[5]}}, f[5]));
  in.shards.push_back(std::move(r));

  auto o = oracle();
  const OracleReport strict = o->check(in, m);
  EXPECT_FALSE(strict.ok());
  ASSERT_FALSE(strict.duplicates.empty());
  EXPECT_TRUE(any_has(strict.failures, fmt::format("(from {}) is in 2 registered fragments", f[3]))) << strict.summary();

  OracleRules rules;
  rules.split_files = {f[3]};
  const OracleReport allowed = o->check(in, m, rules);
  EXPECT_TRUE(allowed.ok()) << allowed.summary();
  EXPECT_EQ(allowed.duplicates.size(), strict.duplicates.size());
  const auto state = m.state(s.shard_id);
  for (const auto& [h, n] : allowed.fragment_count) {
    if (n != 1) {
      EXPECT_EQ(state.at(h).last_file, f[3]) << h << " in " << n << " fragments";
    }
  }
  // A different object named does not excuse them.
  rules.split_files = {f[2]};
  EXPECT_FALSE(o->check(in, m, rules).ok());
}

// A compacted fragment must hold every live row once at its latest version
// and nothing deleted; a stray row in any fragment is named.
TEST_F(E2eKitTest, CompactedFragmentHoldsEachLiveRowOnceAtItsLatestVersion) {
  auto g = generator(13, 24);
  ASSERT_TRUE(g->write_files(4).ok());
  const CdcModel m = g->snapshot();
  const auto& f = m.files();
  const ShardRange s = g->options().shards[1];
  ShardRecord r{s.shard_id, {}, {}, {}};
  r.registrations.push_back(build_fragment(s, {{f[0]}, {f[1]}}, f[1]));
  r.registrations.push_back(build_fragment(s, {{f[2]}, {f[3]}}, f[3]));
  // One fragment written from every object keeps each row's winning event:
  // what a compaction of the two gives.
  const Registration whole = build_fragment(s, {{f[0]}, {f[1]}, {f[2]}, {f[3]}}, f[3]);
  auto o = oracle();

  OracleInput in;
  in.shards.push_back(r);
  in.shards[0].compacted.push_back({whole.frag, ""});
  in.shards[0].current = {whole.frag};
  const OracleReport good = o->check(in, m);
  EXPECT_TRUE(good.ok()) << good.summary();

  // Compacted up to object 2 only: the newer versions are too new.
  in.shards[0].compacted = {{whole.frag, f[1]}};
  EXPECT_TRUE(any_has(o->check(in, m).failures, "want once at")) << o->check(in, m).summary();

  // The first input passed off as the compaction lacks rows.
  in.shards[0].compacted = {{r.registrations[0].frag, ""}};
  in.shards[0].current.clear();
  EXPECT_TRUE(any_has(o->check(in, m).failures, "compacted")) << o->check(in, m).summary();

  // A fragment that kept a row of no shard.
  OracleInput stray;
  ShardRecord sr{s.shard_id, {}, {}, {}};
  sr.registrations.push_back(build_fragment(s, {{f[0]}, {f[1]}, {f[2]}, {f[3]}}, f[3], /*keep_strays=*/true));
  stray.shards.push_back(sr);
  const OracleReport bad = o->check(stray, m);
  EXPECT_TRUE(any_has(bad.failures, "of no shard")) << bad.summary();
}

}  // namespace
}  // namespace vorn::testing::e2e
