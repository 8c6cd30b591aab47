/*
 * Tests the deleted-set file from both sides. The first group writes, merges and reads with this
 * code alone, covering limits, failures and damaged bytes. The second runs a Node script that has
 * other Parquet readers inspect a file written here, and has DuckDB write files for this reader.
 * Helpers build ascending handles, load whole files and parse footers, so that layout can be
 * checked apart from content.
 */
#include "vorn_shard/utils/deleted_set/deleted_set.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "parquet/arrow_schema.h"
#include "parquet/byte_array_reader.h"
#include "parquet/byte_array_writer.h"
#include "testing/temp_dir/temp_dir.h"

namespace vorn::shard::utils::deleted_set {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The views point into the given strings, which must outlive them; a temporary list lasts until
// the end of the full expression that makes it.
std::vector<std::string_view> views(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Uses EXPECT because ASSERT needs a void function; on a parse failure the caller gets blank
// metadata and its own checks fail. The metadata is returned by value since the parsed file ends
// here.
parquet::FileMetaData footer_of(const std::string& bytes) {
  auto f = parquet::ParquetFile::parse(bytes);
  EXPECT_TRUE(f.ok()) << f.error().to_string();
  return f.ok() ? f->metadata() : parquet::FileMetaData{};
}

// "h00000000", "h00000001", ...: ascending, distinct, 9 bytes each.
std::vector<std::string> numbered(size_t n) {
  std::vector<std::string> out;
  out.reserve(n);
  char buf[32];
  for (size_t i = 0; i < n; ++i) {
    // Zero padding makes byte order agree with numeric order, "h00000009" before "h00000010", as
    // long as the number fits eight digits.
    std::snprintf(buf, sizeof buf, "h%08zu", i);
    out.emplace_back(buf);
  }
  return out;
}

TEST(DeletedSet, RoundTripsKeepBytesAndOrder) {
  TempDir dir("deleted-set");
  // Covers a prefix before its extension, an empty handle, and long handles with high bytes. The
  // last list ascends only if bytes compare as unsigned: 0x00, 0xfe, 0xff.
  const std::vector<std::vector<std::string>> cases = {
      {"a", "ab", "b"},
      {"", "x"},
      {std::string("\x00\xff", 2), std::string(5000, '\xfe'), std::string(70, '\xff')},
  };
  for (const auto& handles : cases) {
    const std::string path = dir / "deleted_set";
    ASSERT_TRUE(write_deleted_set(path, views(handles)).ok());
    auto got = read_deleted_set(path);
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, handles);
  }
}

TEST(DeletedSet, EmptyListGivesASchemaOnlyFileReadAsAbsent) {
  TempDir dir("deleted-set");
  const std::string path = dir / "deleted_set";
  ASSERT_TRUE(write_deleted_set(path, {}).ok());
  const parquet::FileMetaData m = footer_of(file_bytes(path));
  EXPECT_TRUE(m.row_groups.empty());
  // A Parquet schema is a flattened tree with the root first, so one column gives two elements and
  // the column sits at index 1.
  ASSERT_EQ(m.schema.size(), 2u);
  EXPECT_EQ(m.schema[1].name, "handle");
  auto got = read_deleted_set(path);
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->has_value());

  auto missing = read_deleted_set(dir / "no_such_file");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
}

TEST(DeletedSet, RowGroupsAreCutAtOneMebiRows) {
  TempDir dir("deleted-set");
  const std::string path = dir / "deleted_set";
  // One row more than 2^20, the smallest count that needs a second group: the first takes
  // 1,048,576 rows and the second takes 1.
  const auto handles = numbered(1'048'577);
  ASSERT_TRUE(write_deleted_set(path, views(handles)).ok());
  const parquet::FileMetaData m = footer_of(file_bytes(path));
  ASSERT_EQ(m.row_groups.size(), 2u);
  EXPECT_EQ(m.row_groups[0].num_rows, 1'048'576);
  EXPECT_EQ(m.row_groups[1].num_rows, 1);
  auto got = read_deleted_set(path);
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(**got == handles);
}

