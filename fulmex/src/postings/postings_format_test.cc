// Exact bytes of the postings and positions a field serializer writes.
#include <gtest/gtest.h>

#include <vector>

#include "fulmex/src/postings/test_support.h"

namespace fulmex::postings {
namespace {

using testing::Doc;
using testing::TableFieldNorms;
using testing::TermContents;
using testing::WrittenField;
using Bytes = std::vector<uint8_t>;

// Documents run from `from` up to but not including `to`. With positions, each gets tf deltas of
// 1, so a position stream made from them is all ones.
std::vector<Doc> docs_range(uint32_t from, uint32_t to, uint32_t tf = 0, bool with_positions = false) {
  std::vector<Doc> r;
  for (uint32_t d = from; d < to; ++d) {
    r.push_back({d, tf, with_positions ? std::vector<uint32_t>(tf, 1) : std::vector<uint32_t>{}});
  }
  return r;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes r;
  for (const Bytes& p : parts) r.insert(r.end(), p.begin(), p.end());
  return r;
}
Bytes repeat(uint8_t b, size_t n) { return Bytes(n, b); }
// Least significant byte first: 127 becomes 7F 00 00 00, the form of the last document id in a
// skip entry.
Bytes le32(uint32_t v) {
  return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

TEST(PostingsFormat, TermPostingsBytes) {
  const Bytes header(8, 0);  // total_num_tokens 0 is still written
  struct Case {
    const char* name;
    IndexRecordOption option;
    TermContents term;
    Bytes postings;  // after the header
    Bytes positions;
  };
  using O = IndexRecordOption;
  // A VInt ends on the byte with the top bit set, so 0x85 is 5 and announces five bytes of skip
  // entries. An entry starts with the block's last id in four bytes and a byte whose low six bits
  // are the id width. Frequencies add a width byte, positions a four-byte frequency sum, and a
  // two-byte pair closes either kind, giving lengths 5, 8 and 12. Consecutive ids pack as 0
  // because blocks store the gap minus 1, while the tail stores the plain gap.
  const std::vector<Case> cases = {
      {"127 docs: VInt tail only", O::kBasic, {"a", false, docs_range(0, 127)},
       cat({{0x80}, repeat(0x81, 126)}), {}},
      {"docs 0..127: width 0 block, no bytes", O::kBasic, {"a", false, docs_range(0, 128)},
       cat({{0x85}, le32(127), {0x40}}), {}},
      {"129 docs: tail delta against block's last id", O::kBasic, {"a", false, docs_range(0, 129)},
       cat({{0x85}, le32(127), {0x40}, {0x81}}), {}},
      {"freqs all 1: width-0 frequency block, pair 0 0 without norms", O::kWithFreqs,
       {"a", true, docs_range(0, 128, 1)}, cat({{0x88}, le32(127), {0x40, 0x00, 0x00, 0x00}}), {}},
      {"term without freqs in a freqs field: 5-byte entry", O::kWithFreqs,
       {"a", false, docs_range(0, 128)}, cat({{0x85}, le32(127), {0x40}}), {}},
      {"positions field: 12-byte entry with tf sum, one width-0 positions block",
       O::kWithFreqsAndPositions, {"a", true, docs_range(0, 128, 1, true)},
       cat({{0x8C}, le32(127), {0x40, 0x00}, le32(128), {0x00, 0x00}}),
       // 128 deltas of 1: one block of width 1 (all ones), no tail.
       cat({{0x81, 0x01}, repeat(0xFF, 16)})},
      {"term opened and closed without docs", O::kWithFreqsAndPositions, {"a", true, {}}, {}, {0x80}},
      {"doc-only term in a positions field", O::kWithFreqsAndPositions,
       {"a", false, docs_range(3, 5)}, {0x83, 0x81}, {0x80}},
      {"tail frequencies follow the tail ids, not minus 1", O::kWithFreqs,
       {"a", true, {{2, 5, {}}, {9, 1, {}}}}, {0x82, 0x87, 0x85, 0x81}, {}},
  };
  for (const Case& c : cases) {
    WrittenField w;
    testing::write_field(c.option, 0, nullptr, {c.term}, w);
    EXPECT_EQ(w.postings, cat({header, c.postings})) << c.name;
    EXPECT_EQ(w.positions, c.positions) << c.name;
    ASSERT_EQ(w.dict.infos.size(), 1u) << c.name;
    const TermInfo& info = w.dict.infos[0];
    EXPECT_EQ(info.doc_freq, c.term.docs.size()) << c.name;
    // Ranges count from the end of the 8-byte header, so the field's first term starts at 0.
    EXPECT_EQ(info.postings_range, (ownedbytes::ByteRange{0, c.postings.size()})) << c.name;
    EXPECT_EQ(info.positions_range, (ownedbytes::ByteRange{0, c.positions.size()})) << c.name;
    EXPECT_TRUE(w.dict.finished) << c.name;
  }
}

TEST(PostingsFormat, SecondBlockDeltaStartsAgainstFirstBlockLastId) {
  // Docs 0..127 then 200, 201, ...: second block's first packed value is
  // 200 - 127 - 1 = 72, the rest 0; width 7.
  std::vector<Doc> docs = docs_range(0, 128);
  for (uint32_t d = 200; d < 328; ++d) docs.push_back({d, 0, {}});
  WrittenField w;
  testing::write_field(IndexRecordOption::kBasic, 0, nullptr, {{"a", false, docs}}, w);
  // 128 values of 7 bits take 112 bytes.
  Bytes block(16 * 7, 0);
  block[0] = 72;  // value 0 of lane 0, bits 0..6 of its first word
  // 0x8A announces ten bytes, the entries of both blocks, which stand together ahead of the packed
  // data. 0x47 carries width 7 beside the same 0x40 bit as the first entry.
  EXPECT_EQ(w.postings, cat({Bytes(8, 0), {0x8A}, le32(127), {0x40}, le32(327), {0x47}, block}));
}

TEST(PostingsFormat, PositionsTailAfterFullBlock) {
  // 200 positions in one document: one full block (width 1) and 72 VInts.
  std::vector<uint32_t> deltas(200, 1);
  WrittenField w;
  testing::write_field(IndexRecordOption::kWithFreqsAndPositions, 200, nullptr,
                       {{"a", true, {{0, 200, deltas}}}}, w);
  // Blocks are cut by number of positions and not by document: the one document fills a block of
  // 128 and leaves 72 for the tail.
  EXPECT_EQ(w.positions, cat({{0x81, 0x01}, repeat(0xFF, 16), repeat(0x81, 72)}));
  EXPECT_EQ(Bytes(w.postings.begin(), w.postings.begin() + 8), (Bytes{200, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(PostingsFormat, TermInfosLocateEachTermAfterTheHeader) {
  WrittenField w;
  testing::write_field(IndexRecordOption::kWithFreqsAndPositions, 5, nullptr,
                       {{"a", true, {{1, 2, {4, 1}}}}, {"b", true, {{0, 1, {7}}}}}, w);
  ASSERT_EQ(w.dict.keys, (std::vector<std::string>{"a", "b"}));
  // a: ids 0x81, tf 0x82; b: ids 0x80, tf 0x81.
  EXPECT_EQ(w.postings, cat({{5, 0, 0, 0, 0, 0, 0, 0}, {0x81, 0x82, 0x80, 0x81}}));
  EXPECT_EQ(w.dict.infos[0].postings_range, (ownedbytes::ByteRange{0, 2}));
  EXPECT_EQ(w.dict.infos[1].postings_range, (ownedbytes::ByteRange{2, 4}));
  // Both terms start their positions with their own block count, 0x80 for none, so b begins at
  // byte 3 and its delta 7 does not depend on a.
  EXPECT_EQ(w.positions, (Bytes{0x80, 0x84, 0x81, 0x80, 0x87}));
  EXPECT_EQ(w.dict.infos[1].positions_range, (ownedbytes::ByteRange{3, 5}));
}

TEST(PostingsFormat, BlockMaxPair) {
  // id_of gives a document's norm id and norm_of turns that id into a length; id and tf are the
  // pair expected in the skip entry.
  struct Case {
    const char* name;
    std::function<uint8_t(uint32_t)> id_of;
    std::function<uint32_t(uint8_t)> norm_of;
    std::function<uint32_t(uint32_t)> tf_of;
    uint8_t id;
    uint8_t tf;
  };
  // In the first case document 50 holds tf 300, stored as 255 with id 1. In the second, document
  // 90 has length 10 against 200 for the others. In the third, ids 10 and 11 both halve to length
  // 5, and the last document, 127, is odd, so 11 is kept.
  const std::vector<Case> cases = {
      {"highest tf wins, capped at 255", [](uint32_t d) { return uint8_t(d % 7); },
       [](uint8_t i) { return uint32_t{i}; }, [](uint32_t d) { return d == 50 ? 300u : 1u; }, 50 % 7, 255},
      {"shorter document wins at equal tf", [](uint32_t d) { return uint8_t(d == 90 ? 1 : 20); },
       [](uint8_t i) { return uint32_t{i} * 10; }, [](uint32_t) { return 3u; }, 1, 3},
      {"tie goes to the later document", [](uint32_t d) { return uint8_t(10 + d % 2); },
       [](uint8_t i) { return uint32_t{i} / 2; }, [](uint32_t) { return 2u; }, 11, 2},
  };
  for (const Case& c : cases) {
    TableFieldNorms norms;
    norms.docs = 128;
    norms.id_of = c.id_of;
    norms.norm_of = c.norm_of;
    std::vector<Doc> docs;
    for (uint32_t d = 0; d < 128; ++d) docs.push_back({d, c.tf_of(d), {}});
    WrittenField w;
    testing::write_field(IndexRecordOption::kWithFreqs, 1000, &norms, {{"a", true, docs}}, w);
    ASSERT_GE(w.postings.size(), 8u + 9) << c.name;
    EXPECT_EQ(w.postings[8], 0x88) << c.name;
    // The skip length is byte 8; the entry follows with four bytes of last id and two widths,
    // which puts the pair at bytes 15 and 16.
    EXPECT_EQ(w.postings[8 + 7], c.id) << c.name;
    EXPECT_EQ(w.postings[8 + 8], c.tf) << c.name;
  }
}

TEST(PostingsFormat, BlockMaxFactorsFollowTheStatedOrder) {
  TableFieldNorms norms;
  norms.docs = 3;
  norms.norm_of = [](uint8_t i) { return uint32_t{i} * 3; };
  const auto k = block_max_factors(norms, 7.0f / 3.0f);
  for (int i = 0; i < 256; ++i) {
    // The comparison is for exact equality, so the order of the float operations is part of what
    // is tested; regrouping them could change the last bit.
    const float expected = ((static_cast<float>(i * 3) * 0.75f) / (7.0f / 3.0f) + 0.25f) * 1.2f;
    EXPECT_EQ(k[i], expected) << i;
  }
}

TEST(PostingsFormat, OutOfOrderTermIsRefusedByTheDictionary) {
  common::VecWriter postings, positions;
  testing::RecordingDictionary dict;
  auto fs = FieldSerializer::create(IndexRecordOption::kBasic, 0, nullptr, postings, &positions, dict);
  ASSERT_TRUE(fs.ok());
  const uint8_t b = 'b', a = 'a';
  ASSERT_TRUE(fs->new_term({&b, 1}, 0, false).ok());
  ASSERT_TRUE(fs->close_term().ok());
  // The first term was closed and neither has documents, which leaves the key order as the cause.
  // The refusal comes from new_term itself, not from a later close.
  auto st = fs->new_term({&a, 1}, 0, false);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind(), common::IoError::Kind::kOther);
}

// Runs in the child process that EXPECT_DEATH starts. The results are dropped because what counts
// is that the second new_term stops the process.
void open_two_terms() {
  common::VecWriter postings, positions;
  testing::RecordingDictionary dict;
  auto fs = FieldSerializer::create(IndexRecordOption::kBasic, 0, nullptr, postings, &positions, dict);
  const uint8_t a = 'a', b = 'b';
  (void)fs->new_term({&a, 1}, 0, false);
  (void)fs->new_term({&b, 1}, 0, false);
}

TEST(PostingsFormatDeathTest, NewTermOnAnOpenTermStops) {
  EXPECT_DEATH(open_two_terms(), "Called new_term, while the previous term was not closed.");
}

}  // namespace
}  // namespace fulmex::postings
