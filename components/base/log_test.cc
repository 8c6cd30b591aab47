#include "base/log.h"

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

namespace vorn::base::log {
namespace {

class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines.push_back(std::string(msg.logger_name.begin(), msg.logger_name.end()) + " " +
                    std::string(msg.payload.begin(), msg.payload.end()));
  }
  void flush_() override {}
};

TEST(LogFilterTest, LongestWholeSegmentPrefixDecides) {
  struct Case {
    const char* filter;
    const char* target;
    spdlog::level::level_enum want;
  };
  const Case cases[] = {
      {"", "a::b", spdlog::level::info},  // empty filter: default info
      {"debug", "a::b", spdlog::level::debug},
      {"info,fulmex=warn", "fulmex::indexer", spdlog::level::warn},
      {"info,fulmex=warn", "fulmexfoo", spdlog::level::info},  // not a segment prefix
      {"info,fulmex=warn,fulmex::indexer=trace", "fulmex::indexer::x", spdlog::level::trace},
      {"warn,vorn_shard", "vorn_shard::config", spdlog::level::trace},  // bare target
      {"ERROR", "x", spdlog::level::err},
      {"nonsense=loud,debug", "x", spdlog::level::debug},  // bad level word skipped
  };
  for (const auto& c : cases) {
    set_filter(c.filter);
    EXPECT_EQ(level_of(c.target), c.want) << c.filter << " / " << c.target;
  }
  set_filter("info");
}

TEST(LogFilterTest, PinnedTargetReplacesOnlyTheSameTarget) {
  set_filter("debug,fulmex=trace,fulmex::store=debug");
  set_target_level("fulmex", spdlog::level::warn);
  EXPECT_EQ(level_of("fulmex::indexer"), spdlog::level::warn);
  EXPECT_EQ(level_of("fulmex::store::reader"), spdlog::level::debug);
  EXPECT_EQ(level_of("vorn_shard"), spdlog::level::debug);
  set_filter("info");
}

// A built-in default yields to a directive the user wrote for that very
// target, and to nothing else: neither the default level nor a directive
// for a parent path lifts it.
TEST(LogFilterTest, DefaultForATargetYieldsOnlyToADirectiveNamingIt) {
  struct Case {
    const char* filter;
    const char* target;
    spdlog::level::level_enum want;
  };
  const Case cases[] = {
      {"debug", "fulmex::indexer", spdlog::level::warn},
      {"info", "fulmex", spdlog::level::warn},
      {"debug,fulmex=info", "fulmex::indexer::index_writer", spdlog::level::info},
      {"fulmex=debug", "fulmex", spdlog::level::debug},
      {"warn,fulmex", "fulmex::store", spdlog::level::trace},  // bare target: everything
      {"error,fulmex=info", "fulmex", spdlog::level::info},    // lower than the default, too
      {"debug,fulmex::store=debug", "fulmex::store::reader", spdlog::level::debug},
      {"debug,fulmex::store=debug", "fulmex::indexer", spdlog::level::warn},
      {"debug,vorn_common=debug", "vorn_common::s3", spdlog::level::warn},  // a parent is not the target
      {"debug,fulmex=loud", "fulmex", spdlog::level::warn},                 // a bad level word names nothing
  };
  for (const auto& c : cases) {
    set_filter(c.filter);
    set_target_default("fulmex", spdlog::level::warn);
    set_target_default("vorn_common::s3", spdlog::level::warn);
    EXPECT_EQ(level_of(c.target), c.want) << c.filter << " / " << c.target;
  }
  // An existing logger follows the default when it is set.
  set_filter("debug");
  auto& logger = target("vorn_test::defaulted");
  EXPECT_TRUE(logger.should_log(spdlog::level::debug));
  set_target_default("vorn_test::defaulted", spdlog::level::warn);
  EXPECT_FALSE(logger.should_log(spdlog::level::info));
  set_filter("info");
}

TEST(LogSinkTest, ExistingLoggersFollowFilterAndSink) {
  auto sink = std::make_shared<CaptureSink>();
  set_sink(sink);
  set_filter("info");
  auto& logger = target("vorn_test::capture");
  logger.debug("hidden");
  logger.info("shown {}", 1);
  set_filter("debug");
  logger.debug("now shown");
  set_sink(nullptr);
  set_filter("info");
  ASSERT_EQ(sink->lines.size(), 2u);
  EXPECT_EQ(sink->lines[0], "vorn_test::capture shown 1");
  EXPECT_EQ(sink->lines[1], "vorn_test::capture now shown");
}

}  // namespace
}  // namespace vorn::base::log