TEST(DeletedSet, HandlesOfTwoGibibytesAreRefusedBeforeTheFileExists) {
  TempDir dir("deleted-set");
  const std::string path = dir / "deleted_set";
  // 2,048 views of one 1 MiB buffer: 2^31 bytes, one more than a file holds.
  const std::string mib(1 << 20, 'h');
  std::vector<std::string_view> handles(2048, std::string_view(mib));
  auto st = write_deleted_set(path, handles);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("2147483648 bytes"), std::string::npos) << st.error().message();
  // The size is checked before the open, so the refusal leaves not even an empty file.
  EXPECT_FALSE(fs::exists(path));
}

TEST(DeletedSet, RewritingALargerFileLeavesOnlyTheNewContent) {
  TempDir dir("deleted-set");
  const std::string path = dir / "deleted_set";
  // The long file comes first on purpose. A Parquet reader finds the footer from the end of the
  // file, so an old tail left behind would bring back the old footer.
  ASSERT_TRUE(write_deleted_set(path, views(numbered(50'000))).ok());
  const auto before = fs::file_size(path);
  const std::vector<std::string> two = {"k1", "k2"};
  ASSERT_TRUE(write_deleted_set(path, views(two)).ok());
  EXPECT_LT(fs::file_size(path), before);
  auto got = read_deleted_set(path);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(**got, two);
}

TEST(DeletedSet, MergeDropsDuplicatesAndWritesEvenWhenEmpty) {
  // The second case has duplicates both inside one list and across lists: "a" twice in the first,
  // "ab" in all three. The last two separate no lists at all from lists that are empty; both give
  // an absent set.
  struct Case {
    std::vector<DeletedSet> in;
    std::optional<DeletedSet> want;
  } cases[] = {
      {{{"a", "c"}, {"b", "c"}, {}}, DeletedSet{"a", "b", "c"}},
      {{{"a", "a", "ab"}, {"", "ab", "b"}, {"ab"}}, DeletedSet{"", "a", "ab", "b"}},
      {{}, std::nullopt},
      {{{}, {}}, std::nullopt},
  };
  for (auto& c : cases) {
    TempDir dir("deleted-set");
    ASSERT_TRUE(merge_deleted_sets(dir.path().string(), std::move(c.in)).ok());
    // Checked apart from the read, because a missing file and an empty one both read as absent.
    ASSERT_TRUE(fs::exists(dir / "deleted_set"));
    auto got = read_deleted_set(dir / "deleted_set");
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.want);
  }
}

TEST(DeletedSet, WriteAndOpenFailuresNameThePath) {
  TempDir dir("deleted-set");
  const std::string nowhere = (dir / "missing" / "deleted_set").string();
  auto w = write_deleted_set(nowhere, {});
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().message(), "Create File failed=" + nowhere);
  // The chain holds the added message and the system error beneath it.
  EXPECT_EQ(w.error().chain().size(), 2u);

  // A device that takes no byte: a failure while pages go out carries the
  // write step's message, one at the footer is the writer's own error.
  if (fs::exists("/dev/full")) {
    std::string mib(1 << 20, '\0');
    uint32_t x = 29;
    // Each step keeps the top byte of a 32-bit state that wraps on overflow, giving the same noisy
    // bytes on every run.
    for (char& c : mib) c = static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);  // Snappy cannot shrink it
    const std::vector<std::string_view> big(2, std::string_view(mib));
    auto pages = write_deleted_set("/dev/full", big);
    ASSERT_FALSE(pages.ok());
    EXPECT_EQ(pages.error().message(), "Write RecordBatch failed, file=/dev/full");
    // One byte of data is little enough that the write step succeeds and the device's refusal
    // shows only when the writer closes.
    const std::vector<std::string_view> small = {"a"};
    auto footer = write_deleted_set("/dev/full", small);
    ASSERT_FALSE(footer.ok());
    // The writer's close error is returned without context, so the chain has one link, unlike the
    // page failure above.
    EXPECT_EQ(footer.error().chain().size(), 1u) << footer.error().to_string();
    // On Linux, error 28 is ENOSPC, no space left on the device.
    EXPECT_NE(footer.error().message().find("(os error 28)"), std::string::npos) << footer.error().message();
  }

  // The folder opens read-only without error and is refused by the file type check.
  auto r = read_deleted_set(dir.path().string());  // a folder
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Open File failed, file=" + dir.path().string());
}

// A one-column file of our writer with another column name or embedded
// Arrow schema.
void write_custom(const std::string& path, std::string column, std::optional<std::string> arrow_schema) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  parquet::ByteArrayWriterOptions o;
  o.column_name = std::move(column);
  // Without the embedded schema the reader derives its fields from the Parquet columns; with it,
  // the two descriptions can be made to disagree.
  if (arrow_schema) o.key_value_metadata = {parquet::KeyValue{"ARROW:schema", *arrow_schema}};
  auto w = parquet::ByteArrayWriter::open(fd, o);
  ASSERT_TRUE(w.ok());
  const std::vector<std::string_view> one = {"a"};
  ASSERT_TRUE(w->write(one).ok());
  ASSERT_TRUE(w->close().ok());
  ::close(fd);
}

