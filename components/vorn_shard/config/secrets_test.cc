// Credentials never reach an error report or a debug form.
#include <initializer_list>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vorn_shard/config/worker_node_config.h"

namespace vorn::shard::config {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Each line gets its own line feed, the last one too, so an expected report ends in one:
// report({"a", "b"}) gives "a\nb\n".
std::string report(std::initializer_list<std::string_view> lines) {
  std::string out;
  for (std::string_view l : lines) {
    out += l;
    out += '\n';
  }
  return out;
}

// `text` is loaded as a whole configuration and `report` is the exact error text it must give.
// `secret` need only be a piece of the credential, such as "abc" out of "abc\qdef", so that a
// partly masked value fails too.
struct Case {
  const char* what;
  std::string text;
  std::string secret;  // must not appear in the report
  std::string report;
};

// Covers both ways a mask is built. A text that does not parse is masked by scanning, which hides
// everything after the "=", the space included: ` "abc\qdef"` becomes 11 stars. A text that parses
// but is refused by the mapping is masked by value region, so `access_key = 12345` keeps its space
// and shows five stars.
TEST(ConfigSecrets, ReportsMaskCredentialValues) {
  // In the multi-byte case the quoted value is 4 characters but 7 bytes long, and each byte
  // becomes a star. The integer 7 stands at character column 54 of the source; the three extra
  // stars push it to column 57 of the excerpt, and the header and the caret both have to follow.
  const Case cases[] = {
      {"syntax error inside the value", "[s3]\nsecret_key = \"abc\\qdef\"\n", "abc",
       report({"TOML parse error at line 2, column 19", "  |", "2 | secret_key =***********",
               "  |                   ^", "Error while parsing string: unknown escape sequence '***'"})},
      {"syntax error after the value", "[s3]\n\"access_key\" = 'AKIA7' junk\n", "AKIA7",
       report({"TOML parse error at line 2, column 24", "  |", "2 | \"access_key\" =*************",
               "  |                        ^",
               "Error while parsing key-value pair: expected a comment or whitespace, saw '***'"})},
      {"dotted key", "s3.secret_key = hunter2\n", "hunter2",
       report({"TOML parse error at line 1, column 17", "  |", "1 | s3.secret_key =********",
               "  |                 ^", "Error while parsing value: could not determine value type"})},
      {"unterminated multi-line string: the later line is hidden too",
       "[s3]\nsecret_key = \"\"\"first\nsecond-part", "second-part",
       report({"TOML parse error at line 3, column 12", "  |", "3 | ***********", "  |            ^",
               "Error while parsing string: encountered end-of-file"})},
      {"bracketed value over several lines", "[s3]\nsecret_key = [\n  \"pass-9\" x\n]\n", "pass-9",
       // Every quoted part of the reader's message is hidden, its own punctuation too.
       report({"TOML parse error at line 3, column 12", "  |", "3 | ************", "  |            ^",
               "Error while parsing array: expected comma or closing '***', saw '***'"})},
      {"wrong kind: integer", "[s3]\naccess_key = 12345\n", "12345",
       report({"TOML parse error at line 2, column 14", "  |", "2 | access_key = *****", "  |              ^^^^^",
               "invalid type: integer `***`, expected a string"})},
      {"wrong kind: boolean", "[s3]\naccess_key = 'a'\nsecret_key = true\n", "true",
       report({"TOML parse error at line 3, column 14", "  |", "3 | secret_key = ****", "  |              ^^^^",
               "invalid type: boolean `***`, expected a string"})},
      {"wrong kind: float", "[s3]\nsecret_key = 3.25\n", "3.25",
       report({"TOML parse error at line 2, column 14", "  |", "2 | secret_key = ****", "  |              ^^^^",
               "invalid type: floating point `***`, expected a string"})},
      {"inline section missing the other key", "s3 = { access_key = \"AK-1\" }\n", "AK-1",
       report({"TOML parse error at line 1, column 6", "  |", "1 | s3 = { access_key = ****** }",
               "  |      ^^^^^^^^^^^^^^^^^^^^^^^", "missing field `secret_key`"})},
      {"error of another key on a line that holds both",
       "s3 = { access_key = 'AK-1', secret_key = 'SK-2', region = 7 }\n", "SK-2",
       report({"TOML parse error at line 1, column 59", "  |",
               "1 | s3 = { access_key = ******, secret_key = ******, region = 7 }",
               "  |                                                           ^",
               "invalid type: integer `7`, expected a string"})},
      {"multi-byte secret before the error: column counted on the excerpt",
       "s3 = { secret_key = '\xC3\xBC\xE2\x82\xAC', access_key = 'a', region = 7 }\n", "\xC3\xBC",
       report({"TOML parse error at line 1, column 57", "  |",
               "1 | s3 = { secret_key = *******, access_key = ***, region = 7 }",
               "  |                                                         ^",
               "invalid type: integer `7`, expected a string"})},
  };
  for (const Case& c : cases) {
    const auto r = WorkerNodeConfig::load_from_string(c.text);
    // The checks below read the error, so a text that loads by mistake has to end the test here.
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().to_string(), c.report) << c.what;
    // The exact comparison alone would accept a secret copied into the expected report by mistake;
    // this check holds however `report` was written.
    EXPECT_THAT(r.error().to_string(), Not(HasSubstr(c.secret))) << c.what;
  }
}

