// The import file on in-memory streams: the header's checks, the caps, the
// record framing (a cut at every byte of a two-record file), and the rows it
// hands out.

#include "vorn_import/file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/import_file/import_file_builder.h"
#include "testing/runtime/test_runtime.h"

namespace vorn::importing {
namespace {

namespace tf = vorn::testing::import_file;
using ::testing::HasSubstr;

// The sample table's full-text index, over columns 2 and 3.
constexpr int64_t kIndex = 7;

std::string sample_json() { return tf::table_json(tf::sample_table()); }

// A valid row of the sample table: body and title set.
std::string sample_row(std::string_view body, std::string_view title) {
  // Column 2 is the body and 3 the title. Column 1, the integer primary key, is not in the value:
  // it travels in the record key.
  return tf::row_v2({{2, std::string(body)}, {3, std::string(title)}});
}

// 42 is the sample table's id.
std::string sample_key(int64_t id) { return tf::record_key(42, tf::datum_int(id)); }

class FileTest : public ::testing::Test {
 protected:
  // Opens `bytes`, read `chunk` bytes at a time; "" on success, else the error.
  std::string open(std::string bytes, size_t chunk = 1 << 20, int64_t index_id = kIndex) {
    // Drops the file of an earlier call, so a failed open cannot leave an old one behind for
    // `read_all`.
    file_.reset();
    // The coroutine lambda captures nothing and takes its inputs as parameters: those are kept in
    // the coroutine frame, while captures would live in the lambda object.
    auto task = [](std::string b, size_t c, int64_t id, std::optional<File>* out) -> boost::asio::awaitable<std::string> {
      base::Result<File> f = co_await File::from_source(std::make_unique<MemoryByteSource>(std::move(b), c), id);
      if (!f.ok()) co_return f.error().to_string();
      out->emplace(std::move(*f));
      co_return std::string();
    };
    auto r = rt_.run(task(std::move(bytes), chunk, index_id, &file_));
    return r ? *r : "timed out";
  }

  // Reads every row: the handles in order, then "end" or "error: ...".
  std::vector<std::string> read_all() {
    auto task = [](File* f) -> boost::asio::awaitable<std::vector<std::string>> {
      std::vector<std::string> out;
      zedo_query_datatype::EvalContext ctx;
      // Stops at the first error or end, because `next` must not be called after either.
      for (;;) {
        base::Result<NextRow> row = co_await f->next(ctx);
        if (!row.ok()) {
          out.push_back("error: " + row.error().to_string());
          co_return out;
        }
        if (std::holds_alternative<EndOfFile>(*row)) {
          out.push_back("end");
          co_return out;
        }
        const auto& doc = std::get<shard::writer::RawDoc>(*row);
        // One line per row, column ids with their texts and then the version, such as "row 2=hello
        // 3=t1 v=77".
        std::string line = "row";
        for (const auto& [id, text] : doc.index_column_values) line += fmt::format(" {}={}", id, text);
        line += fmt::format(" v={}", doc.version);
        out.push_back(line);
      }
    };
    // Dereferences `file_`, so a successful `open` must come first; the tests assert that before
    // reading.
    auto r = rt_.run(task(&*file_));
    return r ? *r : std::vector<std::string>{"timed out"};
  }