TEST(DeletedSet, ForeignSchemasAndTypesAreRefused) {
  TempDir dir("deleted-set");
  const std::string path = dir / "deleted_set";
  using parquet::ArrowType;
  // The first case fails on the Parquet column's own name, the second on the embedded name
  // although the real column is right. The last two have the right name and fail on the type,
  // which is checked because the file holds one row.
  struct Case {
    std::string column;
    std::optional<std::string> arrow_schema;
    std::string want;
  } cases[] = {
      {"key", std::nullopt,
       "Unexpected schema in Parquet file (" + path +
           "): Schema { fields: [Field { name: \"key\", data_type: Binary, nullable: false }] }"},
      {"handle", parquet::arrow_schema_value("other", ArrowType::kBinary, false),
       "Unexpected schema in Parquet file (" + path +
           "): Schema { fields: [Field { name: \"other\", data_type: Binary, nullable: false }] }"},
      {"handle", parquet::arrow_schema_value("handle", ArrowType::kUtf8, false),
       "Unexpected column type in Parquet file (" + path + ")=Utf8"},
      {"handle", parquet::arrow_schema_value("handle", ArrowType::kLargeBinary, false),
       "Unexpected column type in Parquet file (" + path + ")=LargeBinary"},
  };
  // An embedded schema that does not describe the Parquet column.
  write_custom(path, "other", parquet::arrow_schema_value("handle", ArrowType::kBinary, false));
  // The embedded schema passes the name and type checks, so the failure comes from the later step
  // that compares it with the real column.
  auto mismatch = read_deleted_set(path);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().message(), "Build reader failed, file=" + path);
  EXPECT_EQ(mismatch.error().root_cause(), R"(the Parquet column is named "other", the Arrow field "handle")");

  for (const Case& c : cases) {
    write_custom(path, c.column, c.arrow_schema);
    auto got = read_deleted_set(path);
    ASSERT_FALSE(got.ok()) << c.want;
    EXPECT_EQ(got.error().message(), c.want);
    EXPECT_EQ(got.error().chain().size(), 1u) << "no cause beneath";
  }
}

