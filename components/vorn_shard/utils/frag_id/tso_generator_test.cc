// The timestamp-backed id source against the fake placement service on
// 127.0.0.1.
#include "vorn_shard/utils/frag_id/tso_generator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/fake_plax/fake_plax.h"
#include "testing/runtime/test_runtime.h"
#include "vorn_shard/utils/frag_id/frag_path_generator.h"

namespace vorn::shard::utils::frag_id {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using vorn::testing::FakePlax;
using vorn::testing::TsoAction;

// Starts a fresh fake placement service for each test and runs the coroutines under test to their
// end on a test runtime. The static tasks wrap each result in an optional, and the helpers below
// them unwrap it again.
class TSOGeneratorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fake = FakePlax::start();
    ASSERT_TRUE(fake.ok()) << fake.error().to_string();
    fake_ = std::move(*fake);
  }

  // A few quick attempts, so that an address nobody serves fails soon.
  static plax_client::Config bounded() {
    plax_client::Config c;
    c.retry_interval = std::chrono::milliseconds(50);
    c.retry_max_count = 2;
    return c;
  }

  // Futures need a default-constructible value, hence the optionals.
  static boost::asio::awaitable<std::optional<base::Result<std::unique_ptr<TSOGenerator>>>> create_task(
      std::string addr) {
    base::Result<std::unique_ptr<TSOGenerator>> g = co_await TSOGenerator::create(std::move(addr), bounded());
    co_return g;
  }
  static boost::asio::awaitable<std::optional<base::Result<uint64_t>>> gen_task(const FragIDGenerator& g) {
    base::Result<uint64_t> id = co_await g.gen_id();
    co_return id;
  }
  static boost::asio::awaitable<std::optional<base::Result<std::string>>> path_task(const FragPathGenerator& g) {
    base::Result<std::string> p = co_await g.new_path(3, 4);
    co_return p;
  }

  base::Result<std::unique_ptr<TSOGenerator>> create(std::string addr) {
    // The limit is given explicitly because creation may go through its retries before it fails.
    auto r = rt_.run(create_task(std::move(addr)), std::chrono::seconds(30));
    if (!r || !*r) return base::Error("create did not end");
    return std::move(**r);
  }

  base::Result<uint64_t> gen(const FragIDGenerator& g) {
    auto r = rt_.run(gen_task(g));
    // Either layer may be empty: the run may give no value, or the task may give none.
    if (!r || !*r) return base::Error("gen_id did not end");
    return std::move(**r);
  }

  vorn::testing::TestRuntime rt_;
  std::unique_ptr<FakePlax> fake_;
};

TEST_F(TSOGeneratorTest, OneLeadingHttpSchemeIsStrippedAndFailuresShowTheAddressAsGiven) {
  // Host and port without a scheme; the cases put different prefixes in front of it.
  const std::string ep = fake_->endpoint();
  struct Case {
    std::string addr;
    bool serves;
  } cases[] = {
      {"http://" + ep, true},
      {ep, true},
      // Left in place, so the client cannot use it.
      {"HTTP://" + ep, false},
      // Only the first prefix goes; the client reads the second itself.
      {"http://http://" + ep, true},
  };
  for (const auto& c : cases) {
    auto g = create(c.addr);
    if (c.serves) {
      ASSERT_TRUE(g.ok()) << c.addr << ": " << g.error().to_string();
      // Creation alone does not prove that the address works for ids, so one is requested as well.
      auto id = gen(**g);
      EXPECT_TRUE(id.ok()) << c.addr;
    } else {
      ASSERT_FALSE(g.ok()) << c.addr;
      // Compared as a whole, so the outer message must carry the address with its prefix intact
      // and without the text of the cause.
      EXPECT_EQ(g.error().message(), "Failed to create plax client, addr=" + c.addr);
    }
  }
}

TEST_F(TSOGeneratorTest, IdsIncreaseAndPathsDiffer) {
  auto g = create("http://" + fake_->endpoint());
  ASSERT_TRUE(g.ok()) << g.error().to_string();
  uint64_t last = 0;
  for (int i = 0; i < 5; ++i) {
    auto id = gen(**g);
    ASSERT_TRUE(id.ok()) << id.error().to_string();
    // Starting from 0, this also requires the first id to be above zero.
    EXPECT_GT(*id, last);
    last = *id;
  }
  // The path generator takes over the id source, so g must not be used from here on.
  FragPathGenerator paths("/data", std::move(*g));
  auto a = rt_.run(path_task(paths));
  auto b = rt_.run(path_task(paths));
  // Checks the layers from outside in before the triple dereference below: the run's value, the
  // task's optional, then the Result.
  ASSERT_TRUE(a && *a && (*a)->ok() && b && *b && (*b)->ok());
  const std::string pa = ***a, pb = ***b;
  EXPECT_THAT(pa, StartsWith("/data/t_3/i_4/f_"));
  // The prefix "/data/t_3/i_4/f_" is 16 characters long, so what follows is the id. It is compared
  // as a number, because text order would put 10 before 9.
  EXPECT_LT(std::stoull(pa.substr(16)), std::stoull(pb.substr(16)));
}

TEST_F(TSOGeneratorTest, ATimestampGoingBackIsAskedAgainThenRefused) {
  auto g = create("http://" + fake_->endpoint());
  ASSERT_TRUE(g.ok()) << g.error().to_string();
  auto first = gen(**g);
  ASSERT_TRUE(first.ok()) << first.error().to_string();

  // One answer a second behind: asked again, and the next id is fresh.
  fake_->push_tso_action(TsoAction{.kind = TsoAction::Kind::kGoingBack});
  // Counted before the call, so the difference covers just the requests this one id needs.
  const size_t before = fake_->tso_requests().size();
  auto second = gen(**g);
  ASSERT_TRUE(second.ok()) << second.error().to_string();
  EXPECT_GT(*second, *first);
  // Two requests: the old answer that was refused, and the one whose answer became the id.
  EXPECT_EQ(fake_->tso_requests().size(), before + 2);

  // Nothing but old answers: a bounded number of asks, then a clear error.
  for (int i = 0; i <= TSOGenerator::kMaxReasks; ++i) {
    // Queues kMaxReasks + 1 = 4 old answers, one for the first ask and one for each repeat, so a
    // single call uses them all up.
    fake_->push_tso_action(TsoAction{.kind = TsoAction::Kind::kGoingBack});
  }
  auto refused = gen(**g);
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().message(), StartsWith("The timestamp oracle repeated an old timestamp "));
  // The floor named in the message is the second id, still the largest handed out, and 4 is the
  // first ask plus three repeats.
  EXPECT_THAT(refused.error().message(), HasSubstr(fmt::format("(not above fragment id {}) 4 times", *second)));
  auto after = gen(**g);
  ASSERT_TRUE(after.ok());
  // The refusal left the largest id unchanged and used up the queued answers, so the same
  // generator goes on with a newer timestamp.
  EXPECT_GT(*after, *second);
}

}  // namespace
}  // namespace vorn::shard::utils::frag_id
