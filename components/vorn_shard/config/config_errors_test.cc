// Error reports of the configuration loader, byte for byte.
#include <initializer_list>
#include <string>

#include <gtest/gtest.h>

#include "vorn_shard/config/worker_node_config.h"

namespace vorn::shard::config {
namespace {

// Joins the report lines, each ended by a line feed.
std::string report(std::initializer_list<std::string_view> lines) {
  // The last line gets its line feed too, as format_report ends the message with one; a report
  // compared without it would differ by that byte.
  std::string out;
  for (std::string_view l : lines) {
    out += l;
    out += '\n';
  }
  return out;
}

// The two sections that a case does not care about, complete.
constexpr std::string_view kS3 = "[s3]\naccess_key = 'a'\nsecret_key = 's'\n";
// Only the required key is given. Thread count, budget and flush settings fall back to their
// defaults, so this section passes its checks and cannot be the source of a report.
constexpr std::string_view kFragWriter = "[frag_writer]\nlocal_data_path = '/d'\n";
// The heartbeat is the key the server section cannot do without; the addresses may stay absent. At
// 1s it is well above the 1ms floor that the loader demands.
constexpr std::string_view kServer = "[server]\nheartbeat_interval = '1s'\n";

// One refused configuration: `what` labels the failure output, `text` is the TOML as a file would
// hold it, and `report` is the entire expected output, including the excerpt and the caret line.
struct Case {
  const char* what;
  std::string text;
  std::string report;
};

// Loads each text and compares the whole report, so that a shifted column or a missing caret fails
// as surely as a wrong message.
void expect_reports(std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    const auto r = WorkerNodeConfig::load_from_string(c.text);
    // Must come before r.error() is read, since a loaded result holds no error. ASSERT returns
    // from this helper only: the cases after a text that loads by mistake are skipped, while the
    // calling test goes on.
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().kind(), base::ErrorKind::kInvalidInput) << c.what;
    EXPECT_EQ(r.error().to_string(), c.report) << c.what;
  }
}

TEST(ConfigErrors, AbsentSectionsAndKeys) {
  expect_reports({
      {"empty file", "",
       report({"TOML parse error at line 1, column 1", "  |", "1 | ", "  | ^", "missing field `s3`"})},
      {"section name in another case is an unknown section",
       "[S3]\naccess_key = 'a'\nsecret_key = 's'\n" + std::string(kFragWriter) + std::string(kServer),
       report({"TOML parse error at line 1, column 1", "  |", "1 | [S3]", "  | ^", "missing field `s3`"})},
      {"absent sections are checked in declared order", std::string(kServer) + std::string(kS3),
       report({"TOML parse error at line 1, column 1", "  |", "1 | [server]", "  | ^",
               "missing field `frag_writer`"})},
      {"header without a required key: carets under the whole header",
       std::string(kS3) + "\n[frag_writer]\nindex_num_threads = 2\n" + std::string(kServer),
       report({"TOML parse error at line 5, column 1", "  |", "5 | [frag_writer]", "  | ^^^^^^^^^^^^^",
               "missing field `local_data_path`"})},
      {"empty s3 section", std::string(kFragWriter) + std::string(kServer) + "[s3]\n",
       report({"TOML parse error at line 5, column 1", "  |", "5 | [s3]", "  | ^^^^",
               "missing field `access_key`"})},
      {"indented header with blanks and a comment", "  [ s3 ]  # store\naccess_key = 'a'\n",
       report({"TOML parse error at line 1, column 3", "  |", "1 |   [ s3 ]  # store", "  |   ^^^^^^",
               "missing field `secret_key`"})},
      {"inline table: carets under the table value",
       "frag_writer = { local_data_path = '/d' }\nserver = { grpc_address = 'http://x:1' }\n",
       report({"TOML parse error at line 2, column 10", "  |", "2 | server = { grpc_address = 'http://x:1' }",
               "  |          ^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^", "missing field `heartbeat_interval`"})},
      {"dotted keys: carets under the section's key",
       "s3.access_key = 'a'\nfrag_writer.index_num_threads = 2\ns3.secret_key = 's'\n",
       report({"TOML parse error at line 2, column 1", "  |", "2 | frag_writer.index_num_threads = 2",
               "  | ^^^^^^^^^^^", "missing field `local_data_path`"})},
  });
}

