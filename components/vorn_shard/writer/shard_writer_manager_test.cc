// The shard writer manager: the data folder's reset and its guards, the
// configuration it refuses, and adding, removing and stopping shard writers
// against s3rver and the fake meta service, with the lines each step logs.

#include "vorn_shard/writer/shard_writer_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/fake_meta_service/fake_meta_service.h"
#include "testing/log_capture/log_capture.h"
#include "testing/runtime/test_runtime.h"
#include "testing/s3/s3rver.h"
#include "testing/temp_dir/immutable.h"
#include "testing/temp_dir/temp_dir.h"
#include "text/debug_str.h"
#include "vorn_shard/utils/frag_id/fake_frag_id_generator.h"
#include "vorn_shard/utils/schema/test_columns.h"

namespace vorn::shard::writer {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;
using std::chrono::milliseconds;
using std::chrono::seconds;
using utils::GrpcMetaClient;
using vorn::testing::FakeMetaService;
using vorn::testing::S3rver;
namespace tc = utils::schema::test_columns;

// Creates the parent folders first, so one call can build a whole nested tree.
void touch(const fs::path& p, std::string_view text = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// Covers each refusal reason, with several spellings for the root folder, and then checks that the
// files around the refused paths are still there.
TEST(ResetDataFolder, RefusesUnsafePathsAndRemovesNothing) {
  vorn::testing::TempDir dir{"vorn-manager-guard"};
  const fs::path real = dir / "real";
  touch(real / "keep.txt");
  // The link points at a real folder holding a file, so following it by mistake would delete
  // keep.txt and fail the check at the end.
  fs::create_symlink(real, dir / "link");
  touch(dir / "plain_file");
  struct Case {
    std::string path;
    std::string why;
  } cases[] = {
      {"", "the path is empty"},
      {"/", "it is the root folder"},
      {"//", "it is the root folder"},
      {"/tmp/..", "it is the root folder"},
      {"/./", "it is the root folder"},
      {(dir / "link").string(), "it is a symbolic link"},
      {(dir / "link").string() + "/", "it is a symbolic link"},
      {(dir / "plain_file").string(), "it exists and is not a folder"},
      {"some/..", "it names no folder of its own"},
      {".", "it names no folder of its own"},
  };
  // The expected text quotes c.path unchanged: "/tmp/.." is refused as the root folder but still
  // appears as "/tmp/.." in the message.
  for (const auto& c : cases) {
    base::Status s = reset_data_folder(c.path);
    ASSERT_FALSE(s.ok()) << c.path;
    EXPECT_EQ(s.error().message(),
              fmt::format("Refusing to reset the local data folder {}: {}", system::text::debug_quote(c.path), c.why))
        << c.path;
  }
  EXPECT_TRUE(fs::exists(real / "keep.txt"));
  EXPECT_TRUE(fs::exists(dir / "plain_file"));
  EXPECT_TRUE(fs::is_symlink(dir / "link"));
}

TEST(ResetDataFolder, EmptiesAFilledFolderAndCreatesAMissingOneWithItsParents) {
  vorn::testing::LogCapture logs;
  vorn::testing::TempDir dir{"vorn-manager-reset"};
  const fs::path data = dir / "data";
  // This one call makes five entries below data: t_1, i_2, f_3, index and meta.json. With stray
  // and the link to_outside that is seven. The removal counts eight, data included, and the log
  // line subtracts that one.
  touch(data / "t_1/i_2/f_3/index/meta.json");
  touch(data / "stray");
  // A link inside is removed as a link: its target stays.
  touch(dir / "outside" / "precious");
  fs::create_symlink(dir / "outside", data / "to_outside");
  ASSERT_TRUE(reset_data_folder(data.string()).ok());
  EXPECT_TRUE(fs::is_directory(data));
  EXPECT_TRUE(fs::is_empty(data));
  EXPECT_TRUE(fs::exists(dir / "outside" / "precious"));
  EXPECT_THAT(logs.lines(), Contains(fmt::format("Removed the local data folder {} with 7 entries beneath it",
                                                 system::text::debug_quote(data.string()))));

  // Neither a, b nor c exists yet, so this takes the path that skips the removal and has to create
  // the parents as well.
  const fs::path deep = dir / "a" / "b" / "c";
  // The umask belongs to the whole process, so it is pinned for the call and put back afterwards.
  // With 022 the mode 0777 becomes 0755, whatever the environment had set.
  const mode_t old = ::umask(022);
  ASSERT_TRUE(reset_data_folder(deep.string()).ok());
  ::umask(old);
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_EQ(fs::status(deep).permissions(), fs::perms(0755)) << "0o777 before the umask";
}

using vorn::testing::set_immutable;

// Provokes one failure in each half of the reset, creation first and then removal. message() is
// compared with the outer context alone, while to_string() must also carry the system's error
// number.
TEST(ResetDataFolder, FailuresCarryTheQuotedPathOverTheSystemsError) {
  vorn::testing::TempDir dir{"vorn-manager-errors"};
  // A folder in the way of the path cannot be created.
  touch(dir / "file");
  // The parent is a plain file, so reading the status fails and counts as "does not exist";
  // creation then fails with error 20, not a directory. The double quote in the name shows that
  // the path is escaped in the message.
  const std::string under_file = (dir / "file" / "new\"one").string();
  base::Status c = reset_data_folder(under_file);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), fmt::format("Create {}", system::text::debug_quote(under_file)));
  EXPECT_THAT(c.error().to_string(), HasSubstr("(os error 20)"));

