/*
 * Checks the store's exact bytes as well as its round trip. Infos are serialized into a vector,
 * split() separates metas from bits so that widths and records can be compared directly, and the
 * same bytes are opened again to read every ordinal back. Further tests cover block boundaries,
 * offsets too wide to read, oversized ranges and damaged stores. Apart from the tests of width and
 * range limits, the infos must have contiguous ranges, because a decoded end is the next info's
 * start.
 */
#include "fulmex/src/termdict/term_info_store.h"

#include <gtest/gtest.h>

#include <random>

namespace fulmex::termdict {
namespace {

TermInfo info(uint32_t df, uint64_t ps, uint64_t pe, uint64_t qs, uint64_t qe) {
  return TermInfo{df, {ps, pe}, {qs, qe}};
}

// The count returned by serialize() must equal the bytes written, since the section records that
// number as the store's length.
std::vector<uint8_t> serialize(const std::vector<TermInfo>& infos) {
  TermInfoStoreWriter w;
  for (const TermInfo& t : infos) EXPECT_TRUE(w.write_term_info(t).ok());
  common::VecWriter out;
  auto n = w.serialize(out);
  EXPECT_TRUE(n.ok());
  EXPECT_EQ(*n, out.bytes().size());
  return std::move(out).take();
}

// Store bytes: [L u64][count u64][metas][bits].
struct Parts {
  std::vector<uint8_t> metas, bits;
};
// Trusts the length in the first eight bytes, so it suits stores fresh from the writer, not
// damaged ones.
Parts split(const std::vector<uint8_t>& store) {
  uint64_t meta_len = 0;
  for (int i = 0; i < 8; ++i) meta_len |= uint64_t{store[i]} << (8 * i);
  return {{store.begin() + 16, store.begin() + 16 + static_cast<long>(meta_len)},
          {store.begin() + 16 + static_cast<long>(meta_len), store.end()}};
}

TermInfoStore open(std::vector<uint8_t> bytes) {
  auto s = TermInfoStore::open(ownedbytes::OwnedBytes(std::move(bytes)));
  EXPECT_TRUE(s.ok()) << s.error().to_string();
  return *std::move(s);
}

// The widths follow from the largest values: doc_freq 5 needs 3 bits, postings end 200 - 100 = 100
// needs 7 and positions end 40 needs 6. Two records of 16 bits and a closing one of 13 make 45
// bits, so 6 bytes.
TEST(TermInfoStoreTest, ThreeTermBlockBytes) {
  const std::vector<TermInfo> infos = {info(2, 100, 130, 0, 10), info(1, 130, 140, 10, 12),
                                       info(5, 140, 200, 12, 40)};
  const auto bytes = serialize(infos);
  const Parts p = split(bytes);
  const std::vector<uint8_t> meta = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x64,
                                     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1E, 0x00, 0x00, 0x00, 0x00, 0x00,
                                     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x03, 0x07, 0x06};
  EXPECT_EQ(p.metas, meta);
  EXPECT_EQ(p.bits, (std::vector<uint8_t>{0x1E, 0x25, 0x28, 0xA6, 0x64, 0x14}));
  const TermInfoStore store = open(bytes);
  ASSERT_EQ(store.num_terms(), 3u);
  for (size_t i = 0; i < infos.size(); ++i) EXPECT_EQ(store.get(i), infos[i]) << i;
}

TEST(TermInfoStoreTest, WidthsOfSmallBlocks) {
  struct Case {
    const char* name;
    std::vector<TermInfo> infos;
    std::array<uint8_t, 3> widths;  // doc_freq, postings, positions
    std::vector<uint8_t> bits;
  };
  // In the second case the doc_freq of 9 belongs to the reference and adds no width; start 1 and
  // end 2 in two bits each give 1 + (2 << 2) = 9. In the third, 300 sets 9 bits, so two 11-bit
  // records and a 2-bit end fill exactly 3 bytes.
  const Case cases[] = {
      {"one term: end record only", {info(7, 0, 5, 0, 0)}, {0, 3, 0}, {0x05}},
      {"only the reference has a doc_freq", {info(9, 0, 1, 0, 0), info(0, 1, 2, 0, 0)}, {0, 2, 0}, {0x09}},
      {"largest doc_freq sets the width",
       {info(1, 0, 1, 0, 0), info(300, 1, 2, 0, 0), info(2, 2, 3, 0, 0)},
       {9, 2, 0},
       {0xB1, 0x54, 0xC0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = serialize(c.infos);
    const Parts p = split(bytes);
    ASSERT_EQ(p.metas.size(), 39u);
    EXPECT_EQ(p.metas[36], c.widths[0]);
    EXPECT_EQ(p.metas[37], c.widths[1]);
    EXPECT_EQ(p.metas[38], c.widths[2]);
    EXPECT_EQ(p.bits, c.bits);
    const TermInfoStore store = open(bytes);
    for (size_t i = 0; i < c.infos.size(); ++i) EXPECT_EQ(store.get(i), c.infos[i]) << i;
  }
}

// Contiguous ranges of random lengths, doc_freqs up to 2^20.
std::vector<TermInfo> random_infos(size_t n, uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<TermInfo> out;
  // Postings start at 8 rather than 0, so a reader that forgot to add the reference's start would
  // fail.
  uint64_t p = 8, q = 0;
  for (size_t i = 0; i < n; ++i) {
    // At least a third of the positions ranges are expected to be empty, giving neighbouring
    // records with equal starts.
    const uint64_t pl = rng() % 5000, ql = rng() % 3 == 0 ? 0 : rng() % 70000;
    out.push_back(info(static_cast<uint32_t>(rng() % (1u << 20)), p, p + pl, q, q + ql));
    p += pl;
    q += ql;
  }
  return out;
}

TEST(TermInfoStoreTest, BlockBoundaries) {
  // 255 leaves the block one short and 256 fills it exactly. 257 and 513 end with a block holding
  // just its reference and a closing record, and 2000 gives seven full blocks and one of 208.
  for (size_t n : {255u, 256u, 257u, 513u, 2000u}) {
    SCOPED_TRACE(n);
    const auto infos = random_infos(n, static_cast<uint32_t>(n));
    const auto bytes = serialize(infos);
    EXPECT_EQ(split(bytes).metas.size(), 39 * ((n + 255) / 256));
    const TermInfoStore store = open(bytes);
    ASSERT_EQ(store.num_terms(), n);
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(store.get(i), infos[i]) << i;
  }
  // The 257th term is block 1's reference, stored whole in its meta.
  const auto infos = random_infos(257, 1);
  const Parts p = split(serialize(infos));
  ASSERT_EQ(p.metas.size(), 78u);
  EXPECT_EQ(TermInfoBlockMeta::deserialize(p.metas.data() + 39).ref_term_info, infos[256]);
}

TEST(TermInfoStoreTest, WideOffsetsAreWrittenAs64BitsAndRefusedByReaders) {
  // The gap between the two ranges makes the relative end 2^57 + 5, which needs 58 bits and is
  // therefore written with 64. Writing succeeds because each range is only 5 bytes long; opening
  // is what fails.
  const uint64_t far = uint64_t{1} << 57;
  const auto bytes = serialize({info(1, 0, 5, 0, 0), info(1, far, far + 5, 0, 0)});
  const Parts p = split(bytes);
  EXPECT_EQ(p.metas[37], 64);
  // One record of 64 + 1 bits and a closing one of 64 make 129 bits, rounded up to 17 bytes.
  EXPECT_EQ(p.bits.size(), (64 + 1 + 64 + 7) / 8);
  auto store = TermInfoStore::open(ownedbytes::OwnedBytes(bytes));
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().kind(), common::IoError::Kind::kInvalidData);
}

TEST(TermInfoStoreTest, RangesOf4GiBAreRefused) {
  TermInfoStoreWriter w;
  // The largest length that still fits the meta's four-byte field. One byte more is refused below,
  // for postings and then for positions.
  EXPECT_TRUE(w.write_term_info(info(1, 0, 0xFFFF'FFFF, 0, 0)).ok());
  auto r = w.write_term_info(info(1, 0, uint64_t{1} << 32, 0, 0));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), common::IoError::Kind::kInvalidInput);
  EXPECT_FALSE(w.write_term_info(info(1, 0, 0, 5, 5 + (uint64_t{1} << 32))).ok());
}

TEST(TermInfoStoreTest, SelfContradictingStoresFailToOpen) {
  // 300 terms make two blocks, so the metas take 78 bytes and the second one starts at 16 + 39.
  const auto good = serialize(random_infos(300, 3));
  // Takes the bytes by value, so each case damages its own copy. The loop stops at the end of the
  // vector, so a wrong offset is reported as a failure and writes nothing outside it.
  auto set_u64 = [](std::vector<uint8_t> b, size_t at, uint64_t v) {
    if (at + 8 > b.size()) ADD_FAILURE() << "offset " << at << " outside the store";
    for (size_t i = 0; i < 8 && at + i < b.size(); ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
    return b;
  };
  auto with_byte = [](std::vector<uint8_t> b, size_t at, uint8_t v) {
    b[at] = v;
    return b;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    common::IoError::Kind kind;
  };
  // Each case breaks one check of open(). A length of 77 is no multiple of 39, and 600 terms would
  // need three metas where two exist. The offset case hits the first field of the second meta, so
  // the check has to go beyond block 0. 57 is the smallest width above the readable 56.
  const Case cases[] = {
      {"shorter than 16", std::vector<uint8_t>(15, 0), common::IoError::Kind::kUnexpectedEof},
      {"metas beyond the store", set_u64(good, 0, good.size()), common::IoError::Kind::kInvalidData},
      {"metas not a multiple of 39", set_u64(good, 0, 77), common::IoError::Kind::kInvalidData},
      {"term count without metas", set_u64(good, 8, 600), common::IoError::Kind::kInvalidData},
      {"huge term count", set_u64(good, 8, ~uint64_t{0}), common::IoError::Kind::kInvalidData},
      {"record offset beyond the bits", set_u64(good, 16 + 39, good.size()), common::IoError::Kind::kInvalidData},
      {"width 57", with_byte(good, 16 + 36, 57), common::IoError::Kind::kInvalidData},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = TermInfoStore::open(ownedbytes::OwnedBytes(c.bytes));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind(), c.kind);
  }
}

}  // namespace
}  // namespace fulmex::termdict