TEST(DeletedSet, DamagedFilesFailWithTheStepAndItsCause) {
  TempDir dir("deleted-set");
  const std::string path = dir / "deleted_set";
  {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before it is read.
    std::ofstream(path, std::ios::binary) << "handle\nabc\n";
  }
  auto not_parquet = read_deleted_set(path);
  ASSERT_FALSE(not_parquet.ok());
  EXPECT_EQ(not_parquet.error().message(), "Failed to set up the Parquet reader, file=" + path);
  ASSERT_GE(not_parquet.error().chain().size(), 2u);

  // Every cut and many single-byte changes of a valid file: an error or the
  // handles, never a crash or an over-allocation.
  const auto handles = numbered(300);
  ASSERT_TRUE(write_deleted_set(path, views(handles)).ok());
  const std::string good = file_bytes(path);
  size_t read_failures = 0;
  // Each position gives two files: one cut to its first i bytes, with i = 0 an empty file, and one
  // of full length with byte i changed. Xor with a nonzero value always alters the byte.
  for (size_t i = 0; i < good.size(); ++i) {
    for (int variant = 0; variant < 2; ++variant) {
      std::string bad = variant == 0 ? good.substr(0, i) : good;
      if (variant == 1) bad[i] = static_cast<char>(bad[i] ^ 0x5a);
      std::ofstream(path, std::ios::binary | std::ios::trunc) << bad;
      auto got = read_deleted_set(path);
      if (!got.ok()) {
        EXPECT_FALSE(got.error().message().empty());
        if (got.error().message().starts_with("Read RecordBatch failed")) ++read_failures;
      }
    }
  }
  // Proves that some of the damage got past the footer and schema checks and was caught while
  // reading rows.
  EXPECT_GT(read_failures, 0u);
}

// ---- other readers of our files, and our reader on DuckDB's files -------------

struct Exec {
  // Stays -1 when the command could not be started; otherwise it holds the wait status from
  // pclose, which is 0 for a clean exit.
  int status = -1;
  std::string out;
};

Exec run(const std::string& command) {
  Exec e;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return e;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) e.out.append(buf, n);
  e.status = ::pclose(p);
  return e;
}

std::string oracle(const std::string& args) {
  const std::string script = std::string(VORN_SOURCE_DIR) + "/testing/parquet/deleted_set_oracle.mjs";
  // Error output is joined to standard output, so a failing script's message appears in the test's
  // own failure text.
  Exec e = run("node " + script + " " + args + " 2>&1");
  EXPECT_EQ(e.status, 0) << e.out;
  return e.out;
}

// Hashes each row's length as four bytes, lowest first, and then its content: "ab" feeds 02 00 00
// 00 61 62. The length keeps {"ab", "c"} apart from {"a", "bc"}. The unsigned arithmetic wraps at
// 32 bits, and the result must equal what the script computes for the same rows.
uint32_t row_hash(const std::vector<std::string>& rows) {
  uint32_t h = 0x811c9dc5;
  for (const auto& r : rows) {
    const uint32_t n = static_cast<uint32_t>(r.size());
    for (int k = 0; k < 4; ++k) h = (h ^ ((n >> (8 * k)) & 0xff)) * 0x01000193;
    for (unsigned char c : r) h = (h ^ c) * 0x01000193;
  }
  return h;
}

bool has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

TEST(DeletedSetOracles, OtherReadersSeeOurFile) {
  TempDir dir("deleted-set");
  const std::string path = dir / "deleted_set";
  // The same count as in the row group test, so the other readers also have to cross from one
  // group into the next.
  const auto handles = numbered(1'048'577);
  ASSERT_TRUE(write_deleted_set(path, views(handles)).ok());
  // One run of the script reports on all the readers, and the checks below look for fragments of
  // its text. Spacing and key order in its output therefore matter.
  const std::string out = oracle("inspect " + path);
  const std::string hash = std::to_string(row_hash(handles));
  // hyparquet
  EXPECT_TRUE(has(out, R"("schema":[{"name":"handle","type":"BYTE_ARRAY","repetition":"REQUIRED","converted":null,"logical":null}])")) << out;
  EXPECT_TRUE(has(out, R"("kv_keys":["ARROW:schema"])")) << out;
  EXPECT_TRUE(has(out, R"({"rows":1048576,"codecs":["SNAPPY"])")) << out;
  EXPECT_TRUE(has(out, R"({"rows":1,"codecs":["SNAPPY"])")) << out;
  EXPECT_TRUE(has(out, R"("count":1048577,"hash":)" + hash + "}")) << out;
  // DuckDB
  EXPECT_TRUE(has(out, R"("duckdb":{"row_groups":[1048576,1],"codecs":["SNAPPY","SNAPPY"],"types":["BYTE_ARRAY","BYTE_ARRAY"],"count":1048577,"hash":)" + hash + "}")) << out;
  // Arrow's own decoder of the embedded schema
  EXPECT_TRUE(has(out, R"("arrow":[{"name":"handle","type":"Binary","nullable":false,"metadata":0}])")) << out;
  // Page indexes: 20,000-row pages, contiguous, ascending bounds.
  EXPECT_TRUE(has(out, R"("boundary_order":"ASCENDING")")) << out;
  EXPECT_TRUE(has(out, R"("first_rows":[0,20000,40000,)")) << out;
  EXPECT_FALSE(has(out, R"("offsets_ok":false)")) << out;
}