// "invalid type" means that the TOML value is of another kind, such as "4" or 2.0 for a count;
// "invalid value" means the right kind outside the range, such as -1. Several texts also lack
// required keys, as "[server]" with only grpc_address = 5 does, and still report the value: a
// section's values are checked before its missing keys.
TEST(ConfigErrors, ValuesOfTheWrongKind) {
  const std::string fw = "[frag_writer]\nlocal_data_path = '/d'\n";
  // A section of the wrong kind is reported at its value, or at the first header for an array of
  // tables. A date counts as a map in the message, although it is written as a plain value. For
  // the array that runs over two lines only "[ 1," is underlined, four carets, because the excerpt
  // shows just the first line.
  expect_reports({
      {"string for the thread count", fw + "index_num_threads = \"4\"\n",
       report({"TOML parse error at line 3, column 21", "  |", "3 | index_num_threads = \"4\"",
               "  |                     ^^^", "invalid type: string \"4\", expected u64"})},
      {"negative thread count", fw + "index_num_threads = -1\n",
       report({"TOML parse error at line 3, column 21", "  |", "3 | index_num_threads = -1",
               "  |                     ^^", "invalid value: integer `-1`, expected u64"})},
      {"zero threads", fw + "index_num_threads = 0\n",
       report({"TOML parse error at line 3, column 21", "  |", "3 | index_num_threads = 0",
               "  |                     ^", "invalid value: integer `0`, expected a positive number of indexing threads"})},
      {"float thread count", fw + "index_num_threads = 2.0\n",
       report({"TOML parse error at line 3, column 21", "  |", "3 | index_num_threads = 2.0",
               "  |                     ^^^", "invalid type: floating point `2.0`, expected u64"})},
      {"number for a text key", "[server]\ngrpc_address = 5\n",
       report({"TOML parse error at line 2, column 16", "  |", "2 | grpc_address = 5", "  |                ^",
               "invalid type: integer `5`, expected a string"})},
      {"string for the path style", "[s3]\nuse_path_style = \"yes\"\n",
       report({"TOML parse error at line 2, column 18", "  |", "2 | use_path_style = \"yes\"",
               "  |                  ^^^^^", "invalid type: string \"yes\", expected a boolean"})},
      {"section given as a string", "server = \"x\"\n",
       report({"TOML parse error at line 1, column 10", "  |", "1 | server = \"x\"", "  |          ^^^",
               "invalid type: string \"x\", expected struct WorkerServerConfig"})},
      {"section given as an array of tables", "[[s3]]\naccess_key = 'a'\n[[s3]]\n",
       report({"TOML parse error at line 1, column 1", "  |", "1 | [[s3]]", "  | ^^^^^^",
               "invalid type: sequence, expected struct S3Config"})},
      {"section given as a date", "frag_writer = 1979-05-27\n",
       report({"TOML parse error at line 1, column 15", "  |", "1 | frag_writer = 1979-05-27",
               "  |               ^^^^^^^^^^", "invalid type: map, expected struct FragWriterConfig"})},
      {"multi-line value: carets stop at the end of its first line", "[server]\ngrpc_address = [ 1,\n  2 ]\n",
       report({"TOML parse error at line 2, column 16", "  |", "2 | grpc_address = [ 1,", "  |                ^^^^",
               "invalid type: sequence, expected a string"})},
  });
}