  const fs::path locked = dir / "locked";
  touch(locked / "inner" / "stuck");
  // An immutable file cannot be unlinked even by root, so the removal fails with error 1,
  // operation not permitted. Where the flag cannot be set there is nothing to test, hence the
  // skip.
  if (!set_immutable((locked / "inner" / "stuck").string(), true)) GTEST_SKIP() << "no immutable flag here";
  base::Status s = reset_data_folder(locked.string());
  // The flag is cleared before the assertions, so that a failed one does not leave behind a file
  // the temporary folder cannot delete.
  set_immutable((locked / "inner" / "stuck").string(), false);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), fmt::format("Failed to remove {}", system::text::debug_quote(locked.string())));
  EXPECT_THAT(s.error().to_string(), HasSubstr("(os error 1)"));
}

TEST(AddShardLine, KeysInLowercaseHex) {
  utils::ShardMeta m;
  m.table_id = 1;
  m.index_id = 2;
  m.shard_id = 5;
  // The explicit length fixes the key at the two bytes 01 and ab, which the line prints as "01ab".
  m.start_key = std::string("\x01\xab", 2);
  m.end_key = "\x02";
  m.cdc_s3_last_file = "p/CDC00000000000000000007.json";
  EXPECT_EQ(add_shard_line(m), "t_1/i_2/s_5 add_shard, range=[01ab, 02), last_cdc_file=p/CDC00000000000000000007.json");
  // With the start key and the last file cleared, the line keeps its punctuation and leaves the
  // two places blank.
  m.start_key.clear();
  m.cdc_s3_last_file.clear();
  EXPECT_EQ(add_shard_line(m), "t_1/i_2/s_5 add_shard, range=[, 02), last_cdc_file=");
}

// Runs a real manager against a local S3 server and a fake meta service. Each test calls
// make_manager itself, so it can fill the data folder or change the configuration first. The add,
// remove and shutdown helpers drive the manager's coroutines to their end on the test runtime and
// return plain values.
class ShardWriterManagerTest : public ::testing::Test {
 protected:
  // Gives the index two columns, "body" with id 2 and "id" with id 1. The pool is checked with
  // EXPECT because ASSERT returns from the function, which a constructor does not allow.
  ShardWriterManagerTest()
      : meta_({[] {
                 auto c = tc::col(2, tc::kVarchar);
                 c.set_column_name("body");
                 return c;
               }()},
              {[] {
                 auto c = tc::col(1, tc::kLongLong, 0, true);
                 c.set_column_name("id");
                 return c;
               }()}) {
    auto pool = system::async::BlockingPool::start(2, "manager-test");
    EXPECT_TRUE(pool.ok());
    pool_ = std::shared_ptr<system::async::BlockingPool>(std::move(*pool));
  }

  // The steps that can fail to start sit here, where a failed ASSERT also keeps the test body from
  // running.
  void SetUp() override {
    // The two buckets must match the names that shard() puts into its metadata.
    auto s = S3rver::start((dir_ / "s3").string(), {"cdc", "frags"});
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    s3rver_.emplace(std::move(*s));
    auto fake = FakeMetaService::start();
    ASSERT_TRUE(fake.ok()) << fake.error().to_string();
    meta_service_ = std::move(*fake);
    auto ids = std::make_unique<utils::frag_id::FakeFragIDGenerator>();
    // The raw pointer is taken before the generator is moved into paths_, which owns it from then
    // on. Tests use it to count calls and to queue errors.
    ids_ = ids.get();
    paths_ = std::make_shared<const utils::frag_id::FragPathGenerator>(root(), std::move(ids));
  }