  // Declared before `file_`, so the file is destroyed while the runtime still exists.
  vorn::testing::TestRuntime rt_{1};
  std::optional<File> file_;
};

TEST_F(FileTest, HeaderOnlyOpensAndEndsAtOnce) {
  tf::ImportFileBuilder b;
  b.description(sample_json()).doc_version(0);
  ASSERT_EQ(open(b.bytes()), "");
  EXPECT_EQ(file_->doc_version(), 0u);
  EXPECT_THAT(read_all(), ::testing::ElementsAre("end"));
}

TEST_F(FileTest, HeaderFaultsNameWhatWasWrong) {
  const std::string json = sample_json();
  // Starts from a valid header with document version 5 and lets `edit` replace one part of it.
  auto with = [&](auto edit) {
    tf::ImportFileBuilder b;
    b.description(json).doc_version(5);
    edit(b);
    return b.bytes();
  };
  std::string no_doc_version = with([](auto&) {});
  // Leaves five of the eight document version bytes, after a complete description.
  no_doc_version.resize(no_doc_version.size() - 3);
  std::string huge_len(1, '\x01');
  // The stream holds just nine bytes, so getting the cap error and not "early eof" shows that the
  // length is checked before the description is read.
  tf::put_be64(huge_len, kMaxDescriptionLen + 1);
  std::string max_len(1, '\x01');
  tf::put_be64(max_len, ~uint64_t{0});
  // Each case pairs the bytes with a part of the expected error; an empty string means the open
  // must succeed. Whitespace after the JSON is accepted, any other trailing character is not.
  const std::pair<std::string, std::string> cases[] = {
      {"", "early eof"},
      {std::string(1, '\x01'), "early eof"},
      {with([](auto& b) { b.version(2); }), "Unknown format version: 2, expected: 1"},
      {with([](auto& b) { b.version(0); }), "Unknown format version: 0, expected: 1"},
      {no_doc_version, "early eof"},
      {huge_len, "Table description length 67108865 exceeds the cap of 67108864 bytes"},
      {max_len, "Table description length 18446744073709551615 exceeds the cap of 67108864 bytes"},
      {with([](auto& b) { b.description(""); }), "EOF while parsing a value"},
      {with([&](auto& b) { b.description(json + " \n\t "); }), ""},
      {with([&](auto& b) { b.description(json + " x"); }), "trailing characters at line 1 column"},
      {with([](auto& b) { b.description(R"({"id": 1})"); }), "missing field"},
  };
  for (const auto& [bytes, want] : cases) {
    std::string got = open(bytes);
    // Every string contains the empty string, so success needs an exact comparison.
    if (want.empty()) {
      EXPECT_EQ(got, "") << bytes.size();
    } else {
      EXPECT_THAT(got, HasSubstr(want)) << bytes.size();
    }
  }
  // The header is valid here; only the requested index id is absent from it.
  EXPECT_EQ(open(with([](auto&) {}), 1 << 20, /*index_id=*/99), "Index not found in table info, index_id=99");
}

TEST_F(FileTest, RepeatedIndexIdUsesTheFirstAndNoPrimaryIndexLeavesNoPkInfo) {
  tf::TableSpec t = tf::sample_table();
  // A second index 7 over "id" only would fail validation if it were taken.
  t.indexes = {{7, "fts", {1}, false, false, 8}, {7, "again", {0}, false, false, 8}};
  tf::ImportFileBuilder b;
  b.description(tf::table_json(t)).doc_version(3);
  ASSERT_EQ(open(b.bytes()), "");
  // Index columns are given by zero-based position, so {1} is the table's second column, whose id
  // is 2. The repeated index would have given position 0, which is column 1.
  ASSERT_EQ(file_->index_info().columns.size(), 1u);
  EXPECT_EQ(file_->index_info().columns[0].column_id, 2);
  EXPECT_FALSE(file_->pk_index_info().has_value());
  EXPECT_EQ(file_->doc_version(), 3u);
}

TEST_F(FileTest, IndexDescriptionCarriesEveryFieldSet) {
  tf::ImportFileBuilder b;
  b.description(sample_json());
  ASSERT_EQ(open(b.bytes()), "");
  const auto& info = file_->index_info();
  EXPECT_EQ(info.table_id, 42);
  EXPECT_EQ(info.index_id, 7);
  EXPECT_EQ(info.unique, false);
  ASSERT_EQ(info.columns.size(), 2u);
  for (const auto& c : info.columns) {
    // These fields are optionals, so this tests that they are present, not that they are nonzero:
    // `pk_handle` passes here and is still false below.
    EXPECT_TRUE(c.tp && c.flag && c.decimal && c.column_id && c.collation && c.column_len && c.default_val &&
                c.pk_handle && c.is_array);
    EXPECT_EQ(c.tp, 15);
    EXPECT_EQ(c.pk_handle, false);
  }
  // The primary index is converted separately; its column 1 has the handle flag set, unlike the
  // two text columns.
  ASSERT_TRUE(file_->pk_index_info().has_value());
  ASSERT_EQ(file_->pk_index_info()->columns.size(), 1u);
  EXPECT_EQ(file_->pk_index_info()->columns[0].column_id, 1);
  EXPECT_EQ(file_->pk_index_info()->columns[0].pk_handle, true);
  EXPECT_EQ(file_->pk_index_info()->columns[0].tp, 8);
}

TEST_F(FileTest, RowsCarryTheFileVersionAndAZeroLengthRecordFailsOnItsValue) {
  tf::ImportFileBuilder b;
  // The second record is sixteen zero bytes: valid framing for an empty key and an empty value, so
  // it gets through `next_record` and fails only in decoding, with a message other than the
  // framing's "early eof".
  b.description(sample_json()).doc_version(77).record(sample_key(1), sample_row("hello", "t1")).record("", "");
  ASSERT_EQ(open(b.bytes()), "");
  auto rows = read_all();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], "row 2=hello 3=t1 v=77");
  EXPECT_THAT(rows[1], HasSubstr("error: "));
  EXPECT_THAT(rows[1], HasSubstr("Unexpected EOF"));
}

