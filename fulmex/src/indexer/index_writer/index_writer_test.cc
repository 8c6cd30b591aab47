#include "fulmex/src/indexer/index_writer/index_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "fulmex/src/index/index_meta.h"
#include "fulmex/src/indexer/segment_writer/segment_writer.h"
#include "fulmex/src/query/term_query.h"
#include "fulmex/src/reader/segment_reader.h"
#include "fulmex/src/store/store_reader.h"
#include "fulmex/stacker/page_pool.h"
#include "testing/log_capture/log_capture.h"
#include "testing/temp_dir/temp_dir.h"
#include "testing/threads/thread_names.h"

namespace fulmex::indexer::index_writer {
namespace {

using schema::Field;
using schema::Term;

constexpr uint64_t kBudget = 20'000'000;
const Field kId(0);
const Field kBody(1);
const Field kPrice(2);
const Field kNote(3);

schema::Schema test_schema() {
  schema::SchemaBuilder b;
  EXPECT_TRUE(b.add_bytes_field("id", schema::BytesOptions().set_indexed().set_stored().set_fast()).ok());
  EXPECT_TRUE(b.add_text_field("body", schema::TextOptions().set_indexing(schema::TextFieldIndexing().set_record(
                                           schema::IndexRecordOption::kWithFreqsAndPositions)))
                  .ok());
  EXPECT_TRUE(b.add_u64_field("price", schema::NumericOptions().set_indexed()).ok());
  EXPECT_TRUE(b.add_text_field("note", schema::TextOptions().set_stored()).ok());  // not indexed
  return std::move(b).build();
}

std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

document::CompactDoc doc(std::string_view id, std::string_view body) {
  document::CompactDoc d;
  EXPECT_TRUE(d.add_bytes(kId, bytes_of(id)).ok());
  EXPECT_TRUE(d.add_text(kBody, body).ok());
  return d;
}

using vorn::testing::read_file;

class IndexWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = index::Index::create_in_dir(folder_.path(), test_schema());
    ASSERT_TRUE(created.ok()) << created.error().to_string();
    index_.emplace(std::move(*created));
  }

  std::unique_ptr<IndexWriter> writer(size_t threads = 1, uint64_t budget = kBudget) {
    auto w = IndexWriter::create(*index_, threads, budget);
    EXPECT_TRUE(w.ok()) << w.error().to_string();
    return w.ok() ? std::move(*w) : nullptr;
  }

  // Committed segments, read afresh from meta.json.
  std::vector<reader::SegmentReader> readers() {
    std::vector<reader::SegmentReader> out;
    auto segments = index_->searchable_segments();
    EXPECT_TRUE(segments.ok());
    if (!segments.ok()) return out;
    for (const index::Segment& s : *segments) {
      auto r = reader::SegmentReader::open(s);
      EXPECT_TRUE(r.ok()) << r.error().to_string();
      if (r.ok()) out.push_back(std::move(*r));
    }
    return out;
  }

  // Alive documents holding `term` over the committed segments.
  size_t count_alive(const Term& term) {
    query::TermQuery q(term, schema::IndexRecordOption::kBasic);
    auto weight = q.specialized_weight(query::scoring_disabled(index_->schema()));
    EXPECT_TRUE(weight.ok());
    size_t n = 0;
    for (const reader::SegmentReader& r : readers()) {
      auto st = weight->for_each_no_score(r, [&](std::span<const query::DocId> docs) {
        for (query::DocId d : docs) n += r.is_deleted(d) ? 0 : 1;
      });
      EXPECT_TRUE(st.ok());
    }
    return n;
  }

  vorn::testing::TempDir folder_;
  std::optional<index::Index> index_;
};

TEST_F(IndexWriterTest, OpstampsContinueFromTheLastCommit) {
  {
    auto w = writer();
    for (uint64_t i = 0; i < 7; ++i) EXPECT_EQ(w->delete_term(Term::from_field_text(kBody, "x")), i);
    auto c = w->commit();
    ASSERT_TRUE(c.ok()) << c.error().to_string();
    EXPECT_EQ(*c, 7u);
  }
  auto w = writer();
  auto first = w->add_document(doc("a", "one"));
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, 7u);
  EXPECT_EQ(w->delete_term(Term::from_field_text(kBody, "none")), 8u);
  // Registering the flushed segment lets the segment updater consider merges,
  // which takes one opstamp of its own (9) before the commit takes its stamp.
  auto c = w->commit();
  ASSERT_TRUE(c.ok()) << c.error().to_string();
  EXPECT_EQ(*c, 10u);
  index::SegmentMetaRegistry registry;
  auto meta = index::load_metas(index_->directory(), registry);
  ASSERT_TRUE(meta.ok());
  EXPECT_EQ(meta->opstamp, *c);
  // A commit with nothing new still stamps and commits; it makes no segment.
  auto again = w->commit();
  ASSERT_TRUE(again.ok());
  EXPECT_GT(*again, *c);
  auto ids = index_->searchable_segment_ids();
  ASSERT_TRUE(ids.ok());
  EXPECT_EQ(ids->size(), 1u);
}

