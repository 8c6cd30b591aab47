/*
 * Checks the footer's JSON text, the splitting of footed files and the body checksum. Input files
 * are put together byte by byte with local helpers instead of the writing layer, so the reader is
 * held to the layout itself. Most input sits in memory behind a FileSlice; a handle with failing
 * reads covers the error path. Error cases compare the full message, so rewording a message in the
 * reader means changing the expected text here too.
 */
#include "fulmex/src/directory/footer.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fulmex/ownedbytes/file_handle.h"

namespace fulmex::directory {
namespace {

using common::IoError;
using ownedbytes::FileSlice;

// Spells out the current VERSION, so a version change fails the tests that compare against it
// until this text follows. The sizes 77 and 85 below also depend on the number of digits in it.
const std::string kEmptyBodyRecord =
    R"({"version":{"major":0,"minor":25,"patch":0,"index_format_version":7},"crc":0})";

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Lowest byte first: 1337 is 0x0539 and becomes 39 05 00 00.
void append_le32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// body + record + u32 length + u32 magic.
std::vector<uint8_t> footed(std::string_view body, std::string_view record,
                            uint32_t magic = kFooterMagic) {
  std::vector<uint8_t> out = bytes_of(body);
  out.insert(out.end(), record.begin(), record.end());
  // The length counts the record alone, without the 8 bytes that follow it.
  append_le32(out, static_cast<uint32_t>(record.size()));
  append_le32(out, magic);
  return out;
}

TEST(FooterTest, JsonOfEmptyBodyIsTheDocumentedLine) {
  Footer f = Footer::for_body_crc(0);
  EXPECT_EQ(f.to_json(), kEmptyBodyRecord);
  EXPECT_EQ(kEmptyBodyRecord.size(), 77u);
  // The largest u32 must come out as plain unsigned decimal, not as a negative number.
  EXPECT_EQ(Footer::for_body_crc(4294967295u).to_json(),
            R"({"version":{"major":0,"minor":25,"patch":0,"index_format_version":7},"crc":4294967295})");
}

TEST(FooterTest, ExtractsEmptyBodyFrom85ByteFile) {
  std::vector<uint8_t> file = footed("", kEmptyBodyRecord);
  ASSERT_EQ(file.size(), 85u);
  // 0x4D is 77, the record length, and 0x0539 is 1337, the magic.
  EXPECT_EQ(std::vector<uint8_t>(file.end() - 8, file.end()),
            (std::vector<uint8_t>{0x4D, 0, 0, 0, 0x39, 0x05, 0, 0}));

  FileSlice slice = FileSlice::from(file);
  auto r = Footer::extract_footer(slice);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->first, Footer::for_body_crc(0));
  EXPECT_EQ(r->second.len(), 0u);
}

TEST(FooterTest, BodySliceSharesTheFileHandle) {
  // "abc" has CRC-32 891568578: nine digits, so the record is 85 bytes.
  EXPECT_EQ(crc32_update(0, bytes_of("abc")), 891568578u);
  std::string record = Footer::for_body_crc(891568578u).to_json();
  ASSERT_EQ(record.size(), 85u);
  FileSlice file = FileSlice::from(footed("abc", record));
  // 3 bytes of body, 85 of record and 8 of tail.
  ASSERT_EQ(file.len(), 96u);

  auto r = Footer::extract_footer(file);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->first.crc, 891568578u);
  // The same handle with a narrower range shows that the body was sliced and not copied.
  EXPECT_EQ(r->second.handle(), file.handle());
  EXPECT_EQ(r->second.range(), (ownedbytes::ByteRange{0, 3}));
  EXPECT_TRUE(verify_crc(r->second, r->first).ok());
}

// One broken file and the exact error expected for it; `name` only labels the failure output.
struct ExtractErrorCase {
  const char* name;
  std::vector<uint8_t> file;
  IoError::Kind kind;
  std::string message;
};

// Makes a file with filler where the record would be, for cases that must fail before any record
// is parsed. The claimed record_len need not match body_len.
std::vector<uint8_t> tail_only(size_t body_len, uint32_t record_len, uint32_t magic) {
  std::vector<uint8_t> out(body_len, 'x');
  append_le32(out, record_len);
  append_le32(out, magic);
  return out;
}