TEST_F(FileTest, RecordLengthsAboveTheCapsFailBeforeAllocating) {
  // The first case is one byte over the key cap. In the second the key length is fine, and 1 plus
  // the largest 64-bit value wraps to 0, so a check of the sum alone would let it through; the
  // separate value cap catches it.
  for (auto [k, v, want] : {std::tuple{uint64_t{kMaxKeyLen + 1}, uint64_t{0}, "Record key length 268435457 exceeds the cap of "
                                                                    "268435456 bytes"},
                            std::tuple{uint64_t{1}, ~uint64_t{0}, "Record value length 18446744073709551615 exceeds the cap "
                                                           "of 268435456 bytes"}}) {
    tf::ImportFileBuilder b;
    b.description(sample_json());
    std::string bytes = b.bytes();
    // The lengths are appended by hand so that they need not match the bytes that follow.
    tf::put_be64(bytes, k);
    tf::put_be64(bytes, v);
    bytes += "some bytes";
    ASSERT_EQ(open(bytes), "");
    EXPECT_THAT(read_all(), ::testing::ElementsAre(std::string("error: ") + want));
  }
}

// Every prefix of a two-record file, read one byte and many bytes at a time:
// a cut at a record boundary is a clean end, anywhere else "early eof".
TEST_F(FileTest, CutAtEveryByteEndsOnlyAtARecordBoundary) {
  tf::ImportFileBuilder b;
  b.description(sample_json()).doc_version(9);
  b.record(sample_key(1), sample_row("first", "a")).record(sample_key(2), sample_row("second", "bb"));
  const std::string whole = b.bytes();
  // With two records, offset 2 is the end of the file.
  const size_t first = b.record_offset(0), second = b.record_offset(1), end = b.record_offset(2);
  ASSERT_EQ(end, whole.size());
  // One byte at a time splits every length, 7 does not divide the eight-byte lengths so reads
  // straddle their borders, and the last size can deliver the whole file in one read.
  for (size_t chunk : {size_t{1}, size_t{7}, size_t{1} << 20}) {
    for (size_t cut = 0; cut <= whole.size(); ++cut) {
      std::string got = open(whole.substr(0, cut), chunk);
      if (cut < first) {
        EXPECT_EQ(got, "early eof") << "cut " << cut << " chunk " << chunk;
        continue;
      }
      // Opening reads no record, so a cut after the header cannot make it fail.
      ASSERT_EQ(got, "") << "cut " << cut;
      std::vector<std::string> rows = read_all();
      std::vector<std::string> want;
      // A row is expected only if its record is complete. A cut at `second` gives the first row
      // and "end"; one byte more gives the first row and "early eof"; one byte less gives the
      // error alone.
      if (cut >= second) want.push_back("row 2=first 3=a v=9");
      if (cut == end) want.push_back("row 2=second 3=bb v=9");
      want.push_back(cut == first || cut == second || cut == end ? "end" : "error: early eof");
      EXPECT_EQ(rows, want) << "cut " << cut << " chunk " << chunk;
    }
  }
}

TEST_F(FileTest, LargeValueLongerThanTheBufferReadsWhole) {
  // More than twice the reader's buffer, so the record cannot be buffered whole and has to take
  // the slow path; the extra 5 keeps the length off a multiple of the buffer size.
  const std::string body(kStreamBufferSize * 2 + 5, 'x');
  tf::ImportFileBuilder b;
  b.description(sample_json()).record(sample_key(1), tf::row_v2({{2, body}, {3, "t"}}));
  ASSERT_EQ(open(b.bytes(), 4096), "");
  auto rows = read_all();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], "row 2=" + body + " 3=t v=0");
  EXPECT_EQ(rows[1], "end");
}

}  // namespace
}  // namespace vorn::importing
