// Concurrency checks of the index writer with its segment updater, garbage
// collection and readers. Meant to run under ThreadSanitizer too
// (scripts/tsan.sh); every loop has a fixed bound and every blocking phase a
// watchdog, so a hang fails the binary instead of stalling it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "fulmex/src/directory/lock.h"
#include "fulmex/src/index/index_meta.h"
#include "fulmex/src/indexer/index_writer/index_writer.h"
#include "fulmex/src/query/term_query.h"
#include "fulmex/src/reader/index_reader.h"
#include "testing/log_capture/log_capture.h"
#include "testing/temp_dir/temp_dir.h"

namespace fulmex::indexer::index_writer {
namespace {

using schema::Field;
using schema::Term;

const Field kUid(0);  // bytes, indexed and stored: "uid:<name>;"
const Field kKey(1);  // bytes, indexed: what deletes aim at
const Field kBody(2);  // text with positions: fills a segment's memory quickly

constexpr uint64_t kBudgetPerThread = 20'000'000;

schema::Schema test_schema() {
  schema::SchemaBuilder b;
  EXPECT_TRUE(b.add_bytes_field("uid", schema::BytesOptions().set_indexed().set_stored()).ok());
  EXPECT_TRUE(b.add_bytes_field("key", schema::BytesOptions().set_indexed()).ok());
  EXPECT_TRUE(b.add_text_field("body", schema::TextOptions().set_indexing(schema::TextFieldIndexing().set_record(
                                           schema::IndexRecordOption::kWithFreqsAndPositions)))
                  .ok());
  return std::move(b).build();
}

std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

Term key_term(std::string_view key) { return Term::from_field_bytes(kKey, bytes_of(key)); }

document::CompactDoc doc(std::string_view uid, std::string_view key) {
  document::CompactDoc d;
  const std::string marked = "uid:" + std::string(uid) + ";";
  EXPECT_TRUE(d.add_bytes(kUid, bytes_of(marked)).ok());
  EXPECT_TRUE(d.add_bytes(kKey, bytes_of(key)).ok());
  return d;
}

using vorn::testing::read_file;

// Ends the whole binary when a phase outlives its deadline: a hung thread
// cannot be unwound, and the test must not stall the suite.
class Watchdog {
 public:
  Watchdog(std::string what, std::chrono::seconds limit) : what_(std::move(what)) {
    thread_ = std::thread([this, limit] {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
        std::fprintf(stderr, "watchdog: '%s' still running after %llds, failing\n", what_.c_str(),
                     static_cast<long long>(limit.count()));
        std::fflush(stderr);
        std::_Exit(3);
      }
    });
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::string what_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

constexpr std::chrono::seconds kPhaseLimit(120);

// The alive documents of one view of the index: their uids, and how many hold
// the key "keep" by a term query.
struct View {
  std::multiset<std::string> uids;
  size_t keep = 0;
};

// Reads every alive document's uid from the stores, and counts "keep" with a
// term query over the same segments. Errors are returned as text.
std::optional<std::string> read_view(const std::vector<reader::SegmentReader>& segments,
                                     const std::vector<store::StoreReader>& stores,
                                     const schema::Schema& schema, View& view) {
  query::TermQuery q(key_term("keep"), schema::IndexRecordOption::kBasic);
  auto weight = q.specialized_weight(query::scoring_disabled(schema));
  if (!weight.ok()) return weight.error().to_string();
  for (size_t s = 0; s < segments.size(); ++s) {
    const reader::SegmentReader& r = segments[s];
    auto counted = weight->for_each_no_score(r, [&](std::span<const query::DocId> docs) {
      for (query::DocId d : docs) view.keep += r.is_deleted(d) ? 0 : 1;
    });
    if (!counted.ok()) return counted.error().to_string();
    for (uint32_t d = 0; d < r.max_doc(); ++d) {
      if (r.is_deleted(d)) continue;
      auto record = stores[s].get(d);
      if (!record.ok()) return record.error().to_string();
      const std::string text(reinterpret_cast<const char*>(record->as_span().data()), record->as_span().size());
      const size_t at = text.find("uid:");
      const size_t end = at == std::string::npos ? at : text.find(';', at);
      if (end == std::string::npos) return "stored document without uid: " + text;
      view.uids.insert(text.substr(at + 4, end - at - 4));
    }
  }
  return std::nullopt;
}

// The committed view, read afresh from meta.json.
View committed_view(const index::Index& index) {
  View view;
  auto segments = index.searchable_segments();
  EXPECT_TRUE(segments.ok()) << segments.error().to_string();
  if (!segments.ok()) return view;
  std::vector<reader::SegmentReader> readers;
  std::vector<store::StoreReader> stores;
  for (const index::Segment& s : *segments) {
    auto r = reader::SegmentReader::open(s);
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    if (!r.ok()) return view;
    auto st = store::StoreReader::open(r->store_file(), 1);
    EXPECT_TRUE(st.ok());
    if (!st.ok()) return view;
    readers.push_back(std::move(*r));
    stores.push_back(std::move(*st));
  }
  auto failed = read_view(readers, stores, index.schema(), view);
  EXPECT_FALSE(failed) << *failed;
  return view;
}

class WriterConcurrencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = index::Index::create_in_dir(folder_.path(), test_schema());
    ASSERT_TRUE(created.ok()) << created.error().to_string();
    index_.emplace(std::move(*created));
  }