TEST_F(IndexWriterTest, MemoryBudgetBounds) {
  struct Case {
    uint64_t budget;
    size_t threads;
    const char* error;  // null: accepted
  };
  const Case cases[] = {
      {30'000'000, 2, nullptr},
      {29'999'999, 2,
       "An invalid argument was passed: 'The memory arena in bytes per thread needs to be at least 15000000.'"},
      {14'999'999, 1,
       "An invalid argument was passed: 'The memory arena in bytes per thread needs to be at least 15000000.'"},
      {4'293'967'294, 1, nullptr},
      {4'293'967'295, 1,
       "An invalid argument was passed: 'The memory arena in bytes per thread cannot exceed 4293967295'"},
      {kBudget, 0, "An invalid argument was passed: 'The number of indexing threads must be at least 1.'"},
  };
  for (const Case& c : cases) {
    auto w = IndexWriter::create(*index_, c.threads, c.budget);
    if (c.error == nullptr) {
      ASSERT_TRUE(w.ok()) << c.budget << ": " << w.error().to_string();
      EXPECT_EQ((*w)->memory_budget_per_thread(), c.budget / c.threads);
    } else {
      ASSERT_FALSE(w.ok()) << c.budget;
      EXPECT_EQ(w.error().to_string(), c.error);
    }
  }
  // No refusal kept the lock.
  EXPECT_NE(writer(), nullptr);
}

TEST_F(IndexWriterTest, OneWriterPerDirectory) {
  auto first = writer();
  ASSERT_NE(first, nullptr);
  auto second = IndexWriter::create(*index_, 1, kBudget);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().kind(), FulmexError::Kind::kLockFailure);
  EXPECT_NE(second.error().to_string().find("Failed to acquire index lock."), std::string::npos)
      << second.error().to_string();
  first.reset();
  EXPECT_NE(writer(), nullptr);
}

TEST(OsThreadName, KeepsTheNumberWithinFifteenBytes) {
  struct Case {
    const char* name;
    const char* os;
  };
  const Case cases[] = {
      {"thrd-fulmex-index0", "thrd-fulmex-in0"},
      {"thrd-fulmex-index12", "thrd-fulmex-i12"},
      {"short7", "short7"},
      {"exactly-15-byte", "exactly-15-byte"},
      {"docstore-compressor-thread", "docstore-compre"},
  };
  for (const Case& c : cases) EXPECT_EQ(os_thread_name(c.name), c.os) << c.name;
}

TEST_F(IndexWriterTest, WorkerNamesCountEveryWorkerEverStarted) {
  {
    auto w = writer(1);
    EXPECT_EQ(w->worker_thread_names(), (std::vector<std::string>{"thrd-fulmex-index0"}));
    ASSERT_TRUE(w->add_document(doc("a", "x")).ok());
    ASSERT_TRUE(w->commit().ok());
    EXPECT_EQ(w->worker_thread_names(), (std::vector<std::string>{"thrd-fulmex-index1"}));
    ASSERT_TRUE(w->commit().ok());
    EXPECT_EQ(w->worker_thread_names(), (std::vector<std::string>{"thrd-fulmex-index2"}));
    // The OS name keeps the number; the thread sets it itself, so it may
    // show a moment late.
    EXPECT_TRUE(vorn::testing::wait_threads_named("thrd-fulmex-in2", 1));
  }
  auto w = writer(2, 2 * kBudget);
  EXPECT_EQ(w->worker_thread_names(), (std::vector<std::string>{"thrd-fulmex-index0", "thrd-fulmex-index1"}));
  ASSERT_TRUE(w->commit().ok());
  EXPECT_EQ(w->worker_thread_names(), (std::vector<std::string>{"thrd-fulmex-index2", "thrd-fulmex-index3"}));
}

