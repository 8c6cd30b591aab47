/*
 * Produces random row changes for a small test table, stores them as objects of JSON lines, and
 * keeps a model of what was stored for tests to compare against. build_next drafts one object
 * together with the state that would follow it; step stores the draft and only then commits that
 * state and extends the model. A failed put keeps the draft, so the next step retries the same key
 * and bytes. The model answers its queries by replaying the changes in stored order. mu_ guards
 * the draft and the model, while step_mu_ lets one step run at a time.
 */
#include "testing/e2e/cdc_generator.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "codec/base64.h"
#include "testing/runtime/test_runtime.h"
#include "testing/s3/s3rver.h"
#include "vorn_common/s3/client.h"
#include "vorn_shard/utils/handle.h"

namespace vorn::testing::e2e {

namespace {

constexpr std::string_view kWords[] = {"river", "stone", "cloud", "ember", "maple", "quartz", "harbor", "lantern",
                                       "meadow", "signal", "copper", "willow", "summit", "violet", "anchor", "tundra"};

// The range is half-open: start_key belongs to it, end_key does not, so two shards that meet at a
// key do not both claim it.
bool in_range(const ShardRange& s, std::string_view h) {
  using shard::utils::handle::compare_handle_bytes;
  return compare_handle_bytes(s.start_key, h) <= 0 && compare_handle_bytes(h, s.end_key) < 0;
}

bool in_any(const std::vector<ShardRange>& shards, std::string_view h) {
  return std::any_of(shards.begin(), shards.end(), [&](const ShardRange& s) { return in_range(s, h); });
}

vorn::ColumnInfo column(int64_t id, std::string name, int32_t type, bool pk) {
  vorn::ColumnInfo c;
  c.set_column_id(id);
  c.set_column_name(std::move(name));
  c.set_type(type);
  c.set_is_primary_key(pk);
  if (pk) c.set_flag(0x02 | 0x01);  // primary key, not null
  return c;
}

}  // namespace

std::string_view row_op_text(RowOp op) {
  switch (op) {
    case RowOp::kInsert: return "INSERT";
    case RowOp::kUpdate: return "UPDATE";
    case RowOp::kDelete: return "DELETE";
  }
  return "INSERT";
}

// The database, table and column names must match the ones cdc_line writes, and
// generator_index_info repeats column 2 from here.
vorn::TableInfo generator_table_info(int64_t table_id) {
  vorn::TableInfo t;
  t.set_table_id(table_id);
  t.set_table_name("t");
  t.set_database_name("e2e");
  t.set_version(1);
  t.set_is_clustered(true);
  *t.add_columns() = column(1, "id", 8, true);     // bigint
  *t.add_columns() = column(2, "body", 15, false);  // varchar
  return t;
}

vorn::IndexInfo generator_index_info(int64_t table_id, int64_t index_id) {
  vorn::IndexInfo i;
  i.set_table_id(table_id);
  i.set_index_id(index_id);
  i.set_index_name("ft_body");
  *i.add_columns() = column(2, "body", 15, false);
  return i;
}

// Twenty digits hold the largest uint64_t, so keys under one prefix sort as text in the order of
// seq; unpadded, CDC10 would sort before CDC9. CdcModel::state relies on this order.
std::string cdc_object_key(const std::string& prefix, uint64_t seq) { return fmt::format("{}CDC{:020}.json", prefix, seq); }

// The body goes in unescaped, so it must hold no quotes or backslashes; the generator's bodies are
// plain words and a number. The handle is base64 because it may hold bytes that are not valid JSON
// text, such as the stray prefix 0xfe. The caller adds the line break.
std::string cdc_line(const RowChange& c, int64_t record_id) {
  return fmt::format(
      R"({{"id":{},"database":"e2e","table":"t","type":"{}","data":[{{"id":"{}","body":"{}"}}],)"
      R"("_zedo":{{"commitTs":{},"rowkey":"{}"}}}})",
      record_id, row_op_text(c.op), c.pk, c.body, c.version, codec::base64_encode(c.handle));
}

// ---- the model ----

std::map<std::string, HandleState> CdcModel::state(uint64_t shard_id,
                                                   const std::optional<std::string>& up_to_file) const {
  // Later changes overwrite earlier ones: an insert at version 3 and a delete at version 8 leave
  // one entry, not live, at version 8. Deleted handles therefore stay in the result.
  std::map<std::string, HandleState> out;
  std::map<std::string, int> changes;
  for (const RowChange& c : changes_) {
    // The named file itself is included. Stopping at the first later key is enough because step
    // appends files with rising sequence numbers. An absent or empty name sets no limit.
    if (up_to_file && !up_to_file->empty() && c.file > *up_to_file) break;
    // A stray row has no shard id, and an empty optional never equals a number, so strays drop out
    // here.
    if (c.shard_id != shard_id) continue;
    HandleState& s = out[c.handle];
    s.shard_id = shard_id;
    s.live = c.op != RowOp::kDelete;
    s.version = c.version;
    s.body = c.body;
    s.last_file = c.file;
    // True only while the handle's sole change is an insert. A row inserted, deleted and inserted
    // again has a count of 3 and does not qualify.
    s.insert_only = ++changes[c.handle] == 1 && c.op == RowOp::kInsert;
  }
  return out;
}

std::vector<std::string> CdcModel::insert_only_handles(uint64_t shard_id) const {
  std::vector<std::string> out;
  for (const auto& [h, s] : state(shard_id)) {
    if (s.insert_only) out.push_back(h);
  }
  return out;
}

std::vector<std::string> CdcModel::handles(uint64_t shard_id) const {
  std::vector<std::string> out;
  for (const auto& [h, s] : state(shard_id)) out.push_back(h);
  return out;
}

std::vector<std::string> CdcModel::handles_in_file(const std::string& file) const {
  std::set<std::string> out;
  for (const RowChange& c : changes_) {
    if (c.file == file && c.shard_id) out.insert(c.handle);
  }
  return {out.begin(), out.end()};
}

std::vector<std::string> CdcModel::stray_handles() const {
  std::set<std::string> out;
  for (const RowChange& c : changes_) {
    if (!c.shard_id) out.insert(c.handle);
  }
  return {out.begin(), out.end()};
}

// Counts changes, not rows: an insert and two updates of one handle give 3.
uint64_t CdcModel::change_count(uint64_t shard_id) const {
  return static_cast<uint64_t>(
      std::count_if(changes_.begin(), changes_.end(), [&](const RowChange& c) { return c.shard_id == shard_id; }));
}

// ---- the generator ----

struct CdcGenerator::Runtime {
  // Declared before the client so that it is destroyed after it.
  TestRuntime rt{1};
  std::shared_ptr<const common::s3::S3Client> client;
};

CdcGenerator::CdcGenerator(GeneratorOptions options)
    : options_(std::move(options)),
      rng_(options_.seed),
      next_seq_(options_.first_seq),
      next_version_(options_.first_version) {}

CdcGenerator::~CdcGenerator() { stop(); }

base::Result<std::unique_ptr<CdcGenerator>> CdcGenerator::create(GeneratorOptions options) {
  if (options.shards.empty()) return base::Error("the generator needs at least one shard");
  if (options.prefix.empty() || options.prefix.back() != '/') {
    return base::Error(fmt::format("the CDC prefix must end with \"/\", prefix={}", options.prefix));
  }
  // New handles are start_key plus eight digits, so the bare key and the highest suffix are both
  // tested. An empty end_key is refused, since in_range would take it as a real bound and not as
  // an open end.
  for (const ShardRange& s : options.shards) {
    const std::string probe = s.start_key + "99999999";
    if (s.end_key.empty() || !in_range(s, s.start_key) || !in_range(s, probe)) {
      return base::Error(fmt::format(
          "shard {} cannot hold the generated handles: its range must contain start_key and start_key+\"99999999\"",
          s.shard_id));
    }
  }
  std::unique_ptr<CdcGenerator> g(new CdcGenerator(std::move(options)));
  // One pool per shard, under the same index as options_.shards; build_next relies on that match.
  g->mutable_handles_.resize(g->options_.shards.size());
  // Stray rows need a key prefix no shard covers; without one they are left out.
  for (std::string candidate : {std::string("\xfe"), std::string("~"), std::string("\x01")}) {
    if (!in_any(g->options_.shards, candidate) && !in_any(g->options_.shards, candidate + "99999999")) {
      g->stray_prefix_ = candidate;
      break;
    }
  }
  g->runtime_ = std::make_unique<Runtime>();
  common::s3::S3ClientOptions o;
  o.endpoint = g->options_.s3_endpoint;
  o.region = "us-east-1";
  o.access_key = g->options_.access_key;
  o.secret_key = g->options_.secret_key;
  g->runtime_->client = std::make_shared<const common::s3::S3Client>(std::move(o));
  return g;
}

// The caller must hold mu_. rng_ advances here directly and is not rolled back, so a second call
// would give a different object; callers keep the draft in pending_ instead.
CdcGenerator::Pending CdcGenerator::build_next() {
  Pending p;
  p.key = cdc_object_key(options_.prefix, next_seq_);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::uniform_int_distribution<size_t> word(0, std::size(kWords) - 1);
  auto body_for = [&](uint64_t version) {
    return fmt::format("{} {} v{}", kWords[word(rng_)], kWords[word(rng_)], version);
  };
  // The changes of this object go into copies first: the generator's own
  // state moves on only once the object is stored (see step).
  std::vector<std::vector<std::string>> mutable_handles = mutable_handles_;
  std::map<std::string, bool> live = live_;
  uint64_t version = next_version_;
  int64_t pk = next_pk_;
  uint64_t line = 0;
  const size_t total = options_.rows_per_file + (stray_prefix_ ? options_.stray_rows_per_file : 0);
  // Strays come on top of rows_per_file. With 5 rows and 2 strays, 7 flags are made, the last 2
  // set, then shuffled: the count is exact and only the positions are random.
  std::vector<bool> stray_at(total, false);
  for (size_t i = options_.rows_per_file; i < total; ++i) stray_at[i] = true;
  std::shuffle(stray_at.begin(), stray_at.end(), rng_);
  for (size_t i = 0; i < total; ++i) {
    RowChange c;
    c.file = p.key;
    c.line = line++;
    c.version = version++;
    if (stray_at[i]) {
      c.op = RowOp::kInsert;
      c.pk = pk;
      // With pk 42 the handle is the prefix followed by 00000042. It enters neither the pools nor
      // the live map, so a stray row is never updated or deleted.
      c.handle = fmt::format("{}{:08}", *stray_prefix_, pk++);
      c.body = body_for(c.version);
      p.changes.push_back(std::move(c));
      continue;
    }
    std::uniform_int_distribution<size_t> pick_shard(0, options_.shards.size() - 1);
    const size_t si = pick_shard(rng_);
    const ShardRange& shard = options_.shards[si];
    c.shard_id = shard.shard_id;
    auto& pool = mutable_handles[si];
    if (!pool.empty() && unit(rng_) < options_.change_share) {
      std::uniform_int_distribution<size_t> pick(0, pool.size() - 1);
      c.handle = pool[pick(rng_)];
      // The key's digits are the row's primary key.
      c.pk = std::stoll(c.handle.substr(c.handle.size() - 8));
      // The pool also holds deleted handles. The reference writes the new state back at once, so a
      // later pick in this same object sees it.
      bool& alive = live[c.handle];
      if (alive) {
        c.op = unit(rng_) < 0.7 ? RowOp::kUpdate : RowOp::kDelete;
      } else {
        c.op = RowOp::kInsert;  // the row comes back under its old key
      }
      alive = c.op != RowOp::kDelete;
    } else {
      c.op = RowOp::kInsert;
      c.pk = pk;
      c.handle = fmt::format("{}{:08}", shard.start_key, pk++);
      live[c.handle] = true;
      // A handle left out of the pool is never picked again, so it stays insert-only for good.
      // With a share of 0.25, draws from 0.25 up enter the pool and about a quarter of new rows
      // stay out.
      if (unit(rng_) >= options_.insert_only_share) pool.push_back(c.handle);
    }
    c.body = body_for(c.version);
    p.changes.push_back(std::move(c));
  }
  // Record ids run on across objects: starting at 100, three lines get 100 to 102, and step then
  // moves the start to 103.
  for (const RowChange& c : p.changes) {
    p.body += cdc_line(c, next_record_id_ + static_cast<int64_t>(c.line)) + "\n";
  }
  p.pools_after = std::move(mutable_handles);
  p.live_after = std::move(live);
  p.next_version = version;
  p.next_pk = pk;
  return p;
}

std::pair<std::string, std::string> CdcGenerator::peek_next() {
  std::lock_guard lock(mu_);
  if (!pending_) pending_ = build_next();
  return {pending_->key, pending_->body};
}

base::Result<std::string> CdcGenerator::step() {
  // Held over the whole upload, while mu_ is released for it so that snapshot and peek_next need
  // not wait. peek_next does not replace an existing draft, so the one committed below is the one
  // that was stored.
  std::lock_guard step_lock(step_mu_);
  std::string key, body;
  {
    std::lock_guard lock(mu_);
    if (!pending_) pending_ = build_next();
    key = pending_->key;
    body = pending_->body;
  }
  // Captures nothing and takes its arguments by value, so they live in the coroutine's own frame.
  auto put = [](std::shared_ptr<const common::s3::S3Client> c, std::string bucket, std::string k,
                std::string b) -> boost::asio::awaitable<base::Status> {
    auto payload = common::s3::Payload::copy_of(b);
    base::Status st = co_await c->put_object(std::move(bucket), std::move(k), std::move(payload));
    co_return st;
  };
  std::optional<base::Status> done;
  if (!options_.s3rver_data_dir.empty()) {
    done = place_object(key, body);
  } else {
    done = runtime_->rt.run(put(runtime_->client, options_.bucket, key, body), std::chrono::seconds(30));
  }
  if (!done) {
    // The object may still have arrived despite the timeout; the kept draft makes the retry write
    // the same content under the same key.
    ++failed_puts_;
    return base::Error(fmt::format("put of {} did not end within 30 s", key));
  }
  if (!done->ok()) {
    ++failed_puts_;
    return done->error().context(fmt::format("Failed to put CDC object {}", key));
  }
  // Committed under one lock, so a snapshot sees an object's changes and its file name together or
  // not at all.
  std::lock_guard lock(mu_);
  Pending p = std::move(*pending_);
  pending_.reset();
  mutable_handles_ = std::move(p.pools_after);
  live_ = std::move(p.live_after);
  next_version_ = p.next_version;
  next_pk_ = p.next_pk;
  next_record_id_ += static_cast<int64_t>(p.changes.size());
  for (RowChange& c : p.changes) model_.changes_.push_back(std::move(c));
  model_.files_.push_back(p.key);
  ++next_seq_;
  return p.key;
}

base::Status CdcGenerator::place_object(const std::string& key, const std::string& body) const {
  return vorn::testing::place_object(options_.s3rver_data_dir, options_.bucket, key, body);
}

base::Status CdcGenerator::write_files(size_t n) {
  for (size_t i = 0; i < n; ++i) {
    auto r = step();
    if (!r.ok()) return std::move(r).error();
  }
  return base::ok_status();
}

void CdcGenerator::start(std::chrono::milliseconds period, std::optional<size_t> max_files) {
  stop();
  // Cleared only after the old thread was joined, and before the new one starts, which would
  // otherwise leave its loop at once.
  stop_ = false;
  thread_ = std::thread([this, period, max_files] {
    size_t written = 0;
    while (!stop_.load() && (!max_files || written < *max_files)) {
      // A failed step does not count towards max_files; it is tried again after the period.
      if (step().ok()) ++written;
      const auto until = std::chrono::steady_clock::now() + period;
      // Sleeps in slices of at most 20 ms, so stop need not wait out a long period.
      while (!stop_.load() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::min(period, std::chrono::milliseconds(20)));
      }
    }
  });
}

void CdcGenerator::stop() {
  stop_ = true;
  // Waits for a step under way to finish. Destroying or reassigning a joinable std::thread would
  // end the process, so both the destructor and start come through here.
  if (thread_.joinable()) thread_.join();
}

CdcModel CdcGenerator::snapshot() const {
  std::lock_guard lock(mu_);
  return model_;
}

}  // namespace vorn::testing::e2e
