/*
 * Checks loading from the outside: which values a file or text gives, and which errors come back
 * when it cannot be read or decoded. Successful loads are compared with records built in code,
 * mostly through the defaulted `==`, so a field that differs anywhere fails the test. The files
 * are named by relative paths, so the tests depend on the folder they run in. Positioned reports
 * are not compared here; the failures covered are those of the file system and of the encoding
 * check.
 */
#include "vorn_shard/config/worker_node_config.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vorn::shard::config {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// What minimal.toml and its equivalent spellings load to.
WorkerNodeConfig minimal_config() {
  // Sets just the four required keys. Everything else stays at the record's defaults, so a changed
  // default moves this expectation along with it.
  WorkerNodeConfig c;
  c.s3.access_key = "ak";
  c.s3.secret_key = "sk";
  c.frag_writer.local_data_path = "/tmp/worker";
  c.server.heartbeat_interval = ReadableDuration::from_secs(10);
  return c;
}

// Each optional key in the sample differs from its default, so a key that the mapping ignored
// would fail its own line here.
TEST(WorkerNodeConfig, SampleFileSetsEveryKey) {
  const auto r = WorkerNodeConfig::load("testdata/worker_node.toml");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  const WorkerNodeConfig& c = *r;
  EXPECT_EQ(c.s3.endpoint, "http://10.0.0.5:9000");
  EXPECT_EQ(c.s3.region, "eu-west-1");
  EXPECT_EQ(c.s3.access_key, "sample-access");
  EXPECT_EQ(c.s3.secret_key, "sample-secret");
  EXPECT_FALSE(c.s3.use_path_style);
  EXPECT_EQ(c.frag_writer.local_data_path, "/var/lib/vorn/worker");
  EXPECT_EQ(c.frag_writer.index_num_threads, 4u);
  EXPECT_EQ(c.frag_writer.index_mem_budget, ReadableSize::mib(256));
  EXPECT_EQ(c.frag_writer.index_flush_interval, ReadableDuration::from_secs(90));
  EXPECT_EQ(c.frag_writer.index_flush_size_limit, ReadableSize::mib(64));
  EXPECT_EQ(c.server.grpc_address, "http://0.0.0.0:8510");
  // An empty string in the file is a value of its own and must not fall back to the default
  // address.
  EXPECT_EQ(c.server.status_addr, "");
  EXPECT_EQ(c.server.heartbeat_interval, ReadableDuration::from_secs(10));
  EXPECT_EQ(c.server.cdc_s3_flush_interval, ReadableDuration::from_millis(2500));
  EXPECT_EQ(c.server.plax_addr, "http://pd.internal:2379");
}

TEST(WorkerNodeConfig, AbsentOptionalKeysTakeTheirDefaults) {
  const auto r = WorkerNodeConfig::load("testdata/minimal.toml");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  const WorkerNodeConfig& c = *r;
  EXPECT_EQ(c.s3.endpoint, "http://127.0.0.1:9000");
  EXPECT_EQ(c.s3.region, "us-east-1");
  EXPECT_TRUE(c.s3.use_path_style);
  EXPECT_EQ(c.frag_writer.index_num_threads, 1u);
  // Compared in bytes to pin the unit: 128 MiB is 128 * 1,048,576 = 134,217,728, where a decimal
  // reading would give 128,000,000.
  EXPECT_EQ(c.frag_writer.index_mem_budget.bytes(), 134'217'728u);
  EXPECT_EQ(c.frag_writer.index_flush_interval, ReadableDuration::from_secs(3));
  EXPECT_EQ(c.frag_writer.index_flush_size_limit.bytes(), 33'554'432u);
  EXPECT_EQ(c.server.grpc_address, "http://127.0.0.1:8510");
  EXPECT_EQ(c.server.status_addr, "http://127.0.0.1:8511");
  EXPECT_EQ(c.server.cdc_s3_flush_interval, ReadableDuration::from_secs(5));
  EXPECT_EQ(c.server.plax_addr, "http://127.0.0.1:2379");
  // Covers the required keys too, which the lines above leave out.
  EXPECT_EQ(c, minimal_config());
}

TEST(WorkerNodeConfig, EverySpellingOfTheSectionsLoadsTheSame) {
  const char* files[] = {
      "testdata/inline_sections.toml",  // inline tables
      "testdata/dotted_sections.toml",  // dotted keys, interleaved
      "testdata/ignored_keys.toml",     // unknown keys and sections, [S3] among them
      "testdata/bom.toml",              // byte-order mark before the first header
  };
  for (const char* file : files) {
    const auto r = WorkerNodeConfig::load(file);
    ASSERT_TRUE(r.ok()) << file << ": " << r.error().to_string();
    // Comparing whole records also shows that no unknown key or section leaked into a known field.
    EXPECT_EQ(*r, minimal_config()) << file;
  }
}