// Adds documents until the writer refuses one; bounded.
Result<uint64_t> add_until_refused(IndexWriter& w) {
  Result<uint64_t> r = uint64_t{0};
  for (int i = 0; i < 2'000 && r.ok(); ++i) {
    r = w.add_document(doc("late", "late"));
    if (r.ok()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return r;
}

document::CompactDoc bad_doc() {
  document::CompactDoc d;
  EXPECT_TRUE(d.add_text(kPrice, "not a number").ok());
  return d;
}

constexpr const char* kKilled =
    "An error occurred in a thread: 'An index writer was killed.. A worker thread encountered an error "
    "(io::Error most likely) or panicked.'";

TEST_F(IndexWriterTest, WorkerFailureRefusesDocumentsThenSurfacesAtCommit) {
  auto w = writer();
  ASSERT_TRUE(w->add_document(doc("a", "kept")).ok());
  ASSERT_TRUE(w->commit().ok());
  ASSERT_TRUE(w->add_document(doc("b", "lost")).ok());
  ASSERT_TRUE(w->add_document(bad_doc()).ok());  // accepted, fails in the worker
  auto refused = add_until_refused(*w);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(), kKilled);

  auto c = w->commit();
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().kind(), FulmexError::Kind::kSchemaError);
  EXPECT_EQ(c.error().to_string(), "Schema error: 'Expected a U64 for field \"price\"'");
  // The failed commit leaves no worker on the new channel: documents must be
  // refused at once rather than queue up and block.
  auto after = w->add_document(doc("c", "after"));
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().to_string(), kKilled);
  std::vector<document::CompactDoc> run;
  run.push_back(doc("d", "after"));
  auto run_after = w->add_documents(std::move(run));
  ASSERT_FALSE(run_after.ok());
  EXPECT_EQ(run_after.error().to_string(), kKilled);
  // Only the first commit's document made it.
  EXPECT_EQ(count_alive(Term::from_field_text(kBody, "kept")), 1u);
  EXPECT_EQ(count_alive(Term::from_field_text(kBody, "lost")), 0u);
}

TEST_F(IndexWriterTest, WorkerFailureSeenByWaitMergingThreads) {
  auto w = writer();
  ASSERT_TRUE(w->add_document(bad_doc()).ok());
  auto r = w->wait_merging_threads();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(),
            "An error occurred in a thread: 'Worker thread failed.. A worker thread encountered an error "
            "(io::Error most likely) or panicked.'");
}

TEST_F(IndexWriterTest, DroppingTheWriterCommitsNothing) {
  const std::string before = read_file(folder_.path() / "meta.json");
  ASSERT_FALSE(before.empty());
  {
    auto w = writer();
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(w->add_document(doc("id" + std::to_string(i), "lost words")).ok());
  }
  EXPECT_EQ(read_file(folder_.path() / "meta.json"), before);
  auto ids = index_->searchable_segment_ids();
  ASSERT_TRUE(ids.ok());
  EXPECT_TRUE(ids->empty());
  // The lock went with the writer.
  EXPECT_NE(writer(), nullptr);
}

TEST_F(IndexWriterTest, CommittedDocumentsReadBack) {
  auto w = writer(2, 2 * kBudget);
  std::set<std::string> ids;
  for (int i = 0; i < 500; ++i) {
    const std::string id = "row-" + std::to_string(i);
    ids.insert(id);
    ASSERT_TRUE(w->add_document(doc(id, i % 2 == 0 ? "even words here" : "odd words")).ok());
  }
  ASSERT_TRUE(w->commit().ok());
  auto segment_ids = index_->searchable_segment_ids();
  ASSERT_TRUE(segment_ids.ok());
  EXPECT_GE(segment_ids->size(), 1u);
  EXPECT_LE(segment_ids->size(), 2u);

  std::set<std::string> stored;
  uint32_t docs = 0;
  for (const reader::SegmentReader& r : readers()) {
    docs += r.max_doc();
    auto store = store::StoreReader::open(r.store_file(), 1);
    ASSERT_TRUE(store.ok());
    for (uint32_t d = 0; d < r.max_doc(); ++d) {
      auto bytes = store->get(d);
      ASSERT_TRUE(bytes.ok());
      const std::string record(reinterpret_cast<const char*>(bytes->as_span().data()), bytes->as_span().size());
      const size_t at = record.find("row-");
      ASSERT_NE(at, std::string::npos);
      size_t end = at + 4;
      while (end < record.size() && record[end] >= '0' && record[end] <= '9') ++end;
      stored.insert(record.substr(at, end - at));
    }
  }
  EXPECT_EQ(docs, 500u);
  EXPECT_EQ(stored, ids);
  EXPECT_EQ(count_alive(Term::from_field_text(kBody, "words")), 500u);
  EXPECT_EQ(count_alive(Term::from_field_text(kBody, "even")), 250u);
  EXPECT_EQ(count_alive(Term::from_field_bytes(kId, bytes_of("row-7"))), 1u);
}