// Lines whose key name or "=" is damaged: the reader gives up on them, so no
// value region is known and the mask works from the text alone.
TEST(ConfigSecrets, DamagedLinesHideEverythingAfterTheName) {
  // `line` and `column` are the position named in the report's first line. The parser's message is
  // not compared, so its wording may change without failing a case.
  struct Damaged {
    const char* what;
    std::string text;
    std::string secret;
    std::size_t line, column;
    std::string excerpt;  // the excerpt line as shown, without "L | "
  };
  // The stars count the bytes after the name: `: "SEKRIT-1"` is a colon, a space and 10 bytes of
  // value, so 12. In `: "a=SEKRIT-4"` the "=" inside the quotes must not be taken for the
  // separator, or the text before it would show; all 14 bytes are hidden. Where the name itself is
  // damaged, hiding starts after the first quote: `acces{_key = "SEKRIT-5"` keeps that quote and
  // hides 9 bytes.
  const Damaged cases[] = {
      {"colon for the equals sign", "[s3]\nsecret_key: \"SEKRIT-1\"\n", "SEKRIT", 2, 11,
       "secret_key************"},
      {"stray token before the value", "[s3]\nsecret_key 9 \"SEKRIT-2\"\n", "SEKRIT", 2, 12,
       "secret_key*************"},
      // Both rules hold here: no readable `key =` starts the line either.
      {"quoted name with a colon", "[s3]\n\"access_key\": 'SEKRIT-3'\n", "SEKRIT", 2, 13,
       "\"***********************"},
      {"an '=' only inside the value", "[s3]\nsecret_key: \"a=SEKRIT-4\"\n", "SEKRIT", 2, 11,
       "secret_key**************"},
      {"damaged name: everything after the first quote", "[s3]\nacces{_key = \"SEKRIT-5\"\n", "SEKRIT", 2, 6,
       "acces{_key = \"*********"},
      {"damaged name with a literal string", "acces{_key = 'SEKRIT-6' # note\n", "SEKRIT", 1, 6,
       "acces{_key = '****************"},
      {"damaged name inside an inline table", "s3 = { region = 'r', acces{_key = \"SEKRIT-12\" }\n", "SEKRIT", 1,
       27, "s3 = { region = '******************************"},
      {"unreadable key without a secret name", "[s3]\nfoo bar = \"SEKRIT-7\"\n", "SEKRIT", 2, 5,
       "foo bar = \"*********"},
      {"inside an inline table", "s3 = { secret_key: \"SEKRIT-8\" }\n", "SEKRIT", 1, 18,
       "s3 = { secret_key**************"},
      {"multi-line string after a broken '='", "[s3]\nsecret_key: \"\"\"\nSEKRIT-9\n\"\"\"\n", "SEKRIT", 2, 11,
       "secret_key*****"},
      {"multi-line value after a good '=' reported on its second line",
       "[s3]\nsecret_key = \"\"\"first\nSEKRIT-10 \\q\"\"\"\n", "SEKRIT", 3, 12, "***************"},
      {"control byte inside the secret", "[s3]\nsecret_key = \"SEK\x01RIT-11\"\n", "SEK", 2, 18,
       "secret_key =*************"},
  };
  for (const Damaged& c : cases) {
    const auto r = WorkerNodeConfig::load_from_string(c.text);
    ASSERT_FALSE(r.ok()) << c.what;
    const std::string shown = r.error().to_string();
    // Searches the whole report and not just the excerpt, because the message line can quote input
    // as well.
    EXPECT_THAT(shown, Not(HasSubstr(c.secret))) << c.what << "\n" << shown;
    // The line feed after the column makes the number match in full; without it an expected 1
    // would accept 11.
    EXPECT_THAT(shown, ::testing::StartsWith(fmt::format("TOML parse error at line {}, column {}\n", c.line,
                                                         c.column)))
        << c.what << "\n" << shown;
    // The line feeds on both sides pin the complete excerpt line, so anything left visible after
    // the stars fails the match.
    EXPECT_THAT(shown, HasSubstr(fmt::format("\n{} | {}\n", c.line, c.excerpt))) << c.what << "\n" << shown;
  }
}

