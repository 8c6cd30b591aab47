/*
 * Checks how a CDC line becomes a CDCLog record and what that record answers afterwards. A line is
 * first parsed as a whole, which either fails with an error naming the line and its place or
 * yields a record and counts its type. Judging the type and the number of rows is left to later
 * calls on the record, so a parsed line can still be skipped or refused. The exact messages
 * compared here need line redaction to be off, and the event counters are shared by the process,
 * so tests compare differences and restore the redaction mode.
 */
#include <memory>
#include "vorn_shard/cdc/cdc_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_wrappers/value.h"
#include "vorn_grpc/generated/vorn.pb.h"
#include "vorn_shard/utils/metrics/metrics.h"

namespace vorn::shard::cdc {
namespace {

using ::testing::HasSubstr;

// The edge-case line: one row with a text and a null column, version 42,
// handle 01 02.
constexpr std::string_view kGood =
    R"({"id":7,"database":"db","table":"t","type":"INSERT",)"
    R"("data":[{"c1":"v1","c2":null}],"_zedo":{"commitTs":42,"rowkey":"AQI="}})";

// The doubled braces are literal braces to fmt. The type goes in without JSON escaping, so it must
// hold no quote or backslash. The single row lets a known type pass validation, and the empty
// `_zedo` leaves version and handle unset.
std::string with_type(std::string_view type) {
  return fmt::format(R"({{"id":1,"database":"d","table":"t","type":"{}","data":[{{"c":"x"}}],"_zedo":{{}}}})",
                     type);
}

// Only the name is filled in, which is all these column lookups are given to go by.
vorn::ColumnInfo column(std::string name) {
  vorn::ColumnInfo c;
  c.set_column_name(std::move(name));
  return c;
}

// Reads the running total for one type label. Other tests in the process add to the same totals,
// so callers take a reading before and after.
uint64_t events(std::string_view type) { return utils::metrics::cdc_event_count(type).get(); }

TEST(CDCLogParse, TheEdgeCaseLineReadsWhole) {
  auto log = CDCLog::parse(std::string(kGood), "p/CDC00000000000000000001.json", 3);
  ASSERT_TRUE(log.ok()) << log.error().to_string();
  const CDCEvent& e = log->event();
  EXPECT_EQ(e.id, 7);
  EXPECT_EQ(e.database, "db");
  EXPECT_EQ(e.table, "t");
  ASSERT_TRUE(log->handle());
  // Base64 "AQI=" is the bits 000000 010000 001000, which give the bytes 01 and 02.
  EXPECT_EQ(log->handle()->bytes(), std::string("\x01\x02", 2));
  EXPECT_EQ(log->version(), 42u);
  EXPECT_EQ(log->line(), kGood);
  EXPECT_EQ(log->line_number(), 3u);
  ASSERT_TRUE(log->validate().ok());
  EXPECT_EQ(*log->validate(), Validation::kValid);
  EXPECT_EQ(*log->get_dml_type(), OperationType::kInsert);
  // The two lookups differ on null: an index column reads it as an empty string, while a primary
  // key column is refused further down.
  EXPECT_EQ(*log->get_index_column_value(column("c1")), "v1");
  EXPECT_EQ(*log->get_index_column_value(column("c2")), "");
  EXPECT_EQ(*log->get_pk_column_value(column("c1")), "v1");

  // Record errors share this tail: an equals sign, the full line, then file and line number.
  // Building it once keeps the expectations below on the part that differs.
  const std::string suffix = fmt::format("={} from p/CDC00000000000000000001.json:3", kGood);
  auto pk_null = log->get_pk_column_value(column("c2"));
  ASSERT_FALSE(pk_null.ok());
  EXPECT_EQ(pk_null.error().message(), "PK column 'c2' is null" + suffix);
  // Column names match by exact case, so "C1" does not find "c1".
  EXPECT_EQ(log->get_pk_column_value(column("C1")).error().message(), "PK column 'C1' is not found" + suffix);
  EXPECT_EQ(log->get_index_column_value(column("x")).error().message(),
            "Index column 'x' is not found" + suffix);
  EXPECT_EQ(log->error_msg("Handle not found"), "Handle not found" + suffix);
}

// Lines that must parse although they look unusual. Fields may come by position or by key, unknown
// keys are ignored, and null counts as absent for data, commitTs and rowkey. The type is not
// judged here: "X" parses.
TEST(CDCLogParse, AcceptedForms) {
  struct Case {
    const char* name;
    std::string line;
    std::optional<uint64_t> version;
    bool has_handle;
    size_t rows;  // of data, 0 when absent or null
  };
  // The numeric limits are deliberate: id takes the smallest signed 64-bit value and commitTs the
  // largest unsigned one, so reading either through a narrower or wrongly signed type fails a
  // case.
  const std::vector<Case> cases = {
      {"positional event and extension",
       R"([7,"db","t","INSERT",[{"c":"v"}],[42,"AQI="]])", 42, true, 1},
      {"empty _zedo", R"({"id":1,"database":"d","table":"t","type":"INSERT","_zedo":{}})", std::nullopt,
       false, 0},
      {"nulls for data, commitTs and rowkey",
       R"({"id":1,"database":"d","table":"t","type":"X","data":null,"_zedo":{"commitTs":null,"rowkey":null}})",
       std::nullopt, false, 0},
      {"extra keys at both levels, any order",
       R"({"_zedo":{"x":[1,{"y":2}],"commitTs":5},"zz":true,"type":"DELETE","table":"t","database":"d","id":-9223372036854775808})",
       5, false, 0},
      {"trailing blanks and carriage return", std::string(kGood) + " \t\r", 42, true, 1},
      {"largest commitTs",
       R"({"id":1,"database":"d","table":"t","type":"INSERT","_zedo":{"commitTs":18446744073709551615}})",
       18446744073709551615u, false, 0},
      {"the change-log format's documented example line",
       R"({"id":1001,"database":"shop","table":"orders","type":"INSERT","data":[{"id":"42","body":"red wool socks","note":null}],"_zedo":{"commitTs":449572342518349825,"rowkey":"dIAAAAAAAABwX3KAAAAAAAAAKg=="}})",
       449572342518349825u, true, 1},
  };
  for (const auto& c : cases) {
    // An ASSERT leaves the whole test function, so the trace is what tells which case stopped the
    // loop.
    SCOPED_TRACE(c.name);
    auto log = CDCLog::parse(c.line, "f", 0);
    ASSERT_TRUE(log.ok()) << log.error().to_string();
    EXPECT_EQ(log->version(), c.version);
    EXPECT_EQ(log->handle().has_value(), c.has_handle);
    // `data` is optional, so it is tested before its size is read; absent and null both come out
    // as 0 rows.
    EXPECT_EQ(log->event().data ? log->event().data->size() : 0u, c.rows);
  }
}

// Inside a row a repeated key is allowed and the last one wins, unlike a repeated event field,
// which is refused. For "c" the later null replaces "a", so the index read gives "" and the
// primary key read fails; for "k" the value goes from "1" to "2".
TEST(CDCLogParse, RepeatedColumnKeepsTheLaterValue) {
  auto log = CDCLog::parse(
      R"({"id":1,"database":"d","table":"t","type":"INSERT","data":[{"c":"a","c":null,"k":"1","k":"2"}],"_zedo":{}})",
      "f", 0);
  ASSERT_TRUE(log.ok()) << log.error().to_string();
  EXPECT_EQ(*log->get_index_column_value(column("c")), "");
  EXPECT_FALSE(log->get_pk_column_value(column("c")).ok());
  EXPECT_EQ(*log->get_pk_column_value(column("k")), "2");
}

// Lines that must fail as a whole, with no record left behind. The outer message is the same for
// each case, and the specific cause sits one level down in the error chain.
TEST(CDCLogParse, RefusedLines) {
  struct Case {
    const char* name;
    std::string line;
    const char* cause;  // part of the reader's complaint
  };
  // A complete extension to append, so that a case fails for its own defect and not for a missing
  // `_zedo`.
  const std::string z = R"("_zedo":{})";
  const std::vector<Case> cases = {
      {"no _zedo", R"({"id":1,"database":"d","table":"t","type":"INSERT"})", "missing field `_zedo`"},
      {"no id", R"({"database":"d","table":"t","type":"INSERT",)" + z + "}", "missing field `id`"},
      {"no database", R"({"id":1,"table":"t","type":"INSERT",)" + z + "}", "missing field `database`"},
      {"no table", R"({"id":1,"database":"d","type":"INSERT",)" + z + "}", "missing field `table`"},
      {"no type", R"({"id":1,"database":"d","table":"t",)" + z + "}", "missing field `type`"},
      {"type twice", R"({"id":1,"database":"d","table":"t","type":"INSERT","type":"DELETE",)" + z + "}",
       "duplicate field `type`"},
      {"commitTs twice", R"({"id":1,"database":"d","table":"t","type":"I","_zedo":{"commitTs":1,"commitTs":2}})",
       "duplicate field `commitTs`"},
      {"number as column value", R"({"id":1,"database":"d","table":"t","type":"I","data":[{"c":5}],)" + z + "}",
       "invalid type: integer `5`"},
      {"bool as column value", R"({"id":1,"database":"d","table":"t","type":"I","data":[{"c":true}],)" + z + "}",
       "invalid type: boolean `true`"},
      {"object as column value",
       R"({"id":1,"database":"d","table":"t","type":"I","data":[{"c":{}}],)" + z + "}", "invalid type: map"},
      {"negative commitTs", R"({"id":1,"database":"d","table":"t","type":"I","_zedo":{"commitTs":-1}})",
       "invalid value: integer `-1`"},
      {"fractional commitTs", R"({"id":1,"database":"d","table":"t","type":"I","_zedo":{"commitTs":1.5}})",
       "invalid type: floating point"},
      {"exponent commitTs", R"({"id":1,"database":"d","table":"t","type":"I","_zedo":{"commitTs":1e3}})",
       "invalid type: floating point"},
      {"id above i64", R"({"id":9223372036854775808,"database":"d","table":"t","type":"I",)" + z + "}",
       "invalid value: integer `9223372036854775808`"},
      {"rowkey not base64", R"({"id":1,"database":"d","table":"t","type":"I","_zedo":{"rowkey":"q7w"}})",
       "Base64 decode failed, handle=q7w"},
      {"text after the record", std::string(kGood) + " x", "trailing characters"},
      {"a second record", std::string(kGood) + std::string(kGood), "trailing characters"},
      {"non-JSON white space after it", std::string(kGood) + "\u00a0", "trailing characters"},
      {"short positional event", R"([7,"db","t","INSERT",[{"c":"v"}]])",
       "invalid length 5, expected struct CDCEvent with 6 elements"},
      {"positional event with data left off", R"([7,"db","t","INSERT"])",
       "invalid length 4, expected struct CDCEvent with 6 elements"},
      {"short positional extension", R"([7,"db","t","INSERT",null,[42]])",
       "invalid length 1, expected struct ZedoExt with 2 elements"},
      {"long positional event", R"([7,"db","t","INSERT",null,[1,null],0])", "trailing characters"},
      {"not a record", "null", "expected struct CDCEvent"},
      {"empty line", "", "EOF while parsing a value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A line with a negative commitTs has a readable type "I" before the bad value, so this checks
    // that counting waits until the whole line is accepted.
    const uint64_t before = events("I");
    auto log = CDCLog::parse(c.line, "p/CDC00000000000000000009.json", 11);
    ASSERT_FALSE(log.ok());
    EXPECT_EQ(log.error().message(),
              "Failed to parse CDC json=" + c.line + " from p/CDC00000000000000000009.json:11");
    // Entry 1 of the chain is the reader's own complaint under the outer message; the size is
    // asserted first so that indexing it stays in range.
    ASSERT_GE(log.error().chain().size(), 2u);
    EXPECT_THAT(log.error().chain()[1], HasSubstr(c.cause));
    EXPECT_EQ(events("I"), before) << "a refused line is not counted";
  }
}

// The type is looked at before the rows: "MERGE" with no rows is skipped, while "INSERT" with none
// is an error. A known type needs exactly one row, though the row may be empty, as the delete case
// shows. Type words match exactly, so "insert" and " INSERT" are skipped too.
TEST(CDCLogValidate, OutcomesAndMessages) {
  struct Case {
    const char* name;
    std::string line;
    std::optional<Validation> outcome;  // nullopt: the error below
    const char* message;
  };
  // `data` is spliced in right before `_zedo`, so it must bring its own trailing comma, or be
  // empty to leave the field out. As an argument it keeps single braces.
  auto event = [](std::string type, std::string data) {
    return fmt::format(R"({{"id":1,"database":"d","table":"t","type":"{}",{}"_zedo":{{}}}})", type, data);
  };
  const std::vector<Case> cases = {
      {"insert, one row", event("INSERT", R"("data":[{"c":"v"}],)"), Validation::kValid, ""},
      {"update, one row", event("UPDATE", R"("data":[{"c":"v"}],)"), Validation::kValid, ""},
      {"delete, one row", event("DELETE", R"("data":[{}],)"), Validation::kValid, ""},
      {"lower case", event("insert", R"("data":[{"c":"v"}],)"), Validation::kSkip, ""},
      {"unknown word", event("MERGE", R"("data":[{"c":"v"}],)"), Validation::kSkip, ""},
      {"padded word", event(" INSERT", R"("data":[{"c":"v"}],)"), Validation::kSkip, ""},
      {"unknown word with no rows", event("MERGE", ""), Validation::kSkip, ""},
      {"empty data", event("INSERT", R"("data":[],)"), std::nullopt, "CDC Insert event invalid: data_rows=0"},
      {"null data", event("INSERT", R"("data":null,)"), std::nullopt, "CDC Insert event invalid: data_rows=0"},
      {"no data", event("INSERT", ""), std::nullopt, "CDC Insert event invalid: data_rows=0"},
      {"two rows", event("DELETE", R"("data":[{},{}],)"), std::nullopt, "CDC Delete event invalid: data_rows=2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = CDCLog::parse(c.line, "k", 2);
    // Even the cases with a wrong row count must parse; only validate() turns them down.
    ASSERT_TRUE(log.ok()) << log.error().to_string();
    auto v = log->validate();
    if (c.outcome) {
      ASSERT_TRUE(v.ok()) << v.error().to_string();
      EXPECT_EQ(*v, *c.outcome);
    } else {
      ASSERT_FALSE(v.ok());
      EXPECT_EQ(v.error().message(), std::string(c.message) + "=" + c.line + " from k:2");
    }
  }
}

// Compares a record that reads from the caller's string with one that holds its own copy, then
// frees that string to show that keep_line() cuts the tie.
TEST(CDCLogBorrowed, ARecordOverTheCallersTextReadsAsOneThatOwnsItsLine) {
  const auto file = std::make_shared<const std::string>("k");
  // The strict reader's shape too (a \u escape), which fills the record
  // after the fast reader declined it half-way.
  const std::string escaped =
      R"({"id":7,"database":"db","table":"t","type":"INSERT","data":[{"c1":"\u0041"}],"_zedo":{"commitTs":42}})";
  for (const std::string& line : {std::string(kGood), escaped}) {
    SCOPED_TRACE(line);
    auto owned = CDCLog::decode(line, file, 3);
    ASSERT_TRUE(owned.ok()) << owned.error().to_string();
    // Held on the heap so that it can be destroyed while the record lives on. Until keep_line()
    // has run, the borrowed record depends on this string.
    auto text = std::make_unique<std::string>(line);
    auto borrowed = CDCLog::decode_borrowed(*text, file, 3);
    ASSERT_TRUE(borrowed.ok()) << borrowed.error().to_string();
    EXPECT_EQ(borrowed->event().id, owned->event().id);
    EXPECT_EQ(borrowed->event().data, owned->event().data);
    EXPECT_EQ(borrowed->version(), owned->version());
    // The first line carries a rowkey and the second has none, so both a present and an absent
    // handle are compared.
    EXPECT_EQ(borrowed->handle(), owned->handle());
    // Kept, the line outlives the text it was read from, and so do the
    // record's errors.
    borrowed->keep_line();
    text.reset();
    // The move comes after the text is gone, so the kept line has to travel with the record and
    // not point back into the old object or the freed string.
    CDCLog moved = std::move(*borrowed);
    EXPECT_EQ(moved.line(), line);
    EXPECT_EQ(moved.error_msg("m"), owned->error_msg("m"));
    EXPECT_EQ(moved.error_msg("m"), "m=" + line + " from k:3");
  }
  // A line that parses in neither reader fails as the owning decode does.
  auto bad = CDCLog::decode_borrowed("{\"id\":", file, 4);
  auto bad_owned = CDCLog::decode("{\"id\":", file, 4);
  ASSERT_FALSE(bad.ok());
  ASSERT_FALSE(bad_owned.ok());
  EXPECT_EQ(bad.error().to_string(), bad_owned.error().to_string());
}

// An absent, null or empty `data` gives the same error from both lookups, and it speaks of the
// missing data and not of the column, since there is no row to search.
TEST(CDCLogRows, ColumnReadsWithoutARow) {
  for (std::string data : {"", R"("data":null,)", R"("data":[],)"}) {
    SCOPED_TRACE(data);
    const std::string line =
        R"({"id":1,"database":"d","table":"t","type":"INSERT",)" + data + R"("_zedo":{}})";
    auto log = CDCLog::parse(line, "k", 0);
    ASSERT_TRUE(log.ok());
    EXPECT_EQ(log->get_index_column_value(column("c")).error().message(), "Failed to get data=" + line + " from k:0");
    EXPECT_EQ(log->get_pk_column_value(column("c")).error().message(), "Failed to get data=" + line + " from k:0");
  }
}

// Parsing accepts "Insert", but get_dml_type() returns an error for a word it does not know, where
// validate() answers kSkip for such words.
TEST(CDCLogDmlType, UnknownTextNamesIt) {
  auto log = CDCLog::parse(with_type("Insert"), "k", 4);
  ASSERT_TRUE(log.ok());
  EXPECT_EQ(log->get_dml_type().error().message(), "Invalid op type Insert=" + with_type("Insert") + " from k:4");
}

// The counter label is the type exactly as written, so "INSERT" and "insert" are counted apart and
// an unknown word gets its own count: two lines of it add 2.
TEST(CDCLogCounter, CountsTheRawTypeOnceParsed) {
  const std::string odd = "cdc-test-odd-type";
  const uint64_t insert = events("INSERT"), lower = events("insert"), other = events(odd);
  ASSERT_TRUE(CDCLog::parse(with_type("INSERT"), "k", 0).ok());
  ASSERT_TRUE(CDCLog::parse(with_type("insert"), "k", 0).ok());
  ASSERT_TRUE(CDCLog::parse(with_type(odd), "k", 0).ok());
  ASSERT_TRUE(CDCLog::parse(with_type(odd), "k", 0).ok());
  EXPECT_EQ(events("INSERT"), insert + 1);
  EXPECT_EQ(events("insert"), lower + 1);
  EXPECT_EQ(events(odd), other + 2);
}

// The redaction mode is global to the process. Resetting it in the destructor also covers a test
// that an ASSERT ended early, so later tests see whole lines in messages again.
class RedactionTest : public ::testing::Test {
 protected:
  ~RedactionTest() override { log_wrappers::set_redact_info_log(0); }
};

TEST_F(RedactionTest, LinesInMessagesFollowTheSetting) {
  // The object is never closed, so parsing fails and the line can only show up through the error
  // message.
  const std::string bad = R"({"secret":"row data")";
  struct Case {
    uint8_t mode;
    std::string shown;
  };
  // Mode 0 shows the line, 1 replaces it with "?", and 2 puts it between the marks U+2039 and
  // U+203A.
  for (const Case& c : {Case{0, bad}, Case{1, "?"}, Case{2, "\u2039" + bad + "\u203A"}}) {
    SCOPED_TRACE(c.mode);
    // Set before parsing, because the refusal message is already built when parse() returns.
    log_wrappers::set_redact_info_log(c.mode);
    auto refused = CDCLog::parse(bad, "k", 1);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "Failed to parse CDC json=" + c.shown + " from k:1");
    auto log = CDCLog::parse(with_type("INSERT"), "k", 1);
    ASSERT_TRUE(log.ok());
    const std::string shown = c.mode == 0 ? with_type("INSERT") : c.mode == 1 ? "?" : "\u2039" + with_type("INSERT") + "\u203A";
    // Only the line is hidden; the reason, file name and line number stay readable in all three
    // modes, so a bad line can still be located.
    EXPECT_EQ(log->error_msg("Handle not found"), "Handle not found=" + shown + " from k:1");
    // The record keeps its text whatever the setting: only messages hide it.
    EXPECT_EQ(log->line(), with_type("INSERT"));
  }
}

}  // namespace
}  // namespace vorn::shard::cdc
