// The one-column writer and reader together, and the reader on hand-built
// files of the shapes other writers emit (dictionaries, v2 pages, OPTIONAL
// columns, uncompressed chunks) and on broken ones.
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "parquet/byte_array_reader.h"
#include "parquet/byte_array_writer.h"
#include "parquet/page_compression.h"

namespace vorn::parquet {
namespace {

// Reads with `pread` at an explicit offset, so the result does not depend on the descriptor's own
// position, which the writer has left at the end of the file.
std::string fd_bytes(int fd) {
  std::string out;
  char buf[65536];
  ssize_t n;
  off_t at = 0;
  while ((n = ::pread(fd, buf, sizeof buf, at)) > 0) {
    out.append(buf, static_cast<size_t>(n));
    at += n;
  }
  return out;
}

// Takes the whole path a caller takes: parse the footer, plan the column, then read the row groups
// in file order into one vector. The first error ends it. One budget of 2^30 bytes and 2^24 values
// is shared by the row groups and is ample for the small files built here, so a refusal comes from
// another check.
base::Result<std::vector<std::string>> read_all(std::string_view bytes) {
  VORN_ASSIGN_OR_RETURN(ParquetFile file, ParquetFile::parse(bytes));
  VORN_ASSIGN_OR_RETURN(ByteArrayColumn column, plan_byte_array_column(file));
  ReadBudget budget{1u << 30, 1u << 24};
  std::vector<std::string> out;
  for (size_t g = 0; g < file.metadata().row_groups.size(); ++g) {
    VORN_RETURN_IF_ERROR(read_byte_array_row_group(file, column, g, budget, out));
  }
  return out;
}

// With 7 rows a group and 3 a page, the 16 values fall into groups of 7, 7 and 2. A full group has
// pages of 3, 3 and 1, since reaching the group's limit also closes the page. The last group is
// still pending when `close` writes it.
TEST(ByteArrayWriter, RowGroupsAndStatisticsFollowTheLimitsAcrossWriteCalls) {
  const int fd = ::memfd_create("parquet", 0);
  ASSERT_GE(fd, 0);
  ByteArrayWriterOptions o;
  o.column_name = "handle";
  o.key_value_metadata = {KeyValue{"k", "v"}};
  o.created_by = "test";
  o.max_row_group_rows = 7;
  o.max_page_rows = 3;
  auto w = ByteArrayWriter::open(fd, o);
  ASSERT_TRUE(w.ok());
  std::vector<std::string> all;
  // Value i is the letter 'a' + i followed by i % 3 bytes of 0xFF, so the list starts "a",
  // "b\xff", "c\xff\xff", "d". The distinct first letters keep it ascending, which lets the checks
  // below take a group's first and last rows as its minimum and maximum.
  for (int i = 0; i < 16; ++i) all.push_back(std::string(1, static_cast<char>('a' + i)) + std::string(static_cast<size_t>(i % 3), '\xff'));
  {
    // The first call ends inside a page; its values are gone before the next.
    std::vector<std::string> first(all.begin(), all.begin() + 5);
    // Five values fill one page and leave two in the next, whose bounds are then "d" and "e\xff".
    // The strings behind these views die with the block, so the writer must hold its own copies of
    // those bounds by then.
    std::vector<std::string_view> views(first.begin(), first.end());
    ASSERT_TRUE(w->write(views).ok());
  }
  // `all` outlives this call and the comparisons further down, so these views need no scope of
  // their own.
  std::vector<std::string_view> rest(all.begin() + 5, all.end());
  ASSERT_TRUE(w->write(rest).ok());
  ASSERT_TRUE(w->close().ok());
  const std::string bytes = fd_bytes(fd);
  ::close(fd);

  auto file = ParquetFile::parse(bytes);
  ASSERT_TRUE(file.ok()) << file.error().to_string();
  const FileMetaData& m = file->metadata();
  EXPECT_EQ(m.num_rows, 16);
  ASSERT_EQ(m.row_groups.size(), 3u);
  const int64_t rows[] = {7, 7, 2};
  const size_t first_row[] = {0, 7, 14};
  for (size_t g = 0; g < 3; ++g) {
    const auto& meta = *m.row_groups[g].columns[0].meta_data;
    EXPECT_EQ(m.row_groups[g].num_rows, rows[g]);
    EXPECT_EQ(meta.codec, kSnappy);
    EXPECT_EQ(meta.statistics->min_value, all[first_row[g]]);
    // The last row of group g is its first row plus its row count less one: 14 + 2 - 1 = 15 for
    // the third group.
    EXPECT_EQ(meta.statistics->max_value, all[first_row[g] + static_cast<size_t>(rows[g]) - 1]);
    EXPECT_TRUE(m.row_groups[g].columns[0].column_index_offset.has_value());
    EXPECT_TRUE(m.row_groups[g].columns[0].offset_index_offset.has_value());
  }
  ASSERT_EQ(m.key_value_metadata.size(), 1u);
  // Element 0 of the schema is the root, so the column itself is element 1.
  EXPECT_EQ(m.schema[1].repetition_type, kRequired);
  auto values = read_all(bytes);
  ASSERT_TRUE(values.ok()) << values.error().to_string();
  EXPECT_EQ(*values, all);
}

TEST(ByteArrayWriter, ColumnIndexBoundsAreCutAndTheMaximumRaised) {
  // Sixty-four bytes of 0xFF fill the default limit exactly, leaving no byte that could be
  // incremented. In the fourth case only byte 64 is 0xFF: it is dropped and the 'a' before it
  // becomes 'b', which gives 62 'a's and a "b".
  const std::string ff64(64, '\xff');
  struct Case {
    std::string value, min, max;
  } cases[] = {
      {"short", "short", "short"},
      {std::string(64, 'a'), std::string(64, 'a'), std::string(64, 'a')},
      {std::string(70, 'a'), std::string(64, 'a'), std::string(63, 'a') + "b"},
      {std::string(63, 'a') + "\xff" "zz", std::string(63, 'a') + "\xff", std::string(62, 'a') + "b"},
      {ff64 + "z", ff64, ff64 + "z"},  // cannot be raised: kept whole
  };
  for (const Case& c : cases) {
    EXPECT_EQ(truncate_min(c.value), c.min);
    EXPECT_EQ(truncate_max(c.value), c.max);
  }
}

// ---- hand-built files ------------------------------------------------------------

std::string plain(const std::vector<std::string>& values) {
  // Each value becomes a 4-byte length and its bytes, so "yy" takes 6 bytes and an empty string 4.
  // The length is copied in host order, which is PLAIN's order on a little-endian machine.
  std::string out;
  for (const auto& v : values) {
    const uint32_t n = static_cast<uint32_t>(v.size());
    out.append(reinterpret_cast<const char*>(&n), 4);
    out += v;
  }
  return out;
}

// Only `body` is compressed. `raw_prefix` is stored in front of it as it stands and counts in both
// sizes, as the levels of a v2 page do. The header is encoded last because it needs the compressed
// size.
std::string page(PageHeader h, const std::string& body, int32_t codec, std::string_view raw_prefix = {}) {
  std::string stored = body;
  if (codec == kSnappy) snappy_compress(body, stored);
  h.uncompressed_page_size = static_cast<int32_t>(raw_prefix.size() + body.size());
  h.compressed_page_size = static_cast<int32_t>(raw_prefix.size() + stored.size());
  std::string out;
  encode(h, out);
  return out + std::string(raw_prefix) + stored;
}

// `n` counts slots, nulls included: the OPTIONAL case below passes 3 for a page that stores two
// values.
PageHeader v1(int32_t n, int32_t encoding) {
  PageHeader h;
  h.type = kDataPage;
  h.data_page_header = DataPageHeader{n, encoding, kRle, kRle};
  return h;
}

PageHeader dict_header(int32_t n) {
  PageHeader h;
  h.type = kDictionaryPage;
  h.dictionary_page_header = DictionaryPageHeader{n, kPlainDictionary};
  return h;
}

// One row group of `pages` (the first at offset 4), `rows` rows.
std::string assemble(const std::vector<std::string>& pages, int64_t rows, int32_t codec = kSnappy,
                     int32_t rep = kRequired) {
  // The parts follow in file order: magic, pages, footer, the footer's 4-byte length, magic. The
  // counts come from `rows` and not from the pages, which lets a test state a count its pages do
  // not meet.
  std::string out(kMagic);
  for (const auto& p : pages) out += p;
  FileMetaData m;
  m.version = 1;
  SchemaElement root;
  root.name = "schema";
  root.num_children = 1;
  SchemaElement leaf;
  leaf.name = "handle";
  leaf.type = kByteArray;
  leaf.repetition_type = rep;
  m.schema = {root, leaf};
  m.num_rows = rows;
  RowGroup g;
  g.num_rows = rows;
  ColumnChunk c;
  ColumnMetaData meta;
  meta.type = kByteArray;
  meta.path_in_schema = {"handle"};
  meta.codec = codec;
  meta.num_values = rows;
  // This is the first page's offset even when that page is a dictionary; no separate dictionary
  // offset is set, so the reader has to recognise the page by its header.
  meta.data_page_offset = 4;
  // Taken while `out` holds just the magic and the pages. After the footer is appended the same
  // expression would be too large.
  meta.total_compressed_size = static_cast<int64_t>(out.size() - 4);
  c.meta_data = meta;
  g.columns = {c};
  m.row_groups = {g};
  std::string footer;
  encode(m, footer);
  const uint32_t len = static_cast<uint32_t>(footer.size());
  out += footer;
  out.append(reinterpret_cast<const char*>(&len), 4);
  return out + std::string(kMagic);
}

// A v1 page puts a 4-byte length before its definition levels. A v2 page states that length in its
// header instead, so its levels go to `page` without this prefix.
std::string def_levels_v1(const std::string& rle) {
  const uint32_t n = static_cast<uint32_t>(rle.size());
  return std::string(reinterpret_cast<const char*>(&n), 4) + rle;
}

TEST(ByteArrayReader, ReadsTheShapesOtherWritersEmit) {
  // The dictionary holds an empty string as a real value, and a null is read as one too, so `want`
  // shows "" for both.
  const std::vector<std::string> dict = {"x", "", "yy"};
  PageHeader v2;
  v2.type = kDataPageV2;
  // 4 slots, levels 1,0,1,1 bit-packed; 1 null.
  v2.data_page_header_v2 = DataPageHeaderV2{4, 1, 4, kPlain, 2, 0, true};
  struct Case {
    std::string name, file;
    std::vector<std::string> want;
  } cases[] = {
      {"dictionary, RLE_DICTIONARY indices, Snappy",
       assemble({page(dict_header(3), plain(dict), kSnappy),
                 page(v1(5, kRleDictionary), std::string("\x02\x03\x86\x00", 4), kSnappy)},
                5),
       // width 2, one bit-packed group: 2,1,0,2,0 (then ignored padding)
       {"yy", "", "x", "yy", "x"}},
      {"PLAIN_DICTIONARY indices, uncompressed",
       assemble({page(dict_header(3), plain(dict), kUncompressed),
                 page(v1(2, kPlainDictionary), std::string("\x02\x04\x02", 3), kUncompressed)},
                2, kUncompressed),
       {"yy", "yy"}},
      {"OPTIONAL v1 page with a null",
       assemble({page(v1(3, kPlain), def_levels_v1(std::string("\x03\x05", 2)) + plain({"a", "c"}), kSnappy)}, 3,
                kSnappy, kOptional),
       {"a", "", "c"}},
      {"OPTIONAL v2 page, levels outside the compression",
       assemble({page(v2, plain({"a", "c", "d"}), kSnappy, std::string("\x03\x0d", 2))}, 4, kSnappy, kOptional),
       {"a", "", "c", "d"}},
  };
  for (const Case& c : cases) {
    auto got = read_all(c.file);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().to_string();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(ByteArrayReader, BrokenFilesAreRefusedWithTheirCause) {
  const std::vector<std::string> dict = {"x"};
  // The PLAIN body of "a" is 5 bytes. Snappy stores it as a length byte, a tag byte and the 5
  // literal bytes, 7 in all, so the length byte lies 7 from the end of the page.
  std::string stated_too_long = page(v1(1, kPlain), plain({"a"}), kSnappy);
  // The Snappy preamble (first body byte, the length 5) now says 6.
  stated_too_long[stated_too_long.size() - 6 - 1] = 6;
  // Built without `page`, which would state the true sizes. Here the page header and the Snappy
  // preamble both claim INT32_MAX, so they agree and the claim must be refused for what so few
  // bytes can expand to.
  PageHeader huge = v1(1, kPlain);
  std::string huge_page;
  {
    std::string body;
    snappy_compress(plain({"a"}), body);
    body[0] = '\xff';  // a preamble claiming 2^31 - 1 bytes
    // Together with the 0xFF just set, these bytes form a five-byte varint: four groups of seven
    // one bits and then 7, which is 31 one bits.
    body.insert(1, "\xff\xff\xff\x07");
    huge.uncompressed_page_size = INT32_MAX;
    huge.compressed_page_size = static_cast<int32_t>(body.size());
    encode(huge, huge_page);
    huge_page += body;
  }
  // `complaint` need only occur within the error's text. Byte strings are given with their length
  // because a NUL in them would otherwise end them early.
  struct Case {
    std::string name, file, complaint;
  } cases[] = {
      {"not Parquet", "this is not a Parquet file", "magic bytes PAR1 not found"},
      {"page values beyond the chunk's", assemble({page(v1(3, kPlain), plain({"a", "b", "c"}), kSnappy)}, 2),
       "page of 3 values after 0 of the chunk's 2"},
      {"fewer page values than the chunk's", assemble({page(v1(1, kPlain), plain({"a"}), kSnappy)}, 2),
       "column chunk ends after 1 of its 2 values"},
      {"dictionary index out of range",
       assemble({page(dict_header(1), plain(dict), kSnappy), page(v1(1, kRleDictionary), std::string("\x01\x02\x01", 3), kSnappy)}, 1),
       "dictionary index 1 in a dictionary of 1"},
      {"bit width above 32",
       assemble({page(dict_header(1), plain(dict), kSnappy), page(v1(1, kRleDictionary), std::string("\x28\x02\x00", 3), kSnappy)}, 1),
       "bit width 40 is above 32"},
      {"dictionary indices without a dictionary",
       assemble({page(v1(1, kRleDictionary), std::string("\x01\x02\x00", 3), kSnappy)}, 1),
       "without a dictionary page"},
      {"Snappy length differs from the page header's", assemble({stated_too_long}, 1),
       "Snappy page states 6 bytes, its page header 5"},
      {"Snappy claim beyond what its bytes can hold", assemble({huge_page}, 1), "cannot expand to 2147483647 bytes"},
      {"another codec", assemble({page(v1(1, kPlain), plain({"a"}), kUncompressed)}, 1, kZstd),
       "unsupported compression codec ZSTD"},
      {"PLAIN value past its page", assemble({page(v1(1, kPlain), std::string("\x09\x00\x00\x00" "ab", 6), kSnappy)}, 1),
       "PLAIN value 0 of 9 bytes past the page"},
  };
  for (const Case& c : cases) {
    auto got = read_all(c.file);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_NE(got.error().to_string().find(c.complaint), std::string::npos) << c.name << ": " << got.error().to_string();
  }
}

TEST(ByteArrayReader, TheBudgetStopsAmplifiedDictionaries) {
  // One page of 1,000 references to a 1,000-byte dictionary entry.
  const std::string file = assemble({page(dict_header(1), plain({std::string(1000, 'z')}), kSnappy),
                                     page(v1(1000, kRleDictionary), std::string("\x00\xd0\x0f", 3), kSnappy)},
                                    1000);
  auto parsed = ParquetFile::parse(file);
  ASSERT_TRUE(parsed.ok());
  auto column = plan_byte_array_column(*parsed);
  ASSERT_TRUE(column.ok());
  std::vector<std::string> out;
  // One byte short of the million needed, with values to spare, so the byte limit alone decides.
  // `out` staying empty shows that the refusal comes before any copying.
  ReadBudget tight{999'999, 1'000'000};
  auto st = read_byte_array_row_group(*parsed, *column, 0, tight, out);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(out.empty());
  // A fresh budget of exactly the needed size must pass, which fixes the limit as inclusive. The
  // values go to the same, still empty `out`.
  ReadBudget enough{1'000'000, 1'000'000};
  ASSERT_TRUE(read_byte_array_row_group(*parsed, *column, 0, enough, out).ok());
  EXPECT_EQ(out.size(), 1000u);
}

}  // namespace
}  // namespace vorn::parquet