TEST(ConfigSecrets, ControlBytesAreShownEscaped) {
  // Column and carets count the escape as shown, so the carets stay under it.
  const auto r = WorkerNodeConfig::load_from_string("[s3]\nregion = \"eu\x01west\x7f\"\n");
  ASSERT_FALSE(r.ok());
  const std::string shown = r.error().to_string();
  // The byte 0x01 is the 13th character of its line and is shown as the four characters `\x01`, so
  // four carets start at column 13. The later 0x7f is escaped too but gets no caret.
  EXPECT_THAT(shown, HasSubstr("2 | region = \"eu\\x01west\\x7f\"\n  |             ^^^^\n")) << shown;
  for (char c : shown) {
    // Where `char` is signed, bytes from 0x80 up would be negative without the cast and would
    // wrongly count as below 0x20.
    const auto b = static_cast<unsigned char>(c);
    EXPECT_TRUE(b == '\n' || (b >= 0x20 && b != 0x7f)) << "raw byte " << int(b) << " in\n" << shown;
  }
}

// Crafted texts with thousands of credential mentions, each opening a value
// that runs to the end of the text, still give one report that hides them.
TEST(ConfigSecrets, ManyMentionsOpeningLongValues) {
  // Covers a bracketed value after a broken separator, one after a good "=", and a multi-line
  // string. Whether the nesting check or the parser refuses the text, `syntax_error` builds the
  // mask by scanning.
  for (const std::string opener : {"secret_key: [ 'S3KR1T', ", "secret_key = [ 'S3KR1T', ", "access_key: \"\"\" S3KR1T "}) {
    std::string text = "[s3]\n";
    // With 20,000 unclosed brackets, a scan that walked from each mention to the end of the text
    // would pass about 200 million lines, so this input also shows up a mask whose cost grows with
    // the square of the mentions.
    for (int i = 0; i < 20000; ++i) text += opener + "\n";
    const auto r = WorkerNodeConfig::load_from_string(text);
    ASSERT_FALSE(r.ok()) << opener;
    EXPECT_THAT(r.error().to_string(), Not(HasSubstr("S3KR1T"))) << opener;
  }
}

// Cutting the sample file at every byte puts syntax and mapping errors at
// every place of the credential lines, inside their values too.
TEST(ConfigSecrets, NoTruncationOfTheSampleShowsACredential) {
  // The path is relative, so the test has to run in the folder that holds `testdata`.
  std::ifstream in("testdata/worker_node.toml", std::ios::binary);
  const std::string sample((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that failed to open reads as an empty string, and the loop below would then check
  // nothing.
  ASSERT_THAT(sample, HasSubstr("\"sample-secret\""));
  std::size_t refused = 0;
  for (std::size_t len = 0; len < sample.size(); ++len) {
    const auto r = WorkerNodeConfig::load_from_string(std::string_view(sample).substr(0, len));
    // A cut can still leave a complete configuration when only optional keys or trailing text are
    // lost; there is no report to check then.
    if (r.ok()) continue;
    ++refused;
    // Looks for the prefix that both credentials share, because a cut inside a value leaves only a
    // part such as "sample-se", which a search for the full value would miss.
    EXPECT_THAT(r.error().to_string(), Not(HasSubstr("sample-"))) << "cut at " << len;
  }
  // Keeps the test from passing because nearly all cuts loaded and were skipped.
  EXPECT_GT(refused, sample.size() / 2);
}

TEST(ConfigSecrets, DebugFormsHideBothKeys) {
  // Both credentials contain "visible", so the one search at the end finds a leak of either key.
  S3Config s3;
  s3.access_key = "AKIA-visible?";
  s3.secret_key = "wJalr-visible?";
  // Written out by hand with the default endpoint, region and path style, so a changed default or
  // field order has to be changed here as well.
  const std::string expected =
      "S3Config { endpoint: \"http://127.0.0.1:9000\", region: \"us-east-1\", access_key: \"***\", "
      "secret_key: \"***\", use_path_style: true }";
  // The function, the `fmt` formatter and the stream operator are separate ways to print the
  // record, and each must give the masked form.
  EXPECT_EQ(debug_string(s3), expected);
  EXPECT_EQ(fmt::format("{}", s3), expected);
  std::ostringstream os;
  os << s3;
  EXPECT_EQ(os.str(), expected);

  WorkerNodeConfig all;
  all.s3 = s3;
  const std::string whole = fmt::format("{}", all);
  // The combined form must embed the section's form unchanged, which shows that nesting does not
  // bypass the masking.
  EXPECT_THAT(whole, HasSubstr(expected));
  EXPECT_THAT(whole, Not(HasSubstr("visible")));
}

}  // namespace
}  // namespace vorn::shard::config
