/*
 * Tests how byte values and error codes are formatted, and how the global logger filters and is
 * swapped. The redaction mode and the logger slot are process-wide, so the tests that change them
 * set them back at the end. `Probe` counts its own formatting, which shows whether a disabled
 * record was formatted at all.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "error_code/error_code.h"
#include "log_wrappers/global_logger.h"
#include "log_wrappers/value.h"

namespace log_wrappers {
namespace {

TEST(Value, DisplayByRedactionMode) {
  const std::vector<uint8_t> bytes = {0x00, 0xAB, 0x1F};
  // Mode 1 gives `?` for empty input too, so not even emptiness shows. Mode 255 takes the same
  // branch as 2.
  struct Case {
    uint8_t mode;
    std::vector<uint8_t> in;
    std::string want;
  } cases[] = {
      {0, bytes, "00AB1F"},
      {0, {}, ""},
      {1, bytes, "?"},
      {1, {}, "?"},
      {2, bytes, "\u2039" "00AB1F" "\u203A"},
      {255, {}, "\u2039\u203A"},
  };
  for (const auto& c : cases) {
    set_redact_info_log(c.mode);
    EXPECT_EQ(fmt::format("{}", Value(std::span<const uint8_t>(c.in))), c.want) << int(c.mode);
  }
  set_redact_info_log(0);
  // Width and alignment do not apply.
  EXPECT_EQ(fmt::format("[{:>10}]", Value(std::span<const uint8_t>(bytes))), "[00AB1F]");
}

TEST(ErrorCode, DisplaysExactlyTheCode) {
  constexpr error_code::ErrorCode code{"Mox:Plax:Grpc", "", ""};
  EXPECT_EQ(fmt::format("{}", code), "Mox:Plax:Grpc");
  // Honouring the width of 20 would add 7 spaces after the 13 characters.
  EXPECT_EQ(fmt::format("<{:<20}>", code), "<Mox:Plax:Grpc>");
}

// Counts how often it is formatted: the discarding logger must never format.
struct Probe {
  // A pointer, so that copies share one counter and the const `format` can still raise it.
  std::atomic<int>* formatted;
};

}  // namespace
}  // namespace log_wrappers

// A specialization of an `fmt` template cannot be declared inside `log_wrappers`, hence the
// namespaces closed above and reopened below.
template <>
struct fmt::formatter<log_wrappers::Probe> : fmt::formatter<int> {
  template <typename Ctx>
  auto format(const log_wrappers::Probe& p, Ctx& ctx) const {
    ++*p.formatted;
    return fmt::formatter<int>::format(0, ctx);
  }
};

namespace log_wrappers {
namespace {

class Collect : public Drain {
 public:
  // Levels run from `kCritical` (lowest) to `kTrace`, so `<=` lets critical to info through and
  // stops debug and trace.
  bool is_enabled(Level l) const override { return l <= Level::kInfo; }
  void log(const Record& r) override { records.push_back(r); }
  std::vector<Record> records;
};

TEST(GlobalLogger, DiscardsEveryLevelWithoutFormatting) {
  std::atomic<int> formatted{0};
  // Relies on the slot holding its initial discarding logger.
  auto logger = borrow_global_logger();
  for (Level l : {Level::kCritical, Level::kError, Level::kWarning, Level::kInfo, Level::kDebug,
                  Level::kTrace}) {
    EXPECT_FALSE(logger->is_enabled(l));
    logger->log(l, {{"k", "v"}}, "value {}", Probe{&formatted});
  }
  EXPECT_EQ(formatted.load(), 0);
}

TEST(GlobalLogger, SwapKeepsBorrowedLoggerAlive) {
  auto drain = std::make_shared<Collect>();
  auto mine = std::make_shared<const Logger>(drain, std::vector<KeyValue>{{"node", "n1"}});
  auto borrowed_before = borrow_global_logger();
  auto previous = swap_global_logger(mine);
  EXPECT_EQ(previous, borrowed_before);
  std::atomic<int> formatted{0};
  borrow_global_logger()->log(Level::kInfo, {{"err_code", "Mox:Plax:Grpc"}}, "took {} ms", 5);
  borrow_global_logger()->log(Level::kDebug, "filtered {}", Probe{&formatted});
  // Only the info record arrives; the debug one is dropped before its `Probe` is formatted.
  ASSERT_EQ(drain->records.size(), 1u);
  EXPECT_EQ(drain->records[0].message, "took 5 ms");
  ASSERT_EQ(drain->records[0].fields.size(), 2u);
  // The logger's context comes before the record's own fields.
  EXPECT_EQ(drain->records[0].fields[0].key, "node");
  EXPECT_EQ(drain->records[0].fields[1].value, "Mox:Plax:Grpc");
  EXPECT_EQ(formatted.load(), 0);
  swap_global_logger(previous);
  borrowed_before->log(Level::kError, "still usable {}", 1);  // old guard alive
}

}  // namespace
}  // namespace log_wrappers