  // A sibling of the S3 server's folder, so emptying the data folder leaves the stored objects
  // alone.
  std::string root() const { return (dir_ / "data").string(); }

  // Returns a fresh copy on each call, so a test can spoil one field without touching the next
  // configuration. It needs SetUp to have started the S3 server, whose endpoint it reads.
  config::WorkerNodeConfig node_config() const {
    config::WorkerNodeConfig c;
    c.s3.endpoint = s3rver_->endpoint();
    c.s3.access_key = S3rver::kAccessKey;
    c.s3.secret_key = S3rver::kSecretKey;
    c.frag_writer.local_data_path = root();
    c.frag_writer.index_mem_budget = system::readable::ReadableSize::mib(16);
    return c;
  }

  // Runtimes made here share one blocking pool and one executor, so several managers can be
  // created within a test.
  ShardRuntime runtime() { return ShardRuntime{rt_.executor(), pool_, &system::async::steady_clock(), seconds(30)}; }

  // Returns void because ASSERT needs it; emplace also replaces a manager made earlier in the same
  // test.
  void make_manager() {
    auto m = ShardWriterManager::create(node_config(), runtime());
    ASSERT_TRUE(m.ok()) << m.error().to_string();
    manager_.emplace(std::move(*m));
  }

  // Table and index are fixed, so shards differ by id alone and their log lines begin with
  // "t_1/i_2/s_" and that id.
  utils::ShardMeta shard(uint64_t id) const {
    utils::ShardMeta m;
    m.table_id = 1;
    m.index_id = 2;
    m.shard_id = id;
    m.start_key = std::string("\x01\xab", 2);
    m.end_key = "\x02";
    m.cdc_s3_bucket = "cdc";
    m.cdc_s3_prefix = "p/";
    m.cdc_s3_flush_interval = system::readable::ReadableDuration::from_millis(250);
    m.s3_frag_upload_bucket = "frags";
    m.s3_frag_upload_prefix = "up";
    return m;
  }

  GrpcMetaClient meta_client() {
    auto c = vorn::grpc::MetaServiceClient::connect("http://" + meta_service_->endpoint(), {});
    EXPECT_TRUE(c.ok());
    return GrpcMetaClient(std::move(*c));
  }

  // Builds a new meta client for each call, since add_shard takes it by value and consumes it.
  base::Status add(uint64_t id) {
    // The arguments are passed as parameters, not captured, so they live in the coroutine's frame.
    // add_shard takes the metadata by reference, and that frame outlasts the co_await.
    auto task = [](ShardWriterManager* m, GrpcMetaClient c, utils::ShardMeta s, utils::schema::IndexMeta im,
                   std::shared_ptr<const utils::frag_id::FragPathGenerator> p)
        -> boost::asio::awaitable<std::optional<base::Status>> {
      base::Status st = co_await m->add_shard(std::move(c), s, im, std::move(p), false);
      co_return st;
    };
    auto r = rt_.run(task(&*manager_, meta_client(), shard(id), meta_, paths_), seconds(30));
    // Both layers of optional are checked, so a run that yields no status becomes an ordinary
    // error rather than a bad access.
    if (!r || !*r) return base::Error("add_shard did not end");
    return std::move(**r);
  }

  // True means that the call ended, not that a writer was found: remove_shard returns nothing, and
  // removing an unknown id also yields true.
  bool remove(uint64_t id) {
    auto task = [](ShardWriterManager* m, uint64_t id) -> boost::asio::awaitable<bool> {
      co_await m->remove_shard(id);
      co_return true;
    };
    return rt_.run(task(&*manager_, id), seconds(60)).value_or(false);
  }

  // Like remove, this reports that the coroutine ended; the state of the map has to be checked
  // apart.
  bool shutdown() {
    auto task = [](ShardWriterManager* m) -> boost::asio::awaitable<bool> {
      co_await m->shutdown();
      co_return true;
    };
    return rt_.run(task(&*manager_), seconds(60)).value_or(false);
  }

  // Drops the lines that the writers and other parts log in between, so tests can compare the
  // whole sequence exactly. The data folder's removal line is not matched either.
  std::vector<std::string> manager_lines() const {
    static const std::regex re(R"((add_shard|remove_shard|Shutting down))");
    std::vector<std::string> out;
    for (auto& l : logs_.lines()) {
      if (std::regex_search(l, re)) out.push_back(l);
    }
    return out;
  }

