/*
 * Exercises the index reader against a real index in a temporary directory: a test writes
 * segments, commits a list of them, and checks the searcher the reader then hands out. With the
 * default policy a directory watcher notices the commit in its own time, so those tests poll for
 * the effect; a manual reader changes in step with reload(). The searcher's generation id is the
 * main thing observed, since it shows whether a reload happened and whether a failed attempt used
 * up a number.
 */
#include "fulmex/src/reader/index_reader.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "base/log.h"
#include "fulmex/src/reader/test_segments.h"
#include "testing/temp_dir/temp_dir.h"

namespace fulmex::reader {
namespace {

using index::SegmentFileKind;
using testing::body_term;
using testing::kBody;

// Polls `done` every 20 ms for at most 15 s (the watcher polls every 500 ms).
bool eventually(const std::function<bool()>& done) {
  // A steady clock keeps the limit independent of wall-clock changes; 15 s leaves room for about
  // 30 watcher polls.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last check, so a condition that came true during the final sleep still counts.
  return done();
}

// The watcher reports meta.json once when it starts; waits for that first
// reload so later generations are predictable.
void wait_for_first_reload(const IndexReader& reader) {
  // A failed ASSERT returns from this helper alone: the calling test is marked failed but goes on.
  ASSERT_TRUE(eventually([&] { return reader.searcher().generation().generation_id >= 1; }));
}

// Redirects the process-wide log into a string while it lives. The destructor takes the sink out
// before the members go, because the sink writes into out_ by reference.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) { vorn::base::log::set_sink(sink_); }
  ~LogCapture() { vorn::base::log::set_sink(nullptr); }
  bool contains(std::string_view s) {
    sink_->flush();
    std::lock_guard lock(mu_);
    return out_.str().find(s) != std::string::npos;
  }

 private:
  std::mutex mu_;
  // Must stay declared before sink_: members are built in declaration order, and the sink is
  // constructed from this stream.
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

class IndexReaderTest : public ::testing::Test {
 protected:
  IndexReaderTest() : index_(index::Index::create_in_dir(dir_.path(), testing::test_schema()).value()) {}

  // Writes the segment's files and returns its meta. Nothing reads them until commit() lists that
  // meta, which gives a test room to damage or delete a file in between.
  index::SegmentMeta segment(std::map<std::string, std::vector<uint32_t>> terms, uint32_t max_doc = 8,
                             std::vector<uint32_t> deleted = {}) {
    testing::SegmentContents contents;
    contents.max_doc = max_doc;
    contents.terms = std::move(terms);
    // Two tokens per document whatever `terms` holds, so a test can work out the total from
    // max_doc: the default 8 documents give 16.
    contents.total_tokens = 2 * max_doc;
    contents.deleted = std::move(deleted);
    return testing::write_segment(index_, contents);
  }
  // The list replaces the previous one, so a segment that should stay must be named again. The
  // opstamp is raised before use: the first commit has 1, the next 2.
  void commit(std::vector<index::SegmentMeta> segments) { testing::commit(index_, std::move(segments), ++opstamp_); }
  // Gives a reader that moves on when reload() is called, not when a commit is noticed. EXPECT is
  // used because ASSERT cannot appear in a function that returns a value.
  IndexReader manual_reader() {
    auto reader = IndexReaderBuilder(index_).reload_policy(ReloadPolicy::kManual).try_into();
    EXPECT_TRUE(reader.ok()) << reader.error().to_string();
    return std::move(reader).value();
  }