// A bare integer is accepted as a size in bytes but not as a duration, so -1 fails on its range
// while 3 fails on its type. Text that does not parse carries the size or duration parser's own
// message, without the "invalid value" prefix. "1kb" fails because units are matched with their
// case, and "1h30" because its 30 has no unit.
TEST(ConfigErrors, SizesAndDurations) {
  const std::string fw = "[frag_writer]\nlocal_data_path = '/d'\n";
  expect_reports({
      {"negative size", fw + "index_mem_budget = -1\n",
       report({"TOML parse error at line 3, column 20", "  |", "3 | index_mem_budget = -1",
               "  |                    ^^", "invalid value: integer `-1`, expected valid size"})},
      {"integer duration", fw + "index_flush_interval = 3\n",
       report({"TOML parse error at line 3, column 24", "  |", "3 | index_flush_interval = 3",
               "  |                        ^", "invalid type: integer `3`, expected valid duration"})},
      {"size text that does not parse", fw + "index_flush_size_limit = \"1kb\"\n",
       report({"TOML parse error at line 3, column 26", "  |", "3 | index_flush_size_limit = \"1kb\"",
               "  |                          ^^^^^",
               "only B, KB, KiB, MB, MiB, GB, GiB, TB, TiB, PB, and PiB are supported: \"1kb\""})},
      {"duration text that does not parse", "[server]\nheartbeat_interval = \"1h30\"\n",
       report({"TOML parse error at line 2, column 22", "  |", "2 | heartbeat_interval = \"1h30\"",
               "  |                      ^^^^^^", "valid duration, only d, h, m, s, ms, us are supported."})},
  });
}

// Values of the right kind that can only be mistakes: each would make the
// worker spin, split its memory a million ways or wipe the wrong folder.
TEST(ConfigErrors, ValuesThatCanOnlyBeMistakes) {
  const std::string fw = "[frag_writer]\nlocal_data_path = '/d'\n";
  // The heartbeat has two floors with different messages. '0.1us' is less than the microsecond a
  // duration keeps, so it becomes zero and fails "above zero"; '999us' is kept but makes 0 whole
  // milliseconds, so it fails "at least 1ms". Messages put the value in double quotes even where
  // the file used single ones, and a NUL is shown as \0 in the message.
  expect_reports({
      {"negative size text", fw + "index_mem_budget = \"-1MiB\"\n",
       report({"TOML parse error at line 3, column 20", "  |", "3 | index_mem_budget = \"-1MiB\"",
               "  |                    ^^^^^^^", "a size cannot be negative: \"-1MiB\""})},
      {"negative fraction of a size", fw + "index_flush_size_limit = '-0.5KB'\n",
       report({"TOML parse error at line 3, column 26", "  |", "3 | index_flush_size_limit = '-0.5KB'",
               "  |                          ^^^^^^^^", "a size cannot be negative: \"-0.5KB\""})},
      {"zero flush interval", fw + "index_flush_interval = \"0s\"\n",
       report({"TOML parse error at line 3, column 24", "  |", "3 | index_flush_interval = \"0s\"",
               "  |                        ^^^^",
               "invalid value: string \"0s\", expected a duration above zero for `index_flush_interval`"})},
      {"zero heartbeat", "[server]\nheartbeat_interval = \"0ms\"\n",
       report({"TOML parse error at line 2, column 22", "  |", "2 | heartbeat_interval = \"0ms\"",
               "  |                      ^^^^^",
               "invalid value: string \"0ms\", expected a duration above zero for `heartbeat_interval`"})},
      {"heartbeat below the microsecond the duration keeps", "[server]\nheartbeat_interval = '0.1us'\n",
       report({"TOML parse error at line 2, column 22", "  |", "2 | heartbeat_interval = '0.1us'",
               "  |                      ^^^^^^^",
               "invalid value: string \"0.1us\", expected a duration above zero for `heartbeat_interval`"})},
      {"heartbeat above zero that whole milliseconds make zero", "[server]\nheartbeat_interval = '999us'\n",
       report({"TOML parse error at line 2, column 22", "  |", "2 | heartbeat_interval = '999us'",
               "  |                      ^^^^^^^",
               "invalid value: string \"999us\", expected a duration of at least 1ms for `heartbeat_interval`"})},
      {"heartbeat in a fraction of a millisecond", "server.heartbeat_interval = \"0.5ms\"\n",
       report({"TOML parse error at line 1, column 29", "  |", "1 | server.heartbeat_interval = \"0.5ms\"",
               "  |                             ^^^^^^^",
               "invalid value: string \"0.5ms\", expected a duration of at least 1ms for `heartbeat_interval`"})},
      {"empty text is a zero duration", "[server]\ncdc_s3_flush_interval = \"\"\n",
       report({"TOML parse error at line 2, column 25", "  |", "2 | cdc_s3_flush_interval = \"\"",
               "  |                         ^^",
               "invalid value: string \"\", expected a duration above zero for `cdc_s3_flush_interval`"})},
      {"more indexing threads than any machine", fw + "index_num_threads = 1025\n",
       report({"TOML parse error at line 3, column 21", "  |", "3 | index_num_threads = 1025",
               "  |                     ^^^^",
               "invalid value: integer `1025`, expected at most 1024 for `index_num_threads`"})},
      {"empty data path", "[frag_writer]\nlocal_data_path = ''\n",
       report({"TOML parse error at line 2, column 19", "  |", "2 | local_data_path = ''",
               "  |                   ^^",
               "invalid value: string \"\", expected a folder path for `local_data_path`"})},
      {"NUL in the data path", "[frag_writer]\nlocal_data_path = \"/a\\u0000b\"\n",
       report({"TOML parse error at line 2, column 19", "  |", "2 | local_data_path = \"/a\\u0000b\"",
               "  |                   ^^^^^^^^^^^",
               "invalid value: string \"/a\\0b\", expected a folder path without NUL bytes for `local_data_path`"})},
  });
  // Every spelling of the root folder, which the start would wipe whole.
  for (const std::string root : {"/", "//", "/./", "/tmp/..", "/a/b/../../.."}) {
    // The dotted form keeps the file to one line. `frag_writer.local_data_path = '` has its quote
    // at column 31, and the carets cover the path and both quotes: 9 for the seven characters of
    // "/tmp/..". The last spelling climbs one level more than it descends, which still ends at the
    // root. That s3 and server are absent does not matter here, as the bad value is reported
    // first.
    const auto r = WorkerNodeConfig::load_from_string("frag_writer.local_data_path = '" + root + "'\n");
    ASSERT_FALSE(r.ok()) << root;
    EXPECT_EQ(r.error().to_string(),
              report({"TOML parse error at line 1, column 31", "  |",
                      "1 | frag_writer.local_data_path = '" + root + "'",
                      "  |                               " + std::string(root.size() + 2, '^'),
                      "invalid value: string \"" + root +
                          "\", expected a folder other than the root for `local_data_path`, which is wiped at start"}))
        << root;
  }
  // A heartbeat of one whole millisecond, however it is written, loads.
  for (const std::string one : {"1ms", "1000us", "0.001s", "1.999ms"}) {
    // Unlike the refused texts, this one has to be complete, or it would fail on an absent section
    // instead.
    const auto r = WorkerNodeConfig::load_from_string(std::string(kS3) + std::string(kFragWriter) +
                                                      "[server]\nheartbeat_interval = '" + one + "'\n");
    ASSERT_TRUE(r.ok()) << one << ": " << r.error().to_string();
    // Fractions of a millisecond are cut off, not rounded: 1.999ms is 1999 microseconds and still
    // gives 1.
    EXPECT_EQ(r->server.heartbeat_interval.as_millis(), 1u) << one;
  }
}