  // Members are destroyed in reverse order. The manager goes first, while the runtime, the pool
  // and both servers still exist, and the log capture goes last. Keep manager_ at the end and
  // logs_ at the start when adding fields.
  vorn::testing::LogCapture logs_;
  vorn::testing::TempDir dir_{"vorn-shard-manager"};
  utils::schema::IndexMeta meta_;
  std::shared_ptr<system::async::BlockingPool> pool_;
  std::optional<S3rver> s3rver_;
  std::unique_ptr<FakeMetaService> meta_service_;
  // Borrowed from the generator that paths_ owns, so it must not be deleted here or used after
  // paths_ is gone.
  utils::frag_id::FakeFragIDGenerator* ids_ = nullptr;
  std::shared_ptr<const utils::frag_id::FragPathGenerator> paths_;
  vorn::testing::TestRuntime rt_{4};
  // Optional because the manager has no public constructor but its move; it stays empty until
  // make_manager runs.
  std::optional<ShardWriterManager> manager_;
};

// First shows that a valid start wipes old fragments, then that three refused configurations leave
// a new file in place.
TEST_F(ShardWriterManagerTest, CreateEmptiesTheDataFolderAndRefusesIntervalsThatCutEveryRow) {
  touch(fs::path(root()) / "t_1/i_2/f_9/index/old");
  make_manager();
  EXPECT_TRUE(fs::is_directory(root()));
  EXPECT_TRUE(fs::is_empty(root()));
  EXPECT_EQ(manager_->size(), 0u);

  // Written after the successful start, which would have removed it. The two zero limits are
  // refused before the reset is reached, so the file has to survive them although their data
  // folder is this one.
  touch(fs::path(root()) / "survivor");
  config::WorkerNodeConfig zero_interval = node_config();
  zero_interval.frag_writer.index_flush_interval = system::readable::ReadableDuration::from_secs(0);
  auto a = ShardWriterManager::create(zero_interval, runtime());
  ASSERT_FALSE(a.ok());
  EXPECT_THAT(a.error().message(), HasSubstr("index_flush_interval must be above zero"));
  config::WorkerNodeConfig zero_size = node_config();
  zero_size.frag_writer.index_flush_size_limit = system::readable::ReadableSize(0);
  auto b = ShardWriterManager::create(zero_size, runtime());
  ASSERT_FALSE(b.ok());
  EXPECT_THAT(b.error().message(), HasSubstr("index_flush_size_limit must be above zero"));
  config::WorkerNodeConfig root_path = node_config();
  // This refusal comes from the folder guard inside the reset, and create hands its message on
  // unchanged.
  root_path.frag_writer.local_data_path = "/";
  auto c = ShardWriterManager::create(root_path, runtime());
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "Refusing to reset the local data folder \"/\": it is the root folder");
  EXPECT_TRUE(fs::exists(fs::path(root()) / "survivor")) << "a refused configuration removes nothing";
}

TEST_F(ShardWriterManagerTest, AddTwiceKeepsTheFirstAndRemoveShutsDownOutOfTheMap) {
  make_manager();
  ASSERT_TRUE(add(5).ok());
  base::Status again = add(5);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "Shard already exists, shard_id=5");
  ASSERT_EQ(manager_->statuses().size(), 1u);
  EXPECT_EQ(manager_->statuses()[0].health, ShardHealth::kRunning);
  // One id was drawn for two add calls, so the duplicate was turned away before a writer was
  // built.
  EXPECT_EQ(ids_->calls(), 1u) << "the second add built nothing";

  // Shard 7 was never added; the call still ends normally and leaves just the "not found" line.
  ASSERT_TRUE(remove(7));
  ASSERT_TRUE(remove(5));
  EXPECT_FALSE(manager_->contains(5));
  ASSERT_TRUE(add(5).ok()) << "a removed shard can be added afresh";
  EXPECT_TRUE(manager_->contains(5));
  // The refused second add leaves no line, so the list goes straight from the first add to the two
  // removals and the later add.
  EXPECT_EQ(manager_lines(),
            (std::vector<std::string>{"t_1/i_2/s_5 add_shard, range=[01ab, 02), last_cdc_file=",
                                      "remove_shard not found, shard_id=7", "t_1/i_2/s_5 remove_shard",
                                      "t_1/i_2/s_5 add_shard, range=[01ab, 02), last_cdc_file="}));
  EXPECT_THAT(logs_.lines(), Contains("wait_and_submit finished: shard_id=5")) << "the removed writer was shut down";
  ASSERT_TRUE(shutdown());
}

