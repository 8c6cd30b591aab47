/*
 * Pins the JSON form of the field options: the exact text written, the values read, and the exact
 * error messages with their line and column. Three small helpers carry the checks through the
 * writer or through a whole-document parse, and several tests walk a table of inputs. The tables
 * also fix where the records differ, such as which members may be left out, which accept null, and
 * the order used when a record is given as an array. The last test covers rounding of timestamps
 * and involves no JSON.
 */
#include "fulmex/src/schema/options_json.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "json/value_readers.h"
#include "json/writer.h"

namespace fulmex::schema {
namespace {

// Overload resolution picks the write_json for T, so one helper serves the different options
// types. The text is moved out of the writer, which is why take is called on an rvalue.
template <typename T>
std::string to_json(const T& o) {
  vorn::json::Writer w;
  write_json(o, w);
  return std::move(w).take();
}

// Reads the text as one whole document, so anything left after the value is an error too.
template <typename F>
auto parse(std::string_view text, F read) {
  return vorn::json::parse_document(text, [&](vorn::json::Reader& r) { return read(r); });
}

// Returns "ok" on success instead of failing, so that an input accepted by mistake shows up as a
// text mismatch in the caller's EXPECT_EQ.
template <typename F>
std::string error_of(std::string_view text, F read) {
  auto r = parse(text, read);
  return r.ok() ? "ok" : r.error().message();
}

TEST(OptionsJsonTest, TextOptionsWriteOnlyWhatTheyHold) {
  // stored and fast are written even when false, while indexing and coerce are left out until they
  // are set.
  EXPECT_EQ(to_json(TextOptions()), R"({"stored":false,"fast":false})");
  EXPECT_EQ(parse("{}", read_text_options).value(), TextOptions());
  // An array gives the members by position and may stop early here, so an empty one yields the
  // defaults. The numeric record refuses a short array such as [true].
  EXPECT_EQ(parse("[]", read_text_options).value(), TextOptions());
  EXPECT_EQ(parse(R"({"indexing":null})", read_text_options).value(), TextOptions());

  const TextOptions full = TextOptions()
                               .set_indexing(TextFieldIndexing().set_record(IndexRecordOption::kWithFreqs))
                               .set_stored()
                               .set_fast(FastFieldTextOptions::with_tokenizer("raw"))
                               .set_coerce();
  const std::string text =
      R"({"indexing":{"record":"freq","fieldnorms":true,"tokenizer":"default"},"stored":true,)"
      R"("fast":{"with_tokenizer":"raw"},"coerce":true})";
  EXPECT_EQ(to_json(full), text);
  EXPECT_EQ(parse(text, read_text_options).value(), full);
  EXPECT_EQ(full.fast_field_tokenizer(), "raw");
  EXPECT_EQ(TextOptions().fast_field_tokenizer(), std::nullopt);
  // The array form holds four members: indexing, stored, fast, coerce. The fifth element, 1, sits
  // at column 29 and is reported there as trailing text.
  EXPECT_EQ(error_of("[null, false, false, false, 1]", read_text_options),
            "trailing characters at line 1 column 29");
}

TEST(OptionsJsonTest, TextFieldIndexingDefaultsAndEnumForms) {
  const TextFieldIndexing d = parse("{}", read_text_field_indexing).value();
  EXPECT_EQ(d.record, IndexRecordOption::kBasic);
  EXPECT_TRUE(d.fieldnorms);
  EXPECT_EQ(d.tokenizer, "default");

  struct Case {
    std::string_view text;
    std::string_view result;  // record name read, or the error
  };
  // A variant is read from a bare string or from an object with one member whose content is null
  // or {}. An unknown name is reported at its closing quote: "positions" with its quotes is 11
  // characters, hence column 11. A second member is refused at the comma, column 13 in the freq
  // and basic row. Names are case-sensitive.
  const Case cases[] = {
      {R"("position")", "position"},
      {R"({"freq":null})", "freq"},
      {R"({"basic":{}})", "basic"},
      {R"("positions")",
       "unknown variant `positions`, expected one of `basic`, `freq`, `position` at line 1 column 11"},
      {R"("Basic")", "unknown variant `Basic`, expected one of `basic`, `freq`, `position` at line 1 column 7"},
      {R"({})", "expected value at line 1 column 2"},
      {R"({"freq":null,"basic":null})", "expected value at line 1 column 13"},
      {R"(1)", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text, read_index_record_option);
    EXPECT_EQ(r.ok() ? std::string(index_record_option_name(*r)) : r.error().message(), c.result)
        << c.text;
  }
}

TEST(OptionsJsonTest, NumericOptionsFieldnormsFollowIndexed) {
  struct Case {
    std::string_view text;
    bool indexed, fieldnorms, fast, stored, coerce;
  };
  // A missing or null fieldnorms takes the value of indexed: the first row gives true, the second
  // false. An explicit value is kept even if it disagrees, as in row four (indexed true,
  // fieldnorms false) and row six (the reverse). Array order is indexed, fieldnorms, fast, stored,
  // coerce; row five stops after four elements and coerce stays false. The unknown member x in row
  // four is skipped.
  const Case cases[] = {
      {R"({"indexed":true,"stored":false})", true, true, false, false, false},
      {R"({"indexed":false,"stored":true})", false, false, false, true, false},
      {R"({"indexed":true,"fieldnorms":null,"stored":true})", true, true, false, true, false},
      {R"({"indexed":true,"fieldnorms":false,"stored":true,"coerce":true,"x":1})", true, false,
       false, true, true},
      {R"([true, null, false, true])", true, true, false, true, false},
      {R"([false, true, true, false, true])", false, true, true, false, true},
  };
  for (const auto& c : cases) {
    auto o = parse(c.text, read_numeric_options);
    // Has to end the test on failure, because the next check dereferences the result.
    ASSERT_TRUE(o.ok()) << c.text << ": " << o.error().message();
    // The parentheses around the braced value keep its commas from splitting the macro's
    // arguments.
    EXPECT_EQ(*o, (NumericOptions{c.indexed, c.fieldnorms, c.fast, c.stored, c.coerce})) << c.text;
  }
  // set_indexed leaves fieldnorms alone, and the writer spells out the false. Were it omitted,
  // reading the text back would derive true from indexed and change the options.
  EXPECT_EQ(to_json(NumericOptions().set_indexed()),
            R"({"indexed":true,"fieldnorms":false,"fast":false,"stored":false})");
  EXPECT_EQ(to_json(NumericOptions().set_coerce()),
            R"({"indexed":false,"fieldnorms":false,"fast":false,"stored":false,"coerce":true})");
}

TEST(OptionsJsonTest, BytesAndDateOptions) {
  // fieldnorms is absent and follows indexed here as well, so the second value is true.
  EXPECT_EQ(parse(R"({"indexed":true,"fast":false,"stored":true})", read_bytes_options).value(),
            (BytesOptions{true, true, false, true}));
  EXPECT_EQ(parse(R"([false, null, true, true])", read_bytes_options).value(),
            (BytesOptions{false, false, true, true}));
  // precision and fast are absent and fall back to seconds and false. fieldnorms has to be given
  // for dates; it does not follow indexed.
  const DateOptions d =
      parse(R"({"indexed":true,"fieldnorms":false,"stored":false})", read_date_options).value();
  EXPECT_EQ(d.precision, DateTimePrecision::kSeconds);
  EXPECT_FALSE(d.fast);
  // The fifth element is the precision, in the object form of an enum.
  EXPECT_EQ(parse(R"([true,true,true,true,{"nanoseconds":null}])", read_date_options).value(),
            (DateOptions{true, true, true, true, DateTimePrecision::kNanoseconds}));
  EXPECT_EQ(to_json(DateOptions().set_precision(DateTimePrecision::kMilliseconds)),
            R"({"indexed":false,"fieldnorms":false,"fast":false,"stored":false,"precision":"milliseconds"})");
}

TEST(OptionsJsonTest, JsonObjectOptionsWriteNullIndexing) {
  const JsonObjectOptions o = parse(R"({"stored":true,"fast":false})", read_json_object_options).value();
  EXPECT_EQ(o.indexing, std::nullopt);
  EXPECT_FALSE(o.expand_dots_enabled);
  // An unset indexing is written as null here, whereas TextOptions drops the member.
  EXPECT_EQ(to_json(o), R"({"stored":true,"indexing":null,"fast":false,"expand_dots_enabled":false})");
  const std::string with =
      R"({"stored":false,"indexing":{"record":"basic","fieldnorms":false,"tokenizer":"raw"},)"
      R"("fast":{"with_tokenizer":"lower"},"expand_dots_enabled":true})";
  // Reading and writing again must give back the same text, which checks member order and values
  // in both directions.
  EXPECT_EQ(to_json(parse(with, read_json_object_options).value()), with);
  EXPECT_EQ(to_json(FacetOptions().set_stored()), R"({"stored":true})");
  // This record writes fast and stored first, and keeps fieldnorms true although indexed is false.
  EXPECT_EQ(to_json(IpAddrOptions().set_fieldnorms()),
            R"({"fast":false,"stored":false,"indexed":false,"fieldnorms":true})");
}

TEST(OptionsJsonTest, FastFieldTextOptionsForms) {
  EXPECT_EQ(parse("true", read_fast_field_text_options).value(), FastFieldTextOptions::is_enabled(true));
  EXPECT_EQ(parse(R"({"x":1,"with_tokenizer":"raw"})", read_fast_field_text_options).value(),
            FastFieldTextOptions::with_tokenizer("raw"));
  constexpr std::string_view kMismatch =
      "data did not match any variant of untagged enum FastFieldTextOptions";
  // The value is either a boolean or an object with a string with_tokenizer; the other shapes
  // listed here share one message. Even a repeated with_tokenizer ends in that message and not in
  // a duplicate field error.
  for (std::string_view text : {"null", "\"raw\"", "{}", "1", "[true]", R"({"with_tokenizer":1})",
                                R"({"with_tokenizer":"a","with_tokenizer":"b"})"}) {
    auto r = parse(text, read_fast_field_text_options);
    ASSERT_FALSE(r.ok()) << text;
    // Only the beginning is compared, so whatever follows the common message is not pinned.
    EXPECT_EQ(r.error().message().substr(0, kMismatch.size()), kMismatch) << text;
  }
  // A syntax error inside the value is reported as such.
  EXPECT_EQ(error_of(R"({"with_tokenizer":})", read_fast_field_text_options),
            "expected value at line 1 column 19");
}

TEST(OptionsJsonTest, MissingAndMalformedMembers) {
  using vorn::json::Reader;
  struct Case {
    std::string_view text;
    vorn::base::Status (*read)(Reader&);
    std::string_view error;
  };
// The readers return results of different types, so each is wrapped to give a plain Status and
// drop the value. The lambdas capture nothing, which is what lets them convert to the function
// pointer in Case.
#define READER(fn) [](Reader& r) -> vorn::base::Status { \
    auto v = fn(r);                                      \
    if (!v.ok()) return v.error();                       \
    return {};                                           \
  }
  // A missing member is reported at the closing brace: {"stored":true} is 15 characters long,
  // hence column 15. A repeated member is reported at the end of its second key, column 25 for
  // indexed. Required members differ by record: numeric options may omit fast, bytes options may
  // not, and date options refuse a null fieldnorms that numeric options accept.
  const Case cases[] = {
      {"{}", READER(read_numeric_options), "missing field `indexed` at line 1 column 2"},
      {R"({"stored":true})", READER(read_numeric_options), "missing field `indexed` at line 1 column 15"},
      {"[true]", READER(read_numeric_options),
       "invalid length 1, expected struct NumericOptionsDeser with 5 elements at line 1 column 6"},
      {R"({"indexed":"yes","stored":true})", READER(read_numeric_options),
       "invalid type: string \"yes\", expected a boolean at line 1 column 16"},
      {R"({"indexed":true,"indexed":true,"stored":true})", READER(read_numeric_options),
       "duplicate field `indexed` at line 1 column 25"},
      {R"({"indexed":true,"fast":null,"stored":true})", READER(read_numeric_options),
       "invalid type: null, expected a boolean at line 1 column 27"},
      {R"({"indexed":true,"stored":true})", READER(read_bytes_options),
       "missing field `fast` at line 1 column 30"},
      {"[true]", READER(read_bytes_options),
       "invalid length 1, expected struct BytesOptionsDeser with 4 elements at line 1 column 6"},
      {R"({"indexed":true,"stored":true})", READER(read_date_options),
       "missing field `fieldnorms` at line 1 column 30"},
      {R"({"indexed":true,"fieldnorms":null,"stored":true})", READER(read_date_options),
       "invalid type: null, expected a boolean at line 1 column 33"},
      {"[true,true]", READER(read_date_options),
       "invalid length 2, expected struct DateOptions with 5 elements at line 1 column 11"},
      {R"({"indexed":true,"fieldnorms":true,"stored":true,"precision":"hours"})",
       READER(read_date_options),
       "unknown variant `hours`, expected one of `seconds`, `milliseconds`, `microseconds`, "
       "`nanoseconds` at line 1 column 67"},
      {"{}", READER(read_facet_options), "missing field `stored` at line 1 column 2"},
      {"[]", READER(read_facet_options),
       "invalid length 0, expected struct FacetOptions with 1 element at line 1 column 2"},
      {R"({"stored":true})", READER(read_json_object_options), "missing field `fast` at line 1 column 15"},
      {"[true]", READER(read_json_object_options),
       "invalid length 1, expected struct JsonObjectOptions with 4 elements at line 1 column 6"},
      {"{}", READER(read_ip_addr_options), "missing field `fast` at line 1 column 2"},
      {"[true,true,true]", READER(read_ip_addr_options),
       "invalid length 3, expected struct IpAddrOptions with 4 elements at line 1 column 16"},
      {"null", READER(read_ip_addr_options), "invalid type: null, expected struct IpAddrOptions at line 1 column 4"},
      {R"({"record":"basic","extra":1,"tokenizer":5})", READER(read_text_field_indexing),
       "invalid type: integer `5`, expected a string at line 1 column 41"},
  };
#undef READER
  for (const auto& c : cases) {
    // The reader function is called directly and not through parse, so the position in each
    // message cannot come from the document wrapper.
    vorn::json::Reader r(c.text);
    auto status = c.read(r);
    ASSERT_FALSE(status.ok()) << c.text;
    EXPECT_EQ(status.error().message(), c.error) << c.text;
  }
}

TEST(DateTimePrecisionTest, TruncatesTowardZero) {
  struct Case {
    std::int64_t nanos;
    DateTimePrecision precision;
    std::int64_t expected;
  };
  // Truncation drops the finer digits and keeps the sign: -1.5 s becomes -1 s, where rounding down
  // would give -2 s. Nanosecond precision changes nothing, so -7 stays -7.
  const Case cases[] = {
      {-1'500'000'000, DateTimePrecision::kSeconds, -1'000'000'000},
      {1'999'999'999, DateTimePrecision::kSeconds, 1'000'000'000},
      {1'999'999'999, DateTimePrecision::kMilliseconds, 1'999'000'000},
      {-1'999, DateTimePrecision::kMicroseconds, -1'000},
      {-7, DateTimePrecision::kNanoseconds, -7},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DateTime::from_timestamp_nanos(c.nanos).truncate(c.precision).into_timestamp_nanos(),
              c.expected)
        << c.nanos;
  }
}

}  // namespace
}  // namespace fulmex::schema