  std::unique_ptr<IndexWriter> writer(size_t threads, uint64_t budget_per_thread = kBudgetPerThread) {
    auto w = IndexWriter::create(*index_, threads, threads * budget_per_thread);
    EXPECT_TRUE(w.ok()) << w.error().to_string();
    return w.ok() ? std::move(*w) : nullptr;
  }

  // The names of the engine files on disk (the directory's own dot files
  // left out).
  std::set<std::string> files_on_disk() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder_.path())) {
      const std::string name = entry.path().filename().string();
      if (!name.empty() && name.front() != '.') names.insert(name);
    }
    return names;
  }

  vorn::testing::TempDir folder_;
  std::optional<index::Index> index_;
};

// ---------------------------------------------------------------------------
// 1. Commits with garbage collection against a reader that reloads.

enum class ReaderIndex {
  kShared,      // a copy of the writer's index: its segment registry is shared
  kOpenedAgain  // opened again from the folder, as another process would
};

class CommitAndCollectVsReaderTest : public WriterConcurrencyTest,
                                     public ::testing::WithParamInterface<ReaderIndex> {};

// Each round r adds "keep" documents, which are never deleted, and three
// groups of temporary documents keyed "gone-at-<r+1>", "gone-at-<r+2>" and
// "gone-at-<r+3>", and deletes "gone-at-<r>". So every segment gets deletes
// at three commits in a row, and each new delete file makes the previous one
// garbage; every third round adds temporary documents only, whose segments
// end fully deleted and leave meta.json. Meanwhile the readers reload and
// read everything the freshest meta.json names.
TEST_P(CommitAndCollectVsReaderTest, ReloadsNeverMissAFileMetaJsonNamed) {
  constexpr int kRounds = 30;
  constexpr int kKeepPerRound = 8;
  constexpr int kTempPerGroup = 2;
  constexpr int kTempGroups = 3;
  constexpr int kMaxReloads = 100'000;

  std::optional<index::Index> reader_index;
  if (GetParam() == ReaderIndex::kShared) {
    reader_index.emplace(*index_);
  } else {
    auto opened = index::Index::open_in_dir(folder_.path());
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    reader_index.emplace(std::move(*opened));
  }
  auto built = reader::IndexReaderBuilder(*reader_index).reload_policy(reader::ReloadPolicy::kManual).try_into();
  ASSERT_TRUE(built.ok()) << built.error().to_string();
  std::optional<reader::IndexReader> reader(std::move(*built));
  vorn::testing::LogCapture capture;
  // A second reader follows meta.json on its own watcher thread, so its
  // reloads race with the searches below as well.
  auto opened = reader::open_index_reader(*reader_index);
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  std::optional<reader::IndexReader> following(std::move(*opened));
  size_t last_following_keep = 0;

  auto w = writer(2);
  ASSERT_NE(w, nullptr);
  std::atomic<bool> writer_done{false};
  std::atomic<size_t> keep_committed{0};  // upper bound for what a reader may see
  size_t keep_added = 0;

  std::thread writing([&] {
    for (int r = 0; r < kRounds; ++r) {
      const bool temp_only = r % 3 == 2;
      if (!temp_only) {
        for (int i = 0; i < kKeepPerRound; ++i) {
          EXPECT_TRUE(w->add_document(doc("k" + std::to_string(r) + "-" + std::to_string(i), "keep")).ok());
        }
        keep_added += kKeepPerRound;
      }
      for (int g = 1; g <= kTempGroups; ++g) {
        for (int i = 0; i < kTempPerGroup; ++i) {
          EXPECT_TRUE(w->add_document(doc("t" + std::to_string(r) + "-" + std::to_string(g) + "-" + std::to_string(i),
                                          "gone-at-" + std::to_string(r + g)))
                          .ok());
        }
      }
      w->delete_term(key_term("gone-at-" + std::to_string(r)));
      auto c = w->commit();
      EXPECT_TRUE(c.ok()) << c.error().to_string();
      keep_committed.store(keep_added);
    }
    writer_done.store(true);
  });

  std::vector<std::string> failures;
  size_t last_keep = 0;
  int reloads = 0;
  {
    Watchdog watchdog("commit and collect vs reader", kPhaseLimit);
    // One more reload after the writer is done sees the last commit.
    bool last_round = false;
    while (reloads < kMaxReloads && failures.empty()) {
      last_round = writer_done.load();
      ++reloads;
      auto reloaded = reader->reload();
      if (!reloaded.ok()) {
        failures.push_back("reload: " + reloaded.error().to_string());
        break;
      }
      const reader::Searcher searcher = reader->searcher();
      View view;
      if (auto failed = read_view(searcher.segment_readers(), searcher.store_readers(), searcher.schema(), view)) {
        failures.push_back("read: " + *failed);
        break;
      }
      const size_t stored_keep = static_cast<size_t>(std::count_if(
          view.uids.begin(), view.uids.end(), [](const std::string& u) { return u.front() == 'k'; }));
      if (view.keep != stored_keep) {
        failures.push_back("term count " + std::to_string(view.keep) + " but stored keep docs " +
                           std::to_string(stored_keep));
      }
      if (view.keep < last_keep) {
        failures.push_back("keep count went down from " + std::to_string(last_keep) + " to " +
                           std::to_string(view.keep));
      }
      // meta.json is written before `commit` returns, so the reader may be one
      // commit ahead of `keep_committed`, never more.
      if (view.keep > keep_committed.load() + kKeepPerRound) {
        failures.push_back("saw " + std::to_string(view.keep) + " keep docs, only " +
                           std::to_string(keep_committed.load()) + " committed");
      }
      last_keep = view.keep;

      const reader::Searcher followed = following->searcher();
      View seen;
      if (auto failed = read_view(followed.segment_readers(), followed.store_readers(), followed.schema(), seen)) {
        failures.push_back("read (following reader): " + *failed);
        break;
      }
      if (seen.keep < last_following_keep) {
        failures.push_back("following reader: keep count went down from " + std::to_string(last_following_keep) +
                           " to " + std::to_string(seen.keep));
      }
      last_following_keep = seen.keep;
      if (last_round) break;
    }
    writing.join();
  }
  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_EQ(last_keep, keep_added);

  // The final view: every keep document, and the temporary ones whose
  // deletion round has not come yet.
  std::multiset<std::string> expected_temps;
  for (int r = kRounds - kTempGroups; r < kRounds; ++r) {
    for (int g = kRounds - r; g <= kTempGroups; ++g) {
      for (int i = 0; i < kTempPerGroup; ++i) {
        expected_temps.insert("t" + std::to_string(r) + "-" + std::to_string(g) + "-" + std::to_string(i));
      }
    }
  }
  View final_view = committed_view(*index_);
  EXPECT_EQ(final_view.keep, keep_added);
  std::multiset<std::string> temps;
  for (const std::string& uid : final_view.uids) {
    if (uid.front() == 't') temps.insert(uid);
  }
  EXPECT_EQ(temps, expected_temps);

  // With the reader gone, one more commit collects everything meta.json does
  // not name: garbage collection really ran all along.
  reader.reset();
  following.reset();
  // Its reloads report failures only in the log.
  for (const std::string& line : capture.lines()) {
    EXPECT_EQ(line.find("Error while loading searcher"), std::string::npos) << line;
  }
  ASSERT_TRUE(w->commit().ok());
  index::SegmentMetaRegistry registry;
  auto meta = index::load_metas(index_->directory(), registry);
  ASSERT_TRUE(meta.ok());
  std::set<std::string> living{"meta.json"};
  for (const index::SegmentMeta& m : meta->segments) {
    // list_files names a delete file even for a segment without deletes.
    const std::string no_deletes = m.relative_path(index::SegmentFileKind::kDelFile);
    for (const std::string& f : m.list_files()) {
      if (m.delete_opstamp() || f != no_deletes) living.insert(f);
    }
  }
  const std::set<std::string> on_disk = files_on_disk();
  std::vector<std::string> left_behind, missing;
  std::set_difference(on_disk.begin(), on_disk.end(), living.begin(), living.end(), std::back_inserter(left_behind));
  std::set_difference(living.begin(), living.end(), on_disk.begin(), on_disk.end(), std::back_inserter(missing));
  EXPECT_TRUE(left_behind.empty()) << left_behind.size() << " files not collected, first " << left_behind.front();
  EXPECT_TRUE(missing.empty()) << missing.size() << " files of meta.json missing, first " << missing.front() << "\n"
                               << read_file(folder_.path() / "meta.json");
}