const std::string kMagicText =
    "Footer magic byte mismatch. File corrupted or index was created using old an fulmex version "
    "which is not supported anymore. Please use fulmex 0.15 or above to recreate the index.";

std::string too_long_text(uint32_t len) {
  return "Footer seems invalid as it suggests a footer len of " + std::to_string(len) +
         ". File is corrupted, or the index was created with a different & old version of "
         "fulmex.";
}

// `len` is the size the reader needed, not the size of the file: 8 while the record length is
// still unknown, record length + 8 afterwards.
std::string smaller_than_footer(uint64_t len) {
  return "File corrupted. The file is smaller than it's footer bytes (len=" + std::to_string(len) +
         ").";
}

TEST(FooterTest, ExtractRejectsBadTailsInTheDocumentedOrder) {
  // The rows follow the reader's checks: size, magic, length limit, length against file size, then
  // the JSON. In the 50000 row the file has only 20 bytes, so passing the limit leads to the size
  // error with 50008. Columns count within the record and not the file: the record without crc
  // follows a 4-byte body, yet its error is at column 69, the record's own closing brace. A
  // missing `patch` is noticed where the inner object closes, at column 58. 4294967296 is one more
  // than a u32 can hold.
  const std::vector<ExtractErrorCase> cases = {
      {"empty file", {}, IoError::Kind::kUnexpectedEof,
       "File corrupted. The file is smaller than 4 bytes (len=0)."},
      {"three bytes", {1, 2, 3}, IoError::Kind::kUnexpectedEof,
       "File corrupted. The file is smaller than 4 bytes (len=3)."},
      {"four bytes", {0x39, 0x05, 0, 0}, IoError::Kind::kUnexpectedEof, smaller_than_footer(8)},
      {"seven bytes", {0, 0, 0, 0x39, 0x05, 0, 0}, IoError::Kind::kUnexpectedEof,
       smaller_than_footer(8)},
      // A huge record length and a too-short file: the magic still speaks first.
      {"bad magic before length", tail_only(0, 0xFFFFFFFF, 1336), IoError::Kind::kInvalidData,
       kMagicText},
      {"magic with wrong byte order", tail_only(100, 10, 0x39050000), IoError::Kind::kInvalidData,
       kMagicText},
      // Big enough to hold the record: the limit holds whatever the size.
      {"length 50001", tail_only(60'000, 50'001, kFooterMagic), IoError::Kind::kInvalidData,
       too_long_text(50'001)},
      {"length 50000 passes the limit", tail_only(12, 50'000, kFooterMagic),
       IoError::Kind::kUnexpectedEof, smaller_than_footer(50'008)},
      {"record longer than file", tail_only(50, 100, kFooterMagic), IoError::Kind::kUnexpectedEof,
       smaller_than_footer(108)},
      {"record without crc",
       footed("body", R"({"version":{"major":0,"minor":25,"patch":0,"index_format_version":7}})"),
       IoError::Kind::kInvalidData, "missing field `crc` at line 1 column 69"},
      {"version without patch",
       footed("", R"({"version":{"major":0,"minor":25,"index_format_version":7},"crc":0})"),
       IoError::Kind::kInvalidData, "missing field `patch` at line 1 column 58"},
      {"crc twice", footed("", R"({"crc":1,"version":[0,25,0,7],"crc":2})"),
       IoError::Kind::kInvalidData, "duplicate field `crc` at line 1 column 35"},
      {"record cut short", footed("", R"({"version":{"major":0)"), IoError::Kind::kUnexpectedEof,
       "EOF while parsing an object at line 1 column 21"},
      {"crc beyond u32", footed("", R"({"version":[0,25,0,7],"crc":4294967296})"),
       IoError::Kind::kInvalidData,
       "invalid value: integer `4294967296`, expected u32 at line 1 column 38"},
      {"not json", footed("", "garbage"), IoError::Kind::kInvalidData,
       "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Footer::extract_footer(FileSlice::from(c.file));
    // ASSERT, because error() is used below and needs a failed result; it ends the whole loop, not
    // just this case.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().to_string(), c.message);
  }
}

TEST(FooterTest, ReadsRecordsWrittenDifferently) {
  // Differs from the current VERSION, so the values can only have come from the record.
  const Footer expected{Version{0, 21, 1, 5}, 42};
  // Four spellings of one footer: the usual key order, the reverse order, the version as an array,
  // and blanks with unknown keys at both levels. The last record is two adjacent literals that the
  // compiler joins.
  const std::vector<std::string> records = {
      R"({"version":{"major":0,"minor":21,"patch":1,"index_format_version":5},"crc":42})",
      R"({"crc":42,"version":{"index_format_version":5,"patch":1,"minor":21,"major":0}})",
      R"({"version":[0,21,1,5],"crc":42})",
      R"( { "extra" : {"nested":[1,2]}, "version" : {"major":0,"minor":21,"patch":1,)"
      R"("index_format_version":5,"build":"x"}, "crc" : 42 } )",
  };
  for (const auto& record : records) {
    SCOPED_TRACE(record);
    auto r = Footer::extract_footer(FileSlice::from(footed("12345", record)));
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r->first, expected);
    // The body length must not depend on how the record is spelled, only on the length stored
    // after it.
    EXPECT_EQ(r->second.len(), 5u);
  }
}

// A file whose reads fail, to show the handle's error passes through as is.
class FailingHandle final : public ownedbytes::FileHandle {
 public:
  // Large enough to pass both size checks, so extract_footer gets as far as its first read.
  uint64_t len() const override { return 200; }
  std::string debug_string() const override { return "FailingHandle"; }
  common::IoResult<ownedbytes::OwnedBytes> read_bytes(ownedbytes::ByteRange) const override {
    return IoError::from_errno(5);
  }
};

TEST(FooterTest, HandleReadErrorIsReturnedUnchanged) {
  FileSlice file(std::make_shared<FailingHandle>());
  auto r = Footer::extract_footer(file);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), IoError::from_errno(5));

  // compute_crc fails on its first chunk, and verify_crc must hand that error on instead of
  // reporting a mismatch.
  auto crc = verify_crc(file, Footer::for_body_crc(0));
  ASSERT_FALSE(crc.ok());
  EXPECT_EQ(crc.error(), IoError::from_errno(5));
}

TEST(FooterTest, VerifyCrcCatchesDamagedAndTruncatedBodies) {
  std::vector<uint8_t> body(10'000'000);
  // i * 31 alone would repeat every 256 bytes; the shifted term changes the pattern every 512.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i * 31 + (i >> 9));
  const uint32_t crc = crc32_update(0, body);
  const Footer footer = Footer::for_body_crc(crc);

  // Longer than one read chunk, so the running CRC has to carry across.
  EXPECT_TRUE(verify_crc(FileSlice::from(body), footer).ok());
  // Splitting at 7 shows that the result does not depend on where the pieces are cut, even at an
  // odd offset.
  EXPECT_EQ(crc32_update(crc32_update(0, std::span(body).first(7)), std::span(body).subspan(7)),
            crc);
  // An empty piece must leave the running value as it was.
  EXPECT_EQ(crc32_update(crc, {}), crc);

  std::vector<uint8_t> damaged = body;
  // One flipped bit in the second read chunk, which starts at 4,194,304. A CRC-32 detects any
  // single-bit error.
  damaged[5'000'000] ^= 0x01;
  auto bad = verify_crc(FileSlice::from(damaged), footer);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), IoError::Kind::kInvalidData);
  // Looks for the checksum from the footer; the damaged body's own checksum is in the message as
  // well.
  EXPECT_NE(bad.error().to_string().find("checksum " + std::to_string(crc)), std::string::npos)
      << bad.error().to_string();

  // Drops the last byte while the footer stays the same. The slice is shortened without touching
  // `body`.
  auto truncated = verify_crc(FileSlice::from(body).slice_to(body.size() - 1), footer);
  ASSERT_FALSE(truncated.ok());
  EXPECT_EQ(truncated.error().kind(), IoError::Kind::kInvalidData);
}

}  // namespace
}  // namespace fulmex::directory