  // Declared before index_, which is created inside it; destruction runs the other way, so the
  // index goes before its directory.
  vorn::testing::TempDir dir_;
  index::Index index_;
  uint64_t opstamp_ = 0;
};

TEST_F(IndexReaderTest, IndexWithoutSegmentsGivesAnEmptySearcher) {
  auto reader = open_index_reader(index_);
  ASSERT_TRUE(reader.ok()) << reader.error().to_string();
  const Searcher searcher = reader->searcher();
  EXPECT_EQ(searcher.num_segments(), 0u);
  // Sums over no segments are 0 and succeed; an unknown term is not an error.
  EXPECT_EQ(searcher.doc_freq(body_term("apple")).value(), 0u);
  EXPECT_EQ(searcher.total_num_docs().value(), 0u);
  EXPECT_EQ(searcher.total_num_tokens(kBody).value(), 0u);
  EXPECT_TRUE(searcher.generation().segments.empty());
  // The meta file watcher may take the creation's meta.json write, made just
  // before the reader opened, for a change and reload once (seen 1 run in
  // 240 on a busy machine): the view is the same empty index either way.
  EXPECT_LE(searcher.generation().generation_id, 1u);
}

TEST_F(IndexReaderTest, OnCommitReloadsWhileOlderSearchersKeepTheirView) {
  const index::SegmentMeta first = segment({{"apple", {0, 1}}});
  commit({first});
  auto reader = open_index_reader(index_);
  ASSERT_TRUE(reader.ok()) << reader.error().to_string();
  wait_for_first_reload(*reader);
  const Searcher before = reader->searcher();
  ASSERT_EQ(before.num_segments(), 1u);

  // 4 documents with document 1 deleted, which gives the num_docs of 3 checked below.
  const index::SegmentMeta second = segment({{"apple", {3}}}, 4, {1});
  commit({first, second});
  ASSERT_TRUE(eventually([&] { return reader->searcher().num_segments() == 2; }));

  const Searcher after = reader->searcher();
  EXPECT_EQ(after.generation().generation_id, 2u);
  // The generation pairs each segment id with its delete opstamp. `first` has no deletes and so no
  // opstamp.
  const std::map<index::SegmentId, std::optional<uint64_t>> expected = {{first.id(), std::nullopt},
                                                                         {second.id(), second.delete_opstamp()}};
  EXPECT_EQ(after.generation().segments, expected);
  EXPECT_EQ(after.store_readers().size(), 2u);
  // Position 1 is `second` because the readers follow the order of the committed list.
  EXPECT_EQ(after.segment_readers()[1].num_docs(), 3u);
  // The older searcher still sees (and can read) its one segment.
  EXPECT_EQ(before.num_segments(), 1u);
  EXPECT_EQ(before.doc_freq(body_term("apple")).value(), 2u);
  // `before` keeps generation 1 registered and `after` generation 2. The searcher of generation 0
  // has no handle left, so it is not listed.
  EXPECT_EQ(reader->generation_inventory().list().size(), 2u);
}

TEST_F(IndexReaderTest, ManualReaderIgnoresCommits) {
  // Opened before the commit, so its view starts without segments and at generation 0.
  IndexReader manual = manual_reader();
  auto watching = open_index_reader(index_);
  ASSERT_TRUE(watching.ok());
  commit({segment({{"apple", {0}}})});
  // The watching reader is the sync point: once it has reloaded, the change
  // has been noticed by the directory's watcher.
  ASSERT_TRUE(eventually([&] { return watching->searcher().num_segments() == 1; }));
  EXPECT_EQ(manual.searcher().num_segments(), 0u);
  EXPECT_EQ(manual.searcher().generation().generation_id, 0u);
}

TEST_F(IndexReaderTest, GenerationIdsSkipOnlyAfterTheSegmentsOpened) {
  IndexReader reader = manual_reader();
  const index::SegmentMeta good = segment({{"apple", {0}}});
  commit({good});
  // The searcher made on opening has id 0, so the first reload gives 1.
  ASSERT_TRUE(reader.reload().ok());
  EXPECT_EQ(reader.searcher().generation().generation_id, 1u);

  // The segment opens (its store file is only a slice) but its document
  // store does not: that attempt uses up id 2.
  const index::SegmentMeta bad_store = segment({{"apple", {0}}});
  const uint8_t garbage[] = {1, 2, 3};
  // Damaged before the commit, so no searcher has opened the intact file.
  testing::replace_file(index_, bad_store, SegmentFileKind::kStoreFile, garbage);
  commit({good, bad_store});
  auto failed = reader.reload();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), FulmexError::Kind::kIoError);
  // A failed reload leaves the earlier searcher in place.
  EXPECT_EQ(reader.searcher().generation().generation_id, 1u);

  commit({good});
  ASSERT_TRUE(reader.reload().ok());
  // 3 and not 2, because the attempt with the unreadable store consumed 2.
  EXPECT_EQ(reader.searcher().generation().generation_id, 3u);

  // A segment that does not open fails before an id is taken.
  const index::SegmentMeta missing = segment({{"apple", {0}}});
  // The term file is the first one a segment reader opens, so this attempt ends before a searcher
  // is assembled.
  ASSERT_TRUE(index_.directory().delete_file(missing.relative_path(SegmentFileKind::kTermFile)).ok());
  commit({good, missing});
  auto unopened = reader.reload();
  ASSERT_FALSE(unopened.ok());
  EXPECT_EQ(unopened.error().kind(), FulmexError::Kind::kOpenReadError);
  commit({good});
  ASSERT_TRUE(reader.reload().ok());
  // 4 follows 3 directly: the failed attempt in between took no id.
  EXPECT_EQ(reader.searcher().generation().generation_id, 4u);
}