INSTANTIATE_TEST_SUITE_P(Readers, CommitAndCollectVsReaderTest,
                         ::testing::Values(ReaderIndex::kShared, ReaderIndex::kOpenedAgain),
                         [](const auto& info) {
                           return info.param == ReaderIndex::kShared ? "SharedIndex" : "IndexOpenedAgain";
                         });

// Polls `done` every 5 ms until it holds or `limit` passed; gives its last
// value.
template <typename F>
bool eventually(F done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

// The meta lock step by step: a reader of another process has loaded
// meta.json under the lock and not yet opened its segments when a commit
// replaces a delete file. The commit writes the new meta.json but its
// collection must wait for the lock, so every file the reader's meta.json
// named is still there to open; the old delete file goes once the lock is
// released.
TEST_F(WriterConcurrencyTest, CollectionWaitsForAReaderHoldingTheMetaLock) {
  auto w = writer(1);
  ASSERT_NE(w, nullptr);
  for (const char* key : {"a", "b", "c", "keep"}) ASSERT_TRUE(w->add_document(doc(key, key)).ok());
  ASSERT_TRUE(w->commit().ok());
  w->delete_term(key_term("a"));
  ASSERT_TRUE(w->commit().ok());  // the segment gets its first delete file

  // Its own registry: only the lock keeps the writer from collecting.
  auto other = index::Index::open_in_dir(folder_.path());
  ASSERT_TRUE(other.ok()) << other.error().to_string();
  const std::string seen_meta = read_file(folder_.path() / "meta.json");
  std::optional<directory::HeldLock> lock;
  {
    auto held = other->directory().acquire_lock(directory::directory_lock::META_LOCK);
    ASSERT_TRUE(held.ok());
    lock.emplace(std::move(*held));
  }
  auto segments = other->searchable_segments();
  ASSERT_TRUE(segments.ok()) << segments.error().to_string();
  ASSERT_EQ(segments->size(), 1u);
  const std::string old_delete_file = segments->front().meta().relative_path(index::SegmentFileKind::kDelFile);
  ASSERT_TRUE(std::filesystem::exists(folder_.path() / old_delete_file));

  w->delete_term(key_term("b"));
  std::atomic<bool> committed{false};
  std::thread committing([&] {
    EXPECT_TRUE(w->commit().ok());
    committed = true;
  });
  {
    Watchdog watchdog("commit waiting for the meta lock", kPhaseLimit);
    // No ASSERT until the commit is joined: it waits for this lock.
    EXPECT_TRUE(eventually([&] { return read_file(folder_.path() / "meta.json") != seen_meta; },
                           std::chrono::seconds(60)))
        << "the commit never wrote meta.json";
    // Room for a collection that would not wait; the one that waits cannot
    // end the commit while the lock is held.
    EXPECT_FALSE(eventually([&] { return committed.load(); }, std::chrono::milliseconds(300)));
    for (const index::Segment& segment : *segments) {
      auto opened = reader::SegmentReader::open(segment);
      EXPECT_TRUE(opened.ok()) << opened.error().to_string();
      if (opened.ok()) {
        EXPECT_EQ(opened->num_docs(), 3u);
      }
    }
    lock.reset();
    committing.join();
  }
  EXPECT_TRUE(committed.load());
  EXPECT_FALSE(std::filesystem::exists(folder_.path() / old_delete_file)) << old_delete_file;
}

// ---------------------------------------------------------------------------
// 2. Several client threads on one writer.

struct ClientOp {
  uint64_t opstamp;
  bool is_delete;
  std::string key;
  std::string uid;  // adds only
};

// Clients share the writer by reference and call add_document and
// delete_term at the same time (both need only shared access); commit needs
// the writer alone, so the main thread commits between rounds. The committed
// documents must be exactly those that no later-stamped delete of their key
// removed, whatever the interleaving.
TEST_F(WriterConcurrencyTest, ConcurrentClientsGetDeletesByOpstamp) {
  constexpr int kClients = 4;
  constexpr int kRounds = 3;
  constexpr int kOpsPerRound = 150;
  constexpr int kKeys = 6;

  auto w = writer(2);
  ASSERT_NE(w, nullptr);
  std::vector<std::vector<ClientOp>> ops(kClients);
  for (int round = 0; round < kRounds; ++round) {
    Watchdog watchdog("client round " + std::to_string(round), kPhaseLimit);
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        std::mt19937 rng(1000 * round + c);
        for (int i = 0; i < kOpsPerRound; ++i) {
          const std::string key = "key" + std::to_string(rng() % kKeys);
          if (rng() % 4 == 0) {
            ops[c].push_back(ClientOp{w->delete_term(key_term(key)), true, key, {}});
          } else {
            const std::string uid = "c" + std::to_string(c) + "-" + std::to_string(round) + "-" + std::to_string(i);
            auto added = w->add_document(doc(uid, key));
            ASSERT_TRUE(added.ok()) << added.error().to_string();
            ops[c].push_back(ClientOp{*added, false, key, uid});
          }
        }
      });
    }
    for (std::thread& t : clients) t.join();
    auto c = w->commit();
    ASSERT_TRUE(c.ok()) << c.error().to_string();
  }

  // What the opstamps say: an add survives unless a delete of its key was
  // stamped after it.
  std::map<std::string, uint64_t> last_delete;
  std::set<uint64_t> stamps;
  for (const auto& client : ops) {
    for (const ClientOp& op : client) {
      EXPECT_TRUE(stamps.insert(op.opstamp).second) << "opstamp " << op.opstamp << " given twice";
      if (op.is_delete) last_delete[op.key] = std::max(last_delete[op.key], op.opstamp);
    }
  }
  std::multiset<std::string> expected;
  for (const auto& client : ops) {
    for (const ClientOp& op : client) {
      if (op.is_delete) continue;
      auto d = last_delete.find(op.key);
      if (d == last_delete.end() || d->second < op.opstamp) expected.insert(op.uid);
    }
  }
  ASSERT_FALSE(expected.empty());
  const View view = committed_view(*index_);
  std::vector<std::string> missing, extra;
  std::set_difference(expected.begin(), expected.end(), view.uids.begin(), view.uids.end(),
                      std::back_inserter(missing));
  std::set_difference(view.uids.begin(), view.uids.end(), expected.begin(), expected.end(),
                      std::back_inserter(extra));
  EXPECT_TRUE(missing.empty()) << missing.size() << " wrongly deleted, first " << missing.front();
  EXPECT_TRUE(extra.empty()) << extra.size() << " wrongly kept, first " << extra.front();
}