// Positions come out right when bytes, characters and lines do not match one to one: multi-byte
// text, a wider line number, CRLF line ends and a byte-order mark.
TEST(ConfigErrors, PositionsCountCharactersAndLines) {
  expect_reports({
      {"column in characters, carets in bytes",
       "server = { grpc_address = \"\xE6\x97\xA5\xE6\x9C\xAC\", heartbeat_interval = \"\xC3\xA9\" }\n",
       report({"TOML parse error at line 1, column 54", "  |",
               "1 | server = { grpc_address = \"\xE6\x97\xA5\xE6\x9C\xAC\", heartbeat_interval = \"\xC3\xA9\" }",
               "  |                                                      ^^^^",
               "unexpect ascii string: \xC3\xA9"})},
      {"two-digit line number widens the gutter", "\n\n\n\n\n\n\n\n\n[server]\nheartbeat_interval = 5\n",
       report({"TOML parse error at line 11, column 22", "   |", "11 | heartbeat_interval = 5",
               "   |                      ^", "invalid type: integer `5`, expected valid duration"})},
      {"CRLF line ends are not part of the excerpt", "[server]\r\nheartbeat_interval = 5\r\n",
       report({"TOML parse error at line 2, column 22", "  |", "2 | heartbeat_interval = 5",
               "  |                      ^", "invalid type: integer `5`, expected valid duration"})},
      {"byte-order mark is not part of the text", "\xEF\xBB\xBFserver = 5\n",
       report({"TOML parse error at line 1, column 10", "  |", "1 | server = 5", "  |          ^",
               "invalid type: integer `5`, expected struct WorkerServerConfig"})},
      {"byte-order mark before an empty document", "\xEF\xBB\xBF",
       report({"TOML parse error at line 1, column 1", "  |", "1 | ", "  | ^", "missing field `s3`"})},
  });
}