TEST_F(IndexReaderTest, FailedReloadAfterCommitIsLoggedAndKeepsTheSearcher) {
  const index::SegmentMeta good = segment({{"apple", {0}}});
  commit({good});
  auto reader = open_index_reader(index_);
  ASSERT_TRUE(reader.ok());
  wait_for_first_reload(*reader);
  const Searcher current = reader->searcher();

  // Set up once the reader has settled, so the message awaited below comes from the next commit.
  LogCapture log;
  const index::SegmentMeta missing = segment({{"apple", {0}}});
  ASSERT_TRUE(index_.directory().delete_file(missing.relative_path(SegmentFileKind::kFastFile)).ok());
  commit({good, missing});
  ASSERT_TRUE(eventually([&] {
    // Matching stops at the parenthesis because the rest of the text depends on the file
    // concerned.
    return log.contains("Error while loading searcher after commit was detected. OpenReadError(");
  }));
  // Compares the shared content by identity, so a rebuilt searcher with equal segments would not
  // pass.
  EXPECT_TRUE(reader->searcher().same_as(current));
}

// On opening there is no earlier searcher to fall back on, so the error goes to the caller instead
// of the log.
TEST_F(IndexReaderTest, SegmentWithMissingFilesFailsTheReader) {
  const index::SegmentMeta missing = segment({{"apple", {0}}});
  ASSERT_TRUE(index_.directory().delete_file(missing.relative_path(SegmentFileKind::kStoreFile)).ok());
  commit({missing});
  auto reader = open_index_reader(index_);
  ASSERT_FALSE(reader.ok());
  EXPECT_EQ(reader.error().kind(), FulmexError::Kind::kOpenReadError);
}

TEST_F(IndexReaderTest, StatisticsSumOverSegmentsWithDeletedDocuments) {
  const index::SegmentMeta a = segment({{"apple", {0, 1, 2}}, {"pear", {4}}}, 6);
  const index::SegmentMeta b = segment({{"apple", {0, 1, 2, 3, 4}}}, 5, {2});
  commit({a, b});
  IndexReader reader = manual_reader();
  const Searcher s = reader.searcher();
  // 3 from `a` plus 5 from `b`, although document 2 of `b` is deleted.
  EXPECT_EQ(s.doc_freq(body_term("apple")).value(), 8u);  // deleted one included
  EXPECT_EQ(s.doc_freq(body_term("pear")).value(), 1u);
  EXPECT_EQ(s.doc_freq(body_term("plum")).value(), 0u);
  // max_doc is summed: 6 + 5, not the 10 documents still alive.
  EXPECT_EQ(s.total_num_docs().value(), 11u);
  // Two tokens per document: 12 + 10.
  EXPECT_EQ(s.total_num_tokens(kBody).value(), 22u);
}

TEST_F(IndexReaderTest, SearchesRunWhileReloadsReplaceTheSearcher) {
  // "apple" is in 3 + 1 = 4 documents. The commit never changes, so every generation must answer
  // 4, whichever one a thread catches.
  commit({segment({{"apple", {0, 1, 2}}}), segment({{"apple", {0}}})});
  IndexReader reader = manual_reader();
  // The threads report through this flag and the main thread judges it after joining them.
  std::atomic<bool> wrong{false};
  std::vector<std::thread> searchers;
  for (int t = 0; t < 3; ++t) {
    searchers.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        const Searcher s = reader.searcher();
        // Fresh segment readers each time, so the field cache is raced too.
        Result<uint64_t> df = s.doc_freq(body_term("apple"));
        if (!df.ok() || *df != 4) wrong = true;
      }
    });
  }
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(reader.reload().ok());
  for (std::thread& t : searchers) t.join();
  EXPECT_FALSE(wrong.load());
  // Opened at 0 and reloaded 20 times.
  EXPECT_EQ(reader.searcher().generation().generation_id, 20u);
}

// The count belongs to the reader, not the index: a reload of `one` does not move `two`, which
// starts at 0.
TEST_F(IndexReaderTest, ReadersCountGenerationsSeparately) {
  IndexReader one = manual_reader();
  ASSERT_TRUE(one.reload().ok());
  IndexReader two = manual_reader();
  EXPECT_EQ(one.searcher().generation().generation_id, 1u);
  EXPECT_EQ(two.searcher().generation().generation_id, 0u);
}

}  // namespace
}  // namespace fulmex::reader