// ---------------------------------------------------------------------------
// 3. Dropping the writer with work in flight.

// The writer is dropped while its workers hold thousands of queued documents
// and flush segments on a small budget, optionally with a commit task queued
// on the segment updater at the same moment. The drop must end (watchdog),
// and meta.json must be the one of the last commit that reported success.
TEST_F(WriterConcurrencyTest, DroppingTheWriterMidFlightKeepsTheLastCommit) {
  struct Case {
    const char* name;
    bool commit_in_flight;
  };
  const Case cases[] = {{"workers busy", false}, {"workers busy and a commit queued", true}};
  int generation = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = writer(2, MEMORY_BUDGET_MIN);
    ASSERT_NE(w, nullptr);
    const std::string g = std::to_string(generation++);
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(w->add_document(doc("kept" + g + "-" + std::to_string(i), "keep")).ok());
    auto committed = w->commit();
    ASSERT_TRUE(committed.ok()) << committed.error().to_string();
    const std::string before = read_file(folder_.path() / "meta.json");
    const size_t docs_before = committed_view(*index_).uids.size();

    // Eight new terms per document: about 3,200 of them fill a 15 MB
    // segment, so with 8,000 queued at least one worker flushes a segment
    // while the workers drain the channel during the drop.
    for (int i = 0; i < 8'000; ++i) {
      document::CompactDoc d = doc("lost" + g + "-" + std::to_string(i), "lost");
      std::string body;
      for (int t = 0; t < 8; ++t) body += "w" + g + "x" + std::to_string(i * 8 + t) + " ";
      ASSERT_TRUE(d.add_text(kBody, body).ok());
      ASSERT_TRUE(w->add_document(std::move(d)).ok());
    }
    std::optional<FutureResult<uint64_t>> in_flight;
    uint64_t in_flight_opstamp = 0;
    if (c.commit_in_flight) {
      in_flight_opstamp = committed.value() + 1'000'000;
      in_flight.emplace(w->segment_updater().schedule_commit(in_flight_opstamp, std::nullopt));
    }
    {
      Watchdog watchdog(std::string("dropping the writer: ") + c.name, kPhaseLimit);
      w.reset();
      if (in_flight) {
        Result<uint64_t> outcome = std::move(*in_flight).wait();
        if (outcome.ok()) {
          // It ran before the stop: it is the last successful commit.
          EXPECT_EQ(*outcome, in_flight_opstamp);
          index::SegmentMetaRegistry registry;
          auto meta = index::load_metas(index_->directory(), registry);
          ASSERT_TRUE(meta.ok());
          EXPECT_EQ(meta->opstamp, in_flight_opstamp);
          continue;
        }
        EXPECT_EQ(outcome.error().kind(), FulmexError::Kind::kSystemError);
        EXPECT_EQ(outcome.error().text(), "Segment updater killed") << outcome.error().to_string();
      }
    }
    EXPECT_EQ(read_file(folder_.path() / "meta.json"), before);
    EXPECT_EQ(committed_view(*index_).uids.size(), docs_before);
  }
  // The lock went with the last writer, and the index is still usable.
  auto again = writer(1);
  ASSERT_NE(again, nullptr);
  ASSERT_TRUE(again->add_document(doc("after", "keep")).ok());
  ASSERT_TRUE(again->commit().ok());
}

}  // namespace
}  // namespace fulmex::indexer::index_writer