TEST_F(IndexWriterTest, DeletesHitOnlyEarlierDocuments) {
  auto w = writer();
  const Term a = Term::from_field_bytes(kId, bytes_of("a"));
  const Term b = Term::from_field_bytes(kId, bytes_of("b"));
  ASSERT_TRUE(w->add_document(doc("a", "first version")).ok());
  ASSERT_TRUE(w->add_document(doc("b", "first version")).ok());
  w->delete_term(a);
  ASSERT_TRUE(w->add_document(doc("a", "second version")).ok());  // same segment, survives
  ASSERT_TRUE(w->commit().ok());
  EXPECT_EQ(count_alive(a), 1u);
  EXPECT_EQ(count_alive(Term::from_field_text(kBody, "second")), 1u);
  EXPECT_EQ(count_alive(Term::from_field_text(kBody, "first")), 1u);

  // A delete after the commit reaches the committed segment at the next one.
  w->delete_term(b);
  ASSERT_TRUE(w->commit().ok());
  EXPECT_EQ(count_alive(b), 0u);
  EXPECT_EQ(count_alive(Term::from_field_text(kBody, "first")), 0u);
  EXPECT_EQ(count_alive(a), 1u);

  // A field that is not indexed: a fresh opstamp and nothing deleted.
  const uint64_t last = w->segment_updater().load_meta()->opstamp;
  EXPECT_GT(w->delete_term(Term::from_field_text(kNote, "second")), last);
  ASSERT_TRUE(w->commit().ok());
  EXPECT_EQ(count_alive(a), 1u);
}

// A run takes consecutive stamps, lands in one segment, and keeps its order
// against single adds and deletes on both sides of it.
TEST_F(IndexWriterTest, RunsOfDocumentsStampInOrderAndMeetDeletesLikeSingles) {
  auto w = writer(2, 2 * kBudget);
  EXPECT_FALSE(w->add_documents({}).ok());
  ASSERT_TRUE(w->add_document(doc("a", "first version")).ok());  // stamp 0
  std::vector<document::CompactDoc> run;
  for (int i = 0; i < 40; ++i) run.push_back(doc("run-" + std::to_string(i), "run words"));
  run.push_back(doc("b", "first version"));
  auto last = w->add_documents(std::move(run));
  ASSERT_TRUE(last.ok()) << last.error().to_string();
  EXPECT_EQ(*last, 41u);  // stamps 1..41, the last is returned
  const Term a = Term::from_field_bytes(kId, bytes_of("a"));
  const Term b = Term::from_field_bytes(kId, bytes_of("b"));
  EXPECT_EQ(w->delete_term(a), 42u);
  EXPECT_EQ(w->delete_term(b), 43u);
  std::vector<document::CompactDoc> second;
  second.push_back(doc("a", "second version"));
  second.push_back(doc("b", "second version"));
  auto after = w->add_documents(std::move(second));
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(*after, 45u);
  ASSERT_TRUE(w->commit().ok());
  EXPECT_EQ(count_alive(Term::from_field_text(kBody, "run")), 40u);
  EXPECT_EQ(count_alive(a), 1u);
  EXPECT_EQ(count_alive(b), 1u);
  EXPECT_EQ(count_alive(Term::from_field_text(kBody, "first")), 0u);
  EXPECT_EQ(count_alive(Term::from_field_text(kBody, "second")), 2u);
  // The 41 documents of the first run share a segment.
  bool one_segment = false;
  for (const reader::SegmentReader& r : readers()) one_segment |= r.max_doc() >= 41;
  EXPECT_TRUE(one_segment);
}

TEST_F(IndexWriterTest, AFullBudgetFlushesASegmentAndStartsAnother) {
  auto w = writer(1, MEMORY_BUDGET_MIN);
  // Distinct terms fill the term table and arenas until the threshold.
  const int kDocs = 30'000;
  for (int i = 0; i < kDocs; ++i) {
    std::string body;
    for (int t = 0; t < 8; ++t) body += "w" + std::to_string(i * 8 + t) + " ";
    ASSERT_TRUE(w->add_document(doc("d" + std::to_string(i), body)).ok());
  }
  ASSERT_TRUE(w->commit().ok());
  auto segments = readers();
  EXPECT_GE(segments.size(), 2u);
  uint32_t docs = 0;
  for (const auto& r : segments) docs += r.max_doc();
  EXPECT_EQ(docs, static_cast<uint32_t>(kDocs));
}