TEST(DeletedSetOracles, PagesAreCutAtOneMebibyteAndTheirIndexBoundsAt64Bytes) {
  TempDir dir("deleted-set");
  const std::string path = dir / "deleted_set";
  // 3,000 handles of 1,000 bytes: a page is full after 1,045 of them
  // (4-byte length each), long before 20,000.
  std::vector<std::string> handles;
  char head[16];
  for (int i = 0; i < 3000; ++i) {
    std::snprintf(head, sizeof head, "k%05d", i);
    // Six characters of head and 994 of filler make 1,000 bytes. The distinct part is at the
    // front, so the first 64 bytes still tell the handles apart.
    handles.push_back(std::string(head) + std::string(994, 'a'));
  }
  ASSERT_TRUE(write_deleted_set(path, views(handles)).ok());
  const std::string out = oracle("inspect " + path);
  const auto hex = [](std::string_view s) {
    std::string h;
    for (unsigned char c : s) h += fmt::format("{:02x}", c);
    return h;
  };
  // A cut upper bound must not fall below the value it stands for, so its last kept byte is raised
  // by one: here the 64th byte goes from 'a' to 'b'. A cut lower bound is a prefix, which already
  // sorts at or before the value.
  const auto raised = [](std::string v) {
    v.resize(64);
    ++v.back();
    return v;
  };
  // Each handle takes 1,004 bytes with its length. 1,044 of them make 1,048,176, just under 1 MiB,
  // and one more makes 1,049,180, so the next page starts at row 1,045. The third holds the
  // remaining 910.
  EXPECT_TRUE(has(out, R"("first_rows":[0,1045,2090])")) << out;
  // Chunk statistics keep the whole values; the column index cuts them.
  EXPECT_TRUE(has(out, "\"min\":\"" + hex(handles[0]) + "\",\"max\":\"" + hex(handles[2999]) + "\"")) << out;
  // Rows 1,044, 2,089 and 2,999 are the last of their pages and give the upper bounds; the rows
  // that open each page give the lower ones.
  EXPECT_TRUE(has(out, "\"min\":[\"" + hex(handles[0].substr(0, 64)) + "\",\"" + hex(handles[1045].substr(0, 64)) +
                           "\",\"" + hex(handles[2090].substr(0, 64)) + "\"],\"max\":[\"" + hex(raised(handles[1044])) +
                           "\",\"" + hex(raised(handles[2089])) + "\",\"" + hex(raised(handles[2999])) + "\"]"))
      << out;
  EXPECT_TRUE(has(out, R"("boundary_order":"ASCENDING")")) << out;
}

// Shares one set of DuckDB files among its tests, since making them takes a script run. The folder
// and the script's report on encodings are created once before the first test and deleted after
// the last; the tests only read them.
class DuckDbFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir("duckdb-files");
    // The folder has to exist first, because its path is passed to the script.
    encodings_ = new std::string(oracle("duckdb-write " + dir_->path().string()));
  }
  static void TearDownTestSuite() {
    delete dir_;
    delete encodings_;
  }
  static std::string file(std::string_view name) { return (*dir_ / (std::string(name) + ".parquet")).string(); }
  static TempDir* dir_;
  static std::string* encodings_;
};
TempDir* DuckDbFiles::dir_ = nullptr;
std::string* DuckDbFiles::encodings_ = nullptr;