// Text that is not valid TOML fails before any section is looked at, so no missing field is
// reported even though each of these files lacks s3. The reader gives a point and not a span,
// hence the single caret.
TEST(ConfigErrors, SyntaxErrorsUseTheReadersMessageAndPosition) {
  // A key given twice is reported at its second value, column 16, a table given twice at its
  // second header. The unclosed string has 25 characters on its line, so the end of the text is
  // column 26 and the caret stands one past the excerpt. Names such as 'grpc_address' stay
  // readable in the message because positioned_report stars out quoted text only when the line
  // itself hides something.
  expect_reports({
      {"key given twice", "[server]\ngrpc_address = 'a'\ngrpc_address = 'b'\n",
       report({"TOML parse error at line 3, column 16", "  |", "3 | grpc_address = 'b'", "  |                ^",
               "Error while parsing key-value pair: cannot redefine existing string 'grpc_address'"})},
      {"table given twice", "[server]\n[server]\n",
       report({"TOML parse error at line 2, column 1", "  |", "2 | [server]", "  | ^",
               "Error while parsing table header: cannot redefine existing table 'server'"})},
      {"column after a multi-byte character", "x = \"\xC3\xA9\" y\n",
       report({"TOML parse error at line 1, column 9", "  |", "1 | x = \"\xC3\xA9\" y", "  |         ^",
               "Error while parsing key-value pair: expected a comment or whitespace, saw 'y'"})},
      {"end of text past the last character", "[server]\nheartbeat_interval = \"10s",
       report({"TOML parse error at line 2, column 26", "  |", "2 | heartbeat_interval = \"10s",
               "  |                          ^", "Error while parsing string: encountered end-of-file"})},
  });
}

// A toml::table keeps its keys sorted by name, so a plain walk over it would report problems in
// alphabetical order. These cases pin the order of the file instead, which lets a user fix a
// configuration from the top down.
TEST(ConfigErrors, FirstProblemInFileOrderWins) {
  expect_reports({
      {"an earlier section beats a later one whose name sorts first",
       "[server]\nheartbeat_interval = 5\n[frag_writer]\nindex_num_threads = -1\n",
       report({"TOML parse error at line 2, column 22", "  |", "2 | heartbeat_interval = 5",
               "  |                      ^", "invalid type: integer `5`, expected valid duration"})},
      {"within a section, the earlier key beats one whose name sorts first",
       "[frag_writer]\nlocal_data_path = '/d'\nindex_num_threads = 'x'\nindex_mem_budget = -1\n",
       report({"TOML parse error at line 3, column 21", "  |", "3 | index_num_threads = 'x'",
               "  |                     ^^^", "invalid type: string \"x\", expected u64"})},
      {"a bad value beats the absence of sections checked at the end", "[server]\nheartbeat_interval = 5\n",
       report({"TOML parse error at line 2, column 22", "  |", "2 | heartbeat_interval = 5",
               "  |                      ^", "invalid type: integer `5`, expected valid duration"})},
      {"a section's missing key is found when the section is reached",
       "[frag_writer]\nindex_num_threads = 2\n[s3]\naccess_key = 5\n",
       report({"TOML parse error at line 1, column 1", "  |", "1 | [frag_writer]", "  | ^^^^^^^^^^^^^",
               "missing field `local_data_path`"})},
      {"dotted keys spread over the file count from their first line",
       "s3.region = 1\nserver.heartbeat_interval = 5\n",
       report({"TOML parse error at line 1, column 13", "  |", "1 | s3.region = 1", "  |             ^",
               "invalid type: integer `1`, expected a string"})},
  });
}

}  // namespace
}  // namespace vorn::shard::config