// Eight terms no other document holds, so the term table and postings grow
// steadily with every document.
document::CompactDoc budget_doc(int i) {
  std::string body;
  for (int t = 0; t < 8; ++t) body += "w" + std::to_string(i * 8 + t) + " ";
  return doc("d" + std::to_string(i), body);
}

// A commit ends the workers and starts new ones; the new ones take over the
// arena pages of the old, so segments after a commit start on pages already
// faulted in, and the pages go back to the system only with the writer.
TEST_F(IndexWriterTest, WorkersAfterACommitBuildOnTheArenaPagesOfThoseBefore) {
  const size_t before = stacker::bulk_mappings_in_use();
  auto w = writer(1, kBudget);
  ASSERT_NE(w, nullptr);
  for (int i = 0; i < 4000; ++i) ASSERT_TRUE(w->add_document(budget_doc(i)).ok());
  ASSERT_TRUE(w->commit().ok());
  const size_t kept = stacker::bulk_mappings_in_use();
  EXPECT_GT(kept, before);
  // A smaller second segment fits on the pages of the first.
  for (int i = 4000; i < 6000; ++i) ASSERT_TRUE(w->add_document(budget_doc(i)).ok());
  ASSERT_TRUE(w->commit().ok());
  EXPECT_EQ(stacker::bulk_mappings_in_use(), kept);
  EXPECT_EQ(count_alive(Term::from_field_bytes(kId, bytes_of("d5999"))), 1u);
  w.reset();
  EXPECT_EQ(stacker::bulk_mappings_in_use(), before);
}

TEST_F(IndexWriterTest, AFifteenMegabyteBudgetFlushesAtAboutFourteenMegabytes) {
  constexpr uint64_t kBudget15MB = 15'000'000;
  constexpr uint64_t kFlushAt = 14'000'000;  // the budget less 1,000,000 kept for finalizing

  // Where a lone worker must cut: the same documents replayed through a
  // segment writer of a scratch index, one document per batch as
  // add_document sends them, cutting after the first batch that brings the
  // memory use to 14,000,000 bytes.
  vorn::testing::TempDir scratch_dir;
  auto scratch = index::Index::create_in_dir(scratch_dir.path(), test_schema());
  ASSERT_TRUE(scratch.ok());
  std::vector<uint32_t> cuts;
  int replayed = 0;
  {
    std::optional<segment_writer::SegmentWriter> sw;
    auto start = [&] {
      auto created = segment_writer::SegmentWriter::for_segment(kBudget15MB, scratch->new_segment());
      ASSERT_TRUE(created.ok()) << created.error().to_string();
      sw.emplace(std::move(*created));
    };
    start();
    for (; cuts.size() < 2 && replayed < 500'000; ++replayed) {
      ASSERT_TRUE(sw->add_document({static_cast<uint64_t>(replayed), budget_doc(replayed)}).ok());
      const uint64_t now = sw->mem_usage();
      if (now >= kFlushAt) {
        // About 14 MB: these small documents grow the arenas a page at a
        // time, so the cut lands within the margin kept for finalizing.
        EXPECT_LT(now, kBudget15MB);
        cuts.push_back(sw->max_doc());
        start();
      }
    }
  }
  ASSERT_EQ(cuts.size(), 2u);
  // Two full segments and a third, partial one that only the commit flushes.
  const int tail = static_cast<int>(cuts[0] / 2);
  const int total = replayed + tail;

  std::vector<std::string> log_lines;
  {
    vorn::testing::LogCapture capture;
    {
      auto w = writer(1, kBudget15MB);
      ASSERT_NE(w, nullptr);
      for (int i = 0; i < total; ++i) ASSERT_TRUE(w->add_document(budget_doc(i)).ok());
      ASSERT_TRUE(w->commit().ok());
    }
    log_lines = capture.lines();
  }

  std::vector<uint32_t> flushed;
  const std::string prefix = "Buffer limit reached, flushing segment with maxdoc=";
  for (const std::string& line : log_lines) {
    if (line.rfind(prefix, 0) == 0) flushed.push_back(static_cast<uint32_t>(std::stoul(line.substr(prefix.size()))));
  }
  EXPECT_EQ(flushed, cuts);

  std::vector<uint32_t> max_docs;
  for (const auto& r : readers()) max_docs.push_back(r.max_doc());
  std::sort(max_docs.begin(), max_docs.end());
  std::vector<uint32_t> expected = {cuts[0], cuts[1], static_cast<uint32_t>(tail)};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(max_docs, expected);
}

}  // namespace
}  // namespace fulmex::indexer::index_writer
