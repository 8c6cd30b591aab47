/*
 * Checks that cutting a buffer yields the right bytes without copying and that the memory lives
 * exactly as long as its last piece. Buffers hold bytes equal to their offsets, so contents reveal
 * positions, and pointer comparisons prove the sharing. Bad offsets are tried both on the checked
 * forms, which return errors, and on the plain ones, which abort.
 */
#include "fulmex/ownedbytes/owned_bytes.h"

#include <memory>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "fulmex/common/has_len.h"

namespace fulmex::ownedbytes {
namespace {

// Fails at compile time if OwnedBytes stops meeting the HasLen concept.
static_assert(common::HasLen<OwnedBytes>);

using Bytes = std::vector<uint8_t>;

Bytes iota_bytes(size_t n) {
  Bytes b(n);
  std::iota(b.begin(), b.end(), uint8_t{0});
  return b;
}

Bytes to_vec(const OwnedBytes& b) { return Bytes(b.as_span().begin(), b.as_span().end()); }

// An owner that counts its releases, standing in for a memory map.
struct CountingOwner {
  // The deleter writes through releases, so that counter must outlive every piece cut from the
  // returned buffer.
  static OwnedBytes make(const Bytes& content, int* releases) {
    auto* storage = new Bytes(content);
    std::shared_ptr<const void> owner(storage, [releases](const Bytes* p) {
      ++*releases;
      delete p;
    });
    return OwnedBytes(std::move(owner), std::span<const uint8_t>(*storage));
  }
};

TEST(OwnedBytesTest, SplitAtEveryEdge) {
  OwnedBytes b(iota_bytes(5));
  // Covers both edges, where one half is empty, and a cut in the middle.
  struct Case { size_t mid; Bytes left; Bytes right; };
  const std::vector<Case> table = {
      {0, {}, {0, 1, 2, 3, 4}},
      {2, {0, 1}, {2, 3, 4}},
      {5, {0, 1, 2, 3, 4}, {}},
  };
  for (const Case& c : table) {
    auto [left, right] = b.split(c.mid);
    EXPECT_EQ(to_vec(left), c.left) << c.mid;
    EXPECT_EQ(to_vec(right), c.right) << c.mid;
    // No copy: both halves point into the original memory.
    EXPECT_EQ(left.data(), b.data());
    EXPECT_EQ(right.data(), b.data() + c.mid);
  }
  // Two bytes off the back of five leaves the cut at 3.
  auto [front, back] = b.rsplit(2);
  EXPECT_EQ(to_vec(front), (Bytes{0, 1, 2}));
  EXPECT_EQ(to_vec(back), (Bytes{3, 4}));
}

TEST(OwnedBytesTest, ConsumingFromTheFront) {
  OwnedBytes b(iota_bytes(6));
  // The buffer shrinks from 2..5 to just 5 as advance(3) hands out 2, 3 and 4; the final drop
  // empties it without aborting.
  b.drop_front(2);
  EXPECT_EQ(to_vec(b), (Bytes{2, 3, 4, 5}));
  OwnedBytes prefix = b.advance(3);
  EXPECT_EQ(to_vec(prefix), (Bytes{2, 3, 4}));
  EXPECT_EQ(to_vec(b), (Bytes{5}));
  b.drop_front(1);
  EXPECT_TRUE(b.is_empty());
  EXPECT_EQ(to_vec(OwnedBytes(iota_bytes(6)).read_bytes({1, 3})), (Bytes{1, 2}));
}

TEST(OwnedBytesTest, EmptyBufferHasNoOwnerAndLengthZero) {
  OwnedBytes e = OwnedBytes::empty();
  EXPECT_EQ(e.len(), 0u);
  EXPECT_TRUE(e.is_empty());
  // Even an empty buffer has a usable pointer, here into static storage, which is why it needs no
  // owner.
  EXPECT_NE(e.data(), nullptr);
  EXPECT_EQ(e.owner(), nullptr);
  // Splitting at 0 is valid on an empty buffer because the cut point equals the length.
  auto [l, r] = e.split(0);
  EXPECT_TRUE(l.is_empty() && r.is_empty());
}

TEST(OwnedBytesTest, OwnerIsReleasedWithTheLastPiece) {
  int releases = 0;
  {
    // Declared outside the inner block so that it outlives the buffer it is cut from.
    OwnedBytes piece;
    {
      OwnedBytes whole = CountingOwner::make(iota_bytes(8), &releases);
      // The unused first half dies with this statement, so once whole goes out of scope piece is
      // the sole holder.
      piece = whole.split(4).second;
    }
    EXPECT_EQ(releases, 0);
    EXPECT_EQ(to_vec(piece), (Bytes{4, 5, 6, 7}));
  }
  // Exactly one release shows that the pieces shared one owner.
  EXPECT_EQ(releases, 1);
}

TEST(OwnedBytesTest, CheckedFormsReportBadOffsets) {
  OwnedBytes b(iota_bytes(4));
  EXPECT_TRUE(b.checked_split(4).ok());
  // The length is 4, so 5 is the smallest split point that fails; 4 succeeds with an empty right
  // half.
  IoResult<std::pair<OwnedBytes, OwnedBytes>> bad_split = b.checked_split(5);
  ASSERT_FALSE(bad_split.ok());
  EXPECT_EQ(bad_split.error().kind(), common::IoError::Kind::kInvalidData);
  EXPECT_EQ(bad_split.error().to_string(), "byte range 0..5 lies outside a buffer of length 4");
  // Both offsets lie within the buffer, so only the reversed order makes this fail.
  EXPECT_FALSE(b.checked_read_bytes({3, 2}).ok());
  EXPECT_FALSE(b.checked_read_bytes({0, 5}).ok());
  // An empty range exactly at the end is valid and yields no bytes.
  EXPECT_EQ(to_vec(*b.checked_read_bytes({4, 4})), Bytes{});
}

// Each death assertion runs its statement in a child process, so b is unchanged from one to the
// next.
TEST(OwnedBytesDeathTest, CallerErrorsAbortWithTheirTexts) {
  OwnedBytes b(iota_bytes(3));
  EXPECT_DEATH(b.split(4), "mid > len");
  EXPECT_DEATH(b.drop_front(4), "mid > len");
  EXPECT_DEATH(b.advance(4), "mid > len");
  EXPECT_DEATH(b.rsplit(4), "right_len > len");
  EXPECT_DEATH(b.read_bytes({0, 4}), "out of bounds");
  // The reversed range lies within bounds but is rejected with the same text as an overlong one.
  EXPECT_DEATH(b.read_bytes({2, 1}), "out of bounds");
}

}  // namespace
}  // namespace fulmex::ownedbytes
