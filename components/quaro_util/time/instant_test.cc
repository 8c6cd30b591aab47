/*
 * Checks the span rules on fixed readings together with the log records they cause. The fixture
 * puts a capturing logger into the global slot for each test and restores the former one
 * afterwards, so a test can assert both the returned span and the exact message, or that nothing
 * was logged. The death test needs no captured records and so does without the fixture.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "log_wrappers/global_logger.h"
#include "quaro_util/time/instant.h"

namespace quaro_util::time {
namespace {

using log_wrappers::Level;

// Captures every record while installed in the global slot.
class Capture : public log_wrappers::Drain {
 public:
  // Nothing is filtered by level, so the coarse rule's debug records can be checked too.
  bool is_enabled(Level) const override { return true; }
  void log(const log_wrappers::Record& r) override {
    // The global logger can be used from any thread, hence the lock around the list.
    std::lock_guard lock(mu);
    records.push_back(r);
  }
  std::mutex mu;
  std::vector<log_wrappers::Record> records;
};

class InstantTest : public ::testing::Test {
 protected:
  void SetUp() override {
    capture_ = std::make_shared<Capture>();
    // The swap returns the logger it replaces, which TearDown needs to undo the change.
    previous_ = log_wrappers::swap_global_logger(
        std::make_shared<const log_wrappers::Logger>(capture_, std::vector<log_wrappers::KeyValue>{}));
  }
  void TearDown() override { log_wrappers::swap_global_logger(previous_); }
  std::shared_ptr<Capture> capture_;
  std::shared_ptr<const log_wrappers::Logger> previous_;
};

Instant at(int64_t s, int32_t ns, Instant::Kind k = Instant::Kind::kPrecise) {
  return Instant::from_parts(k, s, ns);
}

TEST_F(InstantTest, SpanRules) {
  using K = Instant::Kind;
  // An empty level means that no record may appear. The 1 ns step back prints 2.500 on both sides,
  // since messages keep three decimals while the comparison uses full nanoseconds.
  struct Case {
    const char* what;
    K kind;
    Instant later, earlier;
    Span span;
    std::optional<Level> level;
    const char* message;
  } cases[] = {
      {"precise equal", K::kPrecise, at(5, 7), at(5, 7), Span(0), std::nullopt, ""},
      {"precise exact", K::kPrecise, at(3, 100), at(1, 999'999'999), Span(1'000'000'101), std::nullopt, ""},
      {"precise 1ns back", K::kPrecise, at(2, 499'999'999), at(2, 500'000'000), Span(0), Level::kError,
       "monotonic time jumped back, 2.500 -> 2.500"},
      {"precise seconds back", K::kPrecise, at(1, 250'000'000), at(3, 0), Span(0), Level::kError,
       "monotonic time jumped back, 3.000 -> 1.250"},
      {"coarse equal", K::kCoarse, at(5, 7), at(5, 7), Span(0), std::nullopt, ""},
      {"coarse same ms behind", K::kCoarse, at(2, 999'100), at(2, 999'900), Span(0), std::nullopt, ""},
      {"coarse truncates first", K::kCoarse, at(1, 1'400'000), at(1, 500'000),
       std::chrono::milliseconds(1), std::nullopt, ""},
      {"coarse back", K::kCoarse, at(1, 0), at(2, 5'000'000), Span(0), Level::kDebug,
       "coarse time jumped back, 2.005 -> 1.000"},
  };
  for (const auto& c : cases) {
    // The capture lives through the whole table, so records of the previous case must go first.
    capture_->records.clear();
    Span got = c.kind == K::kPrecise ? Instant::saturating_elapsed_duration(c.later, c.earlier)
                                     : Instant::saturating_elapsed_duration_coarse(c.later, c.earlier);
    EXPECT_EQ(got, c.span) << c.what;
    if (!c.level) {
      EXPECT_TRUE(capture_->records.empty()) << c.what;
      continue;
    }
    // This must stop the test on failure, because the next lines index the first record.
    ASSERT_EQ(capture_->records.size(), 1u) << c.what;
    EXPECT_EQ(capture_->records[0].level, *c.level) << c.what;
    EXPECT_EQ(capture_->records[0].message, c.message) << c.what;
  }
}

// The same two readings give 1 ms as coarse instants (1001 - 1000) and 900,000 ns as precise ones,
// which shows that the stored kind picks the rule.
TEST_F(InstantTest, SpanBetweenInstantsFollowsTheirKind) {
  auto a = at(1, 500'000, Instant::Kind::kCoarse);
  auto b = at(1, 1'400'000, Instant::Kind::kCoarse);
  EXPECT_EQ(b.saturating_duration_since(a), std::chrono::milliseconds(1));
  auto p = at(1, 500'000), q = at(1, 1'400'000);
  EXPECT_EQ(q.saturating_duration_since(p), Span(900'000));
}

TEST_F(InstantTest, ElapsedFromNowIsNonNegative) {
  Instant start = Instant::now();
  EXPECT_GE(start.saturating_elapsed(), Span(0));
  EXPECT_EQ(start.kind(), Instant::Kind::kPrecise);
  // A step back would also return zero and pass the check above; the empty capture rules that out.
  EXPECT_TRUE(capture_->records.empty());
}

TEST(InstantDeath, DifferentKindsAreFatal) {
  auto p = Instant::from_parts(Instant::Kind::kPrecise, 1, 0);
  auto c = Instant::from_parts(Instant::Kind::kCoarse, 1, 0);
  // The fatal call ends the process, so the statement runs in a child process and its error output
  // is matched against the text.
  EXPECT_DEATH((void)p.saturating_duration_since(c), "duration between different types of Instants");
}

}  // namespace
}  // namespace quaro_util::time
