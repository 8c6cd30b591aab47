// Reader edge cases and the refusal of corrupt postings and positions.
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "fulmex/ownedbytes/file_slice.h"
#include "fulmex/src/postings/inverted_index_reader.h"
#include "fulmex/src/postings/position_reader.h"
#include "fulmex/src/postings/test_support.h"

namespace fulmex::postings {
namespace {

using O = IndexRecordOption;
using Bytes = std::vector<uint8_t>;
using testing::Doc;

// A reader over one written term; `w` keeps the bytes.
SegmentPostings open_term(O option, std::vector<Doc> docs, testing::WrittenField& w,
                          O requested = O::kWithFreqsAndPositions, bool freqs = true) {
  testing::write_field(option, 0, nullptr, {{"t", freqs, std::move(docs)}}, w);
  auto r = InvertedIndexReader::open(ownedbytes::FileSlice::from(w.postings),
                                     ownedbytes::FileSlice::from(w.positions), option);
  EXPECT_TRUE(r.ok());
  auto p = r->read_postings_from_terminfo(w.dict.infos.at(0), requested);
  EXPECT_TRUE(p.ok());
  // The reader ends with this function while its postings live on, so callers rely on the postings
  // not needing it.
  return std::move(p).value();
}

// Ids are even, so odd seek targets fall between documents; n documents end on 2 * n - 2, for
// example 598 for 300.
std::vector<Doc> every_other(uint32_t n) {
  std::vector<Doc> docs;
  for (uint32_t i = 0; i < n; ++i) docs.push_back({2 * i, 0, {}});
  return docs;
}

TEST(PostingsReader, EndOfDocsAfterTheLastDocument) {
  // 127 documents are a tail alone and 128 a full block without a tail, so the end is reached from
  // both kinds of block.
  for (uint32_t n : {127u, 128u}) {
    testing::WrittenField w;
    SegmentPostings p = open_term(O::kBasic, every_other(n), w);
    for (uint32_t i = 1; i < n; ++i) ASSERT_EQ(p.advance(), 2 * i);
    EXPECT_EQ(p.advance(), END_OF_DOCS) << n;
    EXPECT_EQ(p.advance(), END_OF_DOCS) << n;
  }
}

TEST(PostingsReader, SeekRules) {
  testing::WrittenField w;
  SegmentPostings p = open_term(O::kBasic, every_other(300), w);
  struct Step {
    uint32_t target;
    uint32_t expected;
  };
  // The steps share one cursor, so their order matters. Full blocks end on 254 and 510, which
  // makes 255 the first target that has to leave the first block. After 599 finds nothing the
  // cursor stays at the end, even for a target as low as 10.
  const std::vector<Step> steps = {
      {0, 0},        {5, 6},     {6, 6},     {3, 6},  // not above the current: no move
      {255, 256},    {256, 256}, {257, 258}, {598, 598},
      {599, END_OF_DOCS}, {10, END_OF_DOCS},
  };
  for (const Step& s : steps) EXPECT_EQ(p.seek(s.target), s.expected) << s.target;
}

TEST(PostingsReader, DowngradedRequests) {
  std::vector<Doc> docs = {{1, 2, {3, 4}}, {5, 1, {9}}};
  {
    testing::WrittenField w;
    SegmentPostings p = open_term(O::kBasic, docs, w);  // basic field: tf 1
    // The request asks for everything, but the field kept ids only; the tf of 2 handed in is lost
    // and 1 is reported.
    EXPECT_EQ(p.term_freq(), 1u);
    std::vector<uint32_t> pos;
    // Positions that were not stored are not an error: the call succeeds and appends nothing.
    ASSERT_TRUE(p.append_positions_with_offset(0, pos).ok());
    EXPECT_TRUE(pos.empty());
  }
  {
    testing::WrittenField w;
    SegmentPostings p = open_term(O::kWithFreqs, docs, w);  // no positions kept
    EXPECT_EQ(p.term_freq(), 2u);
    EXPECT_FALSE(p.has_positions());
  }
}

TEST(PostingsReader, PositionsWithOffset) {
  testing::WrittenField w;
  SegmentPostings p = open_term(O::kWithFreqsAndPositions, {{4, 3, {3, 4, 13}}}, w);
  std::vector<uint32_t> pos = {1};
  ASSERT_TRUE(p.append_positions_with_offset(100, pos).ok());
  // The deltas add up to 3, 7 and 20 before the offset of 100; what pos held before stays in
  // front.
  EXPECT_EQ(pos, (std::vector<uint32_t>{1, 103, 107, 120}));
}

TEST(PostingsReader, PositionReaderRandomAccessAndRewind) {
  // 300 deltas: values i; two full blocks and a tail of 44.
  std::vector<uint32_t> deltas(300);
  for (uint32_t i = 0; i < 300; ++i) deltas[i] = i;
  testing::WrittenField w;
  testing::write_field(O::kWithFreqsAndPositions, 0, nullptr, {{"t", true, {{0, 300, deltas}}}}, w);
  auto r = PositionReader::open(ownedbytes::OwnedBytes(w.positions));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->num_positions(), 300u);
  struct Read {
    uint64_t index;
    size_t len;
  };
  // The order drives the reader's state. The read at 120 crosses into the second block; the one at
  // 250 starts in that buffered block and ends in the tail. The one at 3 then lies below the
  // anchor of 128, forces a rewind and runs through both blocks into the tail. 127 is the last
  // slot of the first block, and 299 jumps straight to the last delta.
  for (Read rd : std::vector<Read>{{0, 5}, {120, 20}, {250, 50}, {3, 290}, {127, 1}, {299, 1}}) {
    std::vector<uint32_t> out(rd.len);
    ASSERT_TRUE(r->read(rd.index, out).ok()) << rd.index;
    for (size_t i = 0; i < rd.len; ++i) ASSERT_EQ(out[i], rd.index + i) << rd.index;
  }
  std::vector<uint32_t> out(2);
  EXPECT_FALSE(r->read(299, out).ok());
}

TEST(PostingsReader, BlockMaxScore) {
  testing::TableFieldNorms norms;
  norms.docs = 400;
  norms.id_of = [](uint32_t d) { return uint8_t(d % 5); };
  std::vector<Doc> docs;
  for (uint32_t d = 0; d < 130; ++d) docs.push_back({d, d == 7 ? 300u : 1u, {}});
  testing::WrittenField w;
  testing::write_field(O::kWithFreqs, 130, &norms, {{"t", true, docs}}, w);
  auto r = InvertedIndexReader::open(ownedbytes::FileSlice::from(w.postings), {}, O::kWithFreqs);
  ASSERT_TRUE(r.ok());
  auto b = r->read_block_postings_from_terminfo(w.dict.infos[0], O::kWithFreqs);
  ASSERT_TRUE(b.ok());
  std::array<float, 256> table{};
  for (size_t i = 0; i < 256; ++i) table[i] = 0.5f + static_cast<float>(i);
  const Bm25WeightView weight{2.0f, table};
  // The skip entry says (id 2, tf code 255): scored as tf 2^32 - 1.
  EXPECT_EQ(b->skip_reader().block().block_max_tf, std::numeric_limits<uint32_t>::max());
  EXPECT_EQ(b->block_max_score(norms, weight), weight.score(2, std::numeric_limits<uint32_t>::max()));
  b->advance();  // the loaded tail: docs 128 (id 3) and 129 (id 4), tf 1
  // The tail has no skip entry, so its bound has to come from the ids and frequencies of its own
  // documents.
  EXPECT_EQ(b->block_max_score(norms, weight), weight.score(3, 1));
}

TEST(PostingsReader, DocFreqGivenDeletes) {
  testing::WrittenField w;
  SegmentPostings p = open_term(O::kBasic, every_other(200), w);  // docs 0, 2, .., 398
  p.seek(100);
  const Bytes all_alive(64, 0xFF);
  // Counting starts at the cursor: documents 100 to 398 are 150, and the 50 before them are left
  // out.
  EXPECT_EQ(p.doc_freq_given_deletes(all_alive), 150u);
  EXPECT_EQ(p.doc(), 100u);  // the cursor did not move
  Bytes alive(64, 0);
  // Bits are numbered from the lowest of each byte, so document 100 is bit 4 of byte 12.
  alive[100 / 8] |= 1 << (100 % 8);
  alive[398 / 8] |= 1 << (398 % 8);
  alive[99 / 8] |= 1 << (99 % 8);  // not a document of the term
  EXPECT_EQ(p.doc_freq_given_deletes(alive), 2u);
}

// Puts eight zero bytes, a token total of 0, ahead of the body; the ranges in a TermInfo count
// from the body's first byte.
Bytes with_header(Bytes body) {
  Bytes r(8 + body.size(), 0);
  for (size_t i = 0; i < body.size(); ++i) r[8 + i] = body[i];
  return r;
}

TEST(PostingsReader, CorruptPostingsAreRefused) {
  struct Case {
    const char* name;
    O option;
    uint32_t doc_freq;
    Bytes body;
    uint64_t range_end;  // of the term's postings
    const char* message;
  };
  const Bytes entry = {0x7F, 0, 0, 0, 0x40};
  // 0x05 lacks the top bit that ends a VInt. 0x89 claims nine bytes where three follow. 256
  // documents need two entries, and 0x85 leaves room for one. 0x61 carries width 33 in its low six
  // bits. 0x41 means width 1, so 16 bytes, with two present. The second VInt of the cut tail never
  // ends, and the last range runs to 9 in a body of one byte.
  const std::vector<Case> cases = {
      {"skip length cut", O::kBasic, 128, {0x05}, 1, "Reach end of buffer while reading VInt"},
      {"skip length beyond the data", O::kBasic, 128, {0x89, 1, 2, 3}, 4, "exceeds"},
      {"skip entries do not match doc_freq", O::kBasic, 256, {0x85, 0x7F, 0, 0, 0, 0x40}, 6,
       "does not hold"},
      {"doc width above 32", O::kBasic, 128, {0x85, 0x7F, 0, 0, 0, 0x61}, 6, "bit width above 32"},
      {"block bytes missing", O::kBasic, 128, {0x85, 0x7F, 0, 0, 0, 0x41, 0, 0}, 8, "need 16 bytes"},
      {"tail VInt cut", O::kBasic, 2, {0x81, 0x01}, 2, "Reach end of buffer while reading VInt"},
      {"range outside the section", O::kBasic, 1, {0x81}, 9, ""},
  };
  for (const Case& c : cases) {
    const Bytes section = with_header(c.body);
    auto r = InvertedIndexReader::open(ownedbytes::FileSlice::from(section), {}, c.option);
    // Opening the reader succeeds because the damage lies in the term's own bytes and range; it
    // comes out when the term is opened.
    ASSERT_TRUE(r.ok()) << c.name;
    TermInfo info{c.doc_freq, {0, c.range_end}, {0, 0}};
    auto p = r->read_postings_from_terminfo(info, c.option);
    ASSERT_FALSE(p.ok()) << c.name;
    EXPECT_EQ(p.error().kind(), common::IoError::Kind::kInvalidData) << c.name;
    EXPECT_NE(p.error().to_string().find(c.message), std::string::npos)
        << c.name << ": " << p.error().to_string();
  }
  auto short_section = InvertedIndexReader::open(ownedbytes::FileSlice::from(Bytes{1, 2}), {}, O::kBasic);
  EXPECT_FALSE(short_section.ok());
}

Bytes tail_of(size_t n) {
  Bytes r(n + 1, 0x81);
  r[0] = 0x80;  // no full block
  return r;
}

TEST(PostingsReader, CorruptPositionsAreRefusedBeforeAllocating) {
  struct Case {
    const char* name;
    Bytes bytes;
    const char* message;
  };
  // VInt groups come lowest first, so four zero bytes and 0x81 give 1 << 28, with two bytes left
  // for the widths. The bytes 0x81, 2 announce one block of width 2, which needs 32 bytes and
  // finds three.
  const std::vector<Case> cases = {
      {"block count cut", {0x01}, "Reach end of buffer while reading VInt"},
      // 2^28 blocks claimed by a 5-byte VInt: refused by length, not allocated.
      {"block count beyond the bytes", {0, 0, 0, 0, 0x81, 1, 2}, "claim 268435456 blocks"},
      {"width above 32", {0x81, 33}, "width 33"},
      {"block bytes missing", {0x81, 2, 0, 0, 0}, "need 32 bytes"},
      {"tail VInt cut", {0x80, 0x81, 0x05}, "Reach end of buffer while reading VInt"},
      {"tail longer than a block", tail_of(130), "more than 128"},
  };
  for (const Case& c : cases) {
    auto r = PositionReader::open(ownedbytes::OwnedBytes(c.bytes));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_NE(r.error().to_string().find(c.message), std::string::npos)
        << c.name << ": " << r.error().to_string();
  }
}

TEST(PostingsReader, FrequenciesBeyondTheStoredPositionsAreAnError) {
  // Postings say tf 3 but the positions hold 2 deltas.
  const Bytes postings = with_header({0x80, 0x83});
  const Bytes positions = {0x80, 0x81, 0x81};
  auto r = InvertedIndexReader::open(ownedbytes::FileSlice::from(postings),
                                     ownedbytes::FileSlice::from(positions), O::kWithFreqsAndPositions);
  ASSERT_TRUE(r.ok());
  auto p = r->read_postings_from_terminfo({1, {0, 2}, {0, 3}}, O::kWithFreqsAndPositions);
  // Opening does not compare the frequencies with the number of positions, so the mismatch appears
  // when positions are read.
  ASSERT_TRUE(p.ok());
  std::vector<uint32_t> out;
  EXPECT_FALSE(p->append_positions_with_offset(0, out).ok());
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace fulmex::postings

namespace fulmex::postings {
namespace {

// Docs 0, 2, .., 598: two full blocks ending on 254 and 510, and a tail of
// 44 ending on 598.
TEST(PostingsReader, DocumentsAtOrPastMaxDocAreRefusedWhenOpened) {
  struct Case {
    const char* name;
    uint32_t num_docs;  // of every_other
    uint32_t max_doc;
    const char* message;  // empty: opens
  };
  // max_doc is exclusive: with 598 as the last document, 599 opens and 598 is refused. The message
  // names the first offender in block order, so max_doc 100 reports 254 though 510 and 598 are
  // past it as well. With max_doc 400 the first block passes and the second is named.
  const Case cases[] = {
      {"every document below max_doc", 300, 599, ""},
      {"tail ends on max_doc", 300, 598, "postings name document 598 of a segment of 598 documents"},
      {"second block's skip entry past it", 300, 400, "postings name document 510 of a segment of 400 documents"},
      {"first block's skip entry past it", 300, 100, "postings name document 254 of a segment of 100 documents"},
      {"term without full blocks", 3, 4, "postings name document 4 of a segment of 4 documents"},
      {"empty segment", 1, 0, "postings name document 0 of a segment of 0 documents"},
  };
  for (const Case& c : cases) {
    testing::WrittenField w;
    testing::write_field(O::kBasic, 0, nullptr, {{"t", false, every_other(c.num_docs)}}, w);
    auto r = InvertedIndexReader::open(ownedbytes::FileSlice::from(w.postings), {}, O::kBasic, c.max_doc);
    ASSERT_TRUE(r.ok()) << c.name;
    auto p = r->read_postings_from_terminfo(w.dict.infos.at(0), O::kBasic);
    if (*c.message == '\0') {
      ASSERT_TRUE(p.ok()) << c.name << ": " << p.error().to_string();
      uint32_t n = 0;
      // The list is walked to its end and counted, since opening decodes no later block. A stop on
      // an error would give the same end marker, which is why error() is checked as well.
      for (uint32_t d = p->doc(); d != END_OF_DOCS; d = p->advance()) ++n;
      EXPECT_EQ(n, c.num_docs) << c.name;
      EXPECT_FALSE(p->error().has_value()) << c.name;
      continue;
    }
    ASSERT_FALSE(p.ok()) << c.name;
    EXPECT_EQ(p.error().kind(), common::IoError::Kind::kInvalidData) << c.name;
    EXPECT_EQ(p.error().to_string(), c.message) << c.name;
  }
}

// A block whose bytes were damaged while its skip entry still looks right
// can only be caught when it is decoded. Docs 0..127 (block 1, zero-width),
// 1000..1127 (block 2, ten bits per delta: 160 bytes), 1128..1199 (tail).
class DamagedBlock : public ::testing::Test {
 protected:
  static constexpr uint32_t kMaxDoc = 1200;

  DamagedBlock() {
    std::vector<Doc> docs;
    for (uint32_t d = 0; d < 128; ++d) docs.push_back({d, 0, {}});
    // The first 128 of these fill block 2. Its first packed value is 1000 - 127 - 1 = 872, which
    // needs ten bits.
    for (uint32_t d = 1000; d < kMaxDoc; ++d) docs.push_back({d, 0, {}});
    testing::write_field(O::kBasic, 0, nullptr, {{"t", false, docs}}, w_);
    info_ = w_.dict.infos.at(0);
    // Header, then the term's range: VInt skip length 10, two 5-byte
    // entries, block 1 (no bytes), block 2.
    const size_t range = 8 + info_.postings_range.start;
    // These checks pin the offsets used below: the skip length at range, the two width bytes at
    // range + 5 and range + 10, and block 2 from range + 11 on.
    EXPECT_EQ(w_.postings[range], 0x8A);
    EXPECT_EQ(w_.postings[range + 5] & 0x3F, 0);
    EXPECT_EQ(w_.postings[range + 10] & 0x3F, 10);
    intact_ = w_.postings;
    // Every delta of block 2 becomes 1023 or 1024: it ends far past max_doc.
    for (size_t i = range + 11; i < range + 11 + 160; ++i) w_.postings[i] = 0xFF;
  }

  // Opening has to succeed for the damaged bytes too: the skip entry of block 2 still names 1127,
  // which is below kMaxDoc.
  BlockSegmentPostings open_blocks(const Bytes& postings) {
    auto r = InvertedIndexReader::open(ownedbytes::FileSlice::from(postings), {}, O::kBasic, kMaxDoc);
    EXPECT_TRUE(r.ok());
    auto b = r->read_block_postings_from_terminfo(info_, O::kBasic);
    EXPECT_TRUE(b.ok()) << b.error().to_string();
    return std::move(b).value();
  }
  SegmentPostings open_docs(const Bytes& postings) {
    auto r = InvertedIndexReader::open(ownedbytes::FileSlice::from(postings), {}, O::kBasic, kMaxDoc);
    EXPECT_TRUE(r.ok());
    auto p = r->read_postings_from_terminfo(info_, O::kBasic);
    EXPECT_TRUE(p.ok()) << p.error().to_string();
    return std::move(p).value();
  }

  testing::WrittenField w_;
  TermInfo info_;
  Bytes intact_;
};

TEST_F(DamagedBlock, IntactBytesGiveEveryDocument) {
  SegmentPostings p = open_docs(intact_);
  uint32_t n = 0, last = 0;
  for (uint32_t d = p.doc(); d != END_OF_DOCS; d = p.advance()) ++n, last = d;
  EXPECT_EQ(n, 328u);
  EXPECT_EQ(last, kMaxDoc - 1);
  EXPECT_FALSE(p.error().has_value());
}

TEST_F(DamagedBlock, DecodingTheBlockEndsThePostingsWithAnError) {
  BlockSegmentPostings b = open_blocks(w_.postings);
  // The first block is fine, and nothing is known yet of the second.
  EXPECT_EQ(b.docs().size(), 128u);
  EXPECT_FALSE(b.error().has_value());
  b.advance();
  // Refused as a whole when decoded, before any document is read from it.
  ASSERT_TRUE(b.error().has_value());
  EXPECT_EQ(b.error()->kind(), common::IoError::Kind::kInvalidData);
  EXPECT_NE(b.error()->to_string().find("of a segment of 1200 documents"), std::string::npos)
      << b.error()->to_string();
  EXPECT_TRUE(b.docs().empty());
  EXPECT_EQ(b.full_doc_buffer()[0], END_OF_DOCS);
  // Sticky: the intact tail after it is not served either.
  b.advance();
  EXPECT_TRUE(b.docs().empty());
  EXPECT_TRUE(b.error().has_value());
}

TEST_F(DamagedBlock, DocumentCursorStopsAtTheDamagedBlock) {
  SegmentPostings walked = open_docs(w_.postings);
  std::vector<uint32_t> docs;
  for (uint32_t d = walked.doc(); d != END_OF_DOCS; d = walked.advance()) docs.push_back(d);
  ASSERT_EQ(docs.size(), 128u);
  EXPECT_EQ(docs.back(), 127u);
  // The end marker looks the same for a finished and a broken list; error() tells them apart.
  EXPECT_TRUE(walked.error().has_value());
  EXPECT_EQ(walked.advance(), END_OF_DOCS);

  // Seeking into the damaged block finds nothing either ...
  SegmentPostings into = open_docs(w_.postings);
  // The skip entry's last id, 1127, is not below 1000, so block 2 has to be decoded.
  EXPECT_EQ(into.seek(1000), END_OF_DOCS);
  EXPECT_TRUE(into.error().has_value());
  // ... while a seek that its skip entry lets pass over it never decodes it.
  SegmentPostings over = open_docs(w_.postings);
  // 1150 is above 1127, so block 2 is passed over. The tail builds its ids from the 1127 in the
  // skip entry and not from decoded values, so it still comes out right.
  EXPECT_EQ(over.seek(1150), 1150u);
  EXPECT_FALSE(over.error().has_value());
}

}  // namespace
}  // namespace fulmex::postings