TEST(WorkerNodeConfig, ConvertsEachValueKind) {
  struct Case {
    std::string frag_writer_lines;
    std::string server_lines;
    FragWriterConfig frag_writer;
    WorkerServerConfig server;
  };
  // `fw` and `sv` start from the defaults, set the required key that the text below always writes,
  // and then apply the case's edit. The "/d" and the 10 seconds must stay the same as in that
  // text.
  const auto fw = [](auto&& edit) {
    FragWriterConfig c;
    c.local_data_path = "/d";
    edit(c);
    return c;
  };
  const auto sv = [](auto&& edit) {
    WorkerServerConfig c;
    c.heartbeat_interval = ReadableDuration::from_secs(10);
    edit(c);
    return c;
  };
  // A bare integer size counts bytes, so 16777216 equals 16 MiB. A size may also be a string with
  // a fraction, and its KB is 1,024 bytes: '0.5KB' gives 512.
  const Case cases[] = {
      {"index_mem_budget = 16777216", "",
       fw([](auto& c) { c.index_mem_budget = ReadableSize::mib(16); }), sv([](auto&) {})},
      {"index_flush_size_limit = '0.5KB'\nindex_flush_interval = '100ms'", "",
       fw([](auto& c) {
         c.index_flush_size_limit = ReadableSize(512);
         c.index_flush_interval = ReadableDuration::from_millis(100);
       }),
       sv([](auto&) {})},
      {"index_num_threads = 16\nindex_mem_budget = '1GiB'", "cdc_s3_flush_interval = \"1us\"",
       fw([](auto& c) {
         c.index_num_threads = 16;
         c.index_mem_budget = ReadableSize::gib(1);
       }),
       sv([](auto& c) { c.cdc_s3_flush_interval = ReadableDuration::from_micros(1); })},
      // The largest thread count (with a budget that leaves each thread the
      // index writer's least share), and the smallest size and interval,
      // that are still taken.
      {"index_num_threads = 1024\nindex_mem_budget = '15GiB'\nindex_flush_size_limit = 0\n"
       "index_flush_interval = '1us'",
       "",
       fw([](auto& c) {
         // 15 GiB is 16,106,127,360 bytes, which leaves each of 1,024 threads 15,728,640, just
         // above the minimum of 15,000,000. With 14 GiB the share would be 14,680,064 and the text
         // would be refused, so the two values have to change together.
         c.index_num_threads = 1024;
         c.index_mem_budget = ReadableSize::gib(15);
         c.index_flush_size_limit = ReadableSize(0);
         c.index_flush_interval = ReadableDuration::from_micros(1);
       }),
       sv([](auto&) {})},
      {"", "grpc_address = '''http://h:1'''\nplax_addr = \"\"\"\nhttp://p:2\"\"\"",
       fw([](auto&) {}),
       sv([](auto& c) {
         c.grpc_address = "http://h:1";
         c.plax_addr = "http://p:2";  // a multi-line string drops its first line feed
       })},
  };
  for (const Case& c : cases) {
    // The case's lines are placed inside their own sections, after the required key. An empty
    // string only adds a blank line.
    const std::string text = "[s3]\naccess_key = 'a'\nsecret_key = 's'\n[frag_writer]\nlocal_data_path = '/d'\n" +
                             c.frag_writer_lines + "\n[server]\nheartbeat_interval = '10s'\n" + c.server_lines + "\n";
    const auto r = WorkerNodeConfig::load_from_string(text);
    ASSERT_TRUE(r.ok()) << text << "\n" << r.error().to_string();
    EXPECT_EQ(r->frag_writer, c.frag_writer) << text;
    EXPECT_EQ(r->server, c.server) << text;
  }
}

// The sample that the run script starts the worker with, and the test files,
// pass every value check.
TEST(WorkerNodeConfig, SamplesPassTheValueChecks) {
  for (const char* file : {"../../../ci/test-worker.toml", "testdata/worker_node.toml", "testdata/minimal.toml"}) {
    const auto r = WorkerNodeConfig::load(file);
    ASSERT_TRUE(r.ok()) << file << ": " << r.error().to_string();
  }
  // Paths that only look like the root, or are relative, are folders of their own.
  for (const std::string path : {"/tmp/../srv", "data", "./data", "/..x", "/.../"}) {
    // The path goes into a single-quoted TOML string, which has no escapes, so it reaches the
    // check exactly as written.
    const auto r = WorkerNodeConfig::load_from_string(
        "[s3]\naccess_key = 'a'\nsecret_key = 's'\n[frag_writer]\nlocal_data_path = '" + path +
        "'\n[server]\nheartbeat_interval = '1s'\n");
    ASSERT_TRUE(r.ok()) << path << ": " << r.error().to_string();
    // The path is kept as given: "/tmp/../srv" is not shortened to "/srv".
    EXPECT_EQ(r->frag_writer.local_data_path, path);
  }
}

// The two halves fail at different steps of the file reading: a missing file at `open`, a folder
// only at `read`, since a folder can be opened for reading.
TEST(WorkerNodeConfig, FileErrorsCarryTheSystemTextButNotThePath) {
  const std::string missing = "testdata/no-such-config-file.toml";
  const auto r = WorkerNodeConfig::load(missing);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "No such file or directory (os error 2)");
  EXPECT_EQ(r.error().kind(), base::ErrorKind::kIo);

  const auto dir = WorkerNodeConfig::load("testdata");
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().to_string(), "Is a directory (os error 21)");
  EXPECT_THAT(dir.error().to_string(), Not(HasSubstr("testdata")));
}

TEST(WorkerNodeConfig, RefusesTextThatIsNotUtf8) {
  const auto file = WorkerNodeConfig::load("testdata/not_utf8.toml");
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().to_string(), "stream did not contain valid UTF-8");
  EXPECT_EQ(file.error().kind(), base::ErrorKind::kInvalidInput);

  // Overlong and surrogate forms count as invalid too, even inside a comment.
  for (const std::string bad : {"# \xC0\xAF\n", "# \xED\xA0\x80\n", "\xEF\xBB"}) {
    // The inputs are an overlong form of "/", an encoded surrogate, and the first two bytes of a
    // byte-order mark. The last one shows that the encoding is checked before a mark is skipped.
    const auto r = WorkerNodeConfig::load_from_string(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "stream did not contain valid UTF-8");
  }
}

}  // namespace
}  // namespace vorn::shard::config