TEST_F(DuckDbFiles, BlobColumnsReadBack) {
  // Confirms that DuckDB really chose the two encodings; without this the dictionary case could
  // pass without reading a dictionary.
  EXPECT_TRUE(has(*encodings_, R"("blob_dict":"PLAIN_DICTIONARY")")) << *encodings_;
  EXPECT_TRUE(has(*encodings_, R"("blob_plain":"PLAIN")")) << *encodings_;
  // Rebuilds the rows expected from the script. A nonzero mod repeats values, so 50 gives "h000"
  // to "h049" over and over; a nonzero null_every leaves gaps.
  auto rows = [](size_t n, size_t mod, size_t null_every) {
    std::vector<std::string> out;
    char buf[32];
    for (size_t i = 0; i < n; ++i) {
      // With null_every 3, rows 1, 4, 7 and so on are NULL in the file, and the reader gives each
      // of them back as an empty handle.
      if (null_every != 0 && i % null_every == 1) {
        out.emplace_back();
        continue;
      }
      std::snprintf(buf, sizeof buf, mod != 0 ? "h%03zu" : "h%06zu", mod != 0 ? i % mod : i);
      out.emplace_back(buf);
    }
    return out;
  };
  struct Case {
    std::string name;
    std::vector<std::string> want;
  } cases[] = {
      {"blob_plain", rows(30000, 0, 0)},
      {"blob_dict", rows(30000, 50, 0)},
      {"blob_v2", rows(30000, 0, 0)},
      {"blob_nulls", rows(3000, 0, 3)},
      {"blob_uncompressed", rows(300, 0, 0)},
  };
  for (const Case& c : cases) {
    auto got = read_deleted_set(file(c.name));
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().to_string();
    ASSERT_TRUE(got->has_value()) << c.name;
    // The dictionary file repeats its values and is not ascending, so equality here also shows
    // that the reader keeps file order and neither sorts nor drops duplicates.
    EXPECT_TRUE(**got == c.want) << c.name;
  }
  auto empty = read_deleted_set(file("blob_empty"));
  ASSERT_TRUE(empty.ok()) << empty.error().to_string();
  EXPECT_FALSE(empty->has_value());
}

TEST_F(DuckDbFiles, OtherColumnsAndCodecsFailWithTheirMessage) {
  // The first four are refused from the schema alone, by name, column count or type. The ZSTD file
  // has a valid schema, so it fails only once its rows are read, with the codec named as the root
  // cause.
  struct Case {
    std::string name, message, cause;
  } cases[] = {
      {"varchar", "Unexpected column type in Parquet file (" + file("varchar") + ")=Utf8", ""},
      {"two_columns",
       "Unexpected schema in Parquet file (" + file("two_columns") +
           "): Schema { fields: [Field { name: \"handle\", data_type: Binary, nullable: true }, Field { name: "
           "\"n\", data_type: Int64, nullable: true }] }",
       ""},
      {"renamed",
       "Unexpected schema in Parquet file (" + file("renamed") +
           "): Schema { fields: [Field { name: \"key\", data_type: Binary, nullable: true }] }",
       ""},
      {"int64", "Unexpected column type in Parquet file (" + file("int64") + ")=Int64", ""},
      {"blob_zstd", "Read RecordBatch failed, file=" + file("blob_zstd"), "unsupported compression codec ZSTD"},
  };
  for (const Case& c : cases) {
    auto got = read_deleted_set(file(c.name));
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().message(), c.message);
    if (!c.cause.empty()) {
      EXPECT_EQ(got.error().root_cause(), c.cause);
    }
  }
}

}  // namespace
}  // namespace vorn::shard::utils::deleted_set