// The difference from remove_shard: the writer leaves the map but keeps running until the caller
// shuts it down.
TEST_F(ShardWriterManagerTest, TakeShardHandsTheWriterOutStillRunning) {
  make_manager();
  ASSERT_TRUE(add(5).ok());
  EXPECT_FALSE(manager_->take_shard(7).has_value());
  std::optional<ShardWriter> taken = manager_->take_shard(5);
  ASSERT_TRUE(taken.has_value());
  EXPECT_FALSE(manager_->contains(5));
  EXPECT_EQ(taken->status().health, ShardHealth::kRunning);
  EXPECT_THAT(logs_.lines(), Not(Contains("wait_and_submit finished: shard_id=5"))) << "taking stops nothing";
  // Takes the writer by value, so the coroutine's frame owns it for the whole shutdown.
  auto task = [](ShardWriter w) -> boost::asio::awaitable<bool> {
    co_await std::move(w).shutdown();
    co_return true;
  };
  ASSERT_TRUE(rt_.run(task(std::move(*taken)), seconds(60)).value_or(false));
  EXPECT_THAT(logs_.lines(), Contains("wait_and_submit finished: shard_id=5"));
  EXPECT_EQ(manager_lines(), (std::vector<std::string>{"t_1/i_2/s_5 add_shard, range=[01ab, 02), last_cdc_file=",
                                                       "remove_shard not found, shard_id=7",
                                                       "t_1/i_2/s_5 remove_shard"}));
  // The map is empty by now. The lines were compared above, so the "Shutting down 0" line does not
  // disturb them.
  ASSERT_TRUE(shutdown());
}

TEST_F(ShardWriterManagerTest, AFailedBuildInsertsNothing) {
  make_manager();
  // Queued before the add, so the error arises while the writer is being built and add_shard must
  // return it unchanged.
  ids_->push_error(base::Error(base::ErrorKind::kRemote, "placement service unreachable"));
  base::Status s = add(5);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "placement service unreachable");
  EXPECT_FALSE(manager_->contains(5));
  // The add line is logged after the insertion, so a failed build leaves no trace among the
  // manager's lines.
  EXPECT_TRUE(manager_lines().empty());
}

TEST_F(ShardWriterManagerTest, ShutdownStopsEveryWriterOneAfterAnotherAndEmptiesTheMap) {
  make_manager();
  // Shutting down an empty manager is allowed, and the same manager still accepts shards
  // afterwards.
  ASSERT_TRUE(shutdown());
  EXPECT_THAT(manager_lines(), ElementsAre("Shutting down 0 shard writers=[]"));

  ASSERT_TRUE(add(5).ok());
  ASSERT_TRUE(add(8).ok());
  const auto statuses = manager_->statuses();
  ASSERT_EQ(statuses.size(), 2u);
  // The order is certain here because statuses() sorts by shard id, unlike the shutdown order
  // below.
  EXPECT_EQ(statuses[0].shard_id, 5u);
  EXPECT_EQ(statuses[1].shard_id, 8u);
  ASSERT_TRUE(shutdown());
  EXPECT_EQ(manager_->size(), 0u);
  std::vector<std::string> lines = manager_lines();
  // One line from the empty shutdown, two from the adds and three from the second shutdown make
  // six, so index 3 holds its summary line.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_THAT(lines[3], ::testing::AnyOf("Shutting down 2 shard writers=[5, 8]", "Shutting down 2 shard writers=[8, 5]"));
  // The hash map may give either order. The summary prints the ids in the order the writers are
  // then stopped, so the expected sequence is read from it.
  const std::string first = lines[3].ends_with("[5, 8]") ? "5" : "8";
  const std::string second = first == "5" ? "8" : "5";
  EXPECT_EQ(lines[4], "Shutting down shard writer=" + first);
  EXPECT_EQ(lines[5], "Shutting down shard writer=" + second);
  // One after another: the first writer has ended before the second starts.
  const auto all = logs_.lines();
  auto first_done = std::find(all.begin(), all.end(), "wait_and_submit finished: shard_id=" + first);
  auto second_start = std::find(all.begin(), all.end(), "Shutting down shard writer=" + second);
  // If the first writer's end line were missing, first_done would be the end iterator and the
  // comparison would fail. The second writer's start line is known to exist from the check on
  // lines[5].
  EXPECT_LT(first_done, second_start);
}

}  // namespace
}  // namespace vorn::shard::writer
