/*
 * Exercises slices over buffers in which each byte equals its offset, so the bytes read show
 * directly which absolute range was used. The tests cover nested cuts, splits, empty slices and
 * reads that share memory, then the lifetime of the owner behind a slice. The last two feed
 * similar bad offsets to the checked and the aborting forms, which must answer with errors and
 * with aborts respectively.
 */
#include "fulmex/ownedbytes/file_slice.h"

#include <limits>
#include <memory>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "fulmex/common/has_len.h"

namespace fulmex::ownedbytes {
namespace {

// Fails at compile time if FileSlice stops meeting the HasLen concept.
static_assert(common::HasLen<FileSlice>);

using Bytes = std::vector<uint8_t>;

// Values wrap after 255, so a byte identifies its offset only in buffers of up to 256 bytes.
Bytes iota_bytes(size_t n) {
  Bytes b(n);
  std::iota(b.begin(), b.end(), uint8_t{0});
  return b;
}

Bytes to_vec(const OwnedBytes& b) { return Bytes(b.as_span().begin(), b.as_span().end()); }

Bytes read_all(const FileSlice& s) {
  IoResult<OwnedBytes> r = s.read_bytes();
  EXPECT_TRUE(r.ok());
  return to_vec(*r);
}

// A handle whose reads fail, standing in for a file that went bad.
class FailingHandle final : public FileHandle {
 public:
  // A nonzero length lets the test cut this handle before any read happens.
  uint64_t len() const override { return 10; }
  std::string debug_string() const override { return "FailingHandle"; }
  IoResult<OwnedBytes> read_bytes(ByteRange) const override {
    return common::IoError::from_errno(5);
  }
};

TEST(FileSliceTest, SubSliceOffsetsAreRelativeToTheSlice) {
  FileSlice file = FileSlice::from(iota_bytes(200));
  // Starting at 100 makes relative and absolute offsets differ, so mixing them up shows in the
  // results.
  FileSlice inner = file.sub_slice(100, std::nullopt);
  EXPECT_EQ(inner.range(), (ByteRange{100, 200}));
  EXPECT_EQ(to_vec(*inner.read_bytes_slice({0, 4})), (Bytes{100, 101, 102, 103}));

  // Offsets are relative to inner and abs is the expected range in the handle; 100..100 is the
  // empty cut exactly at the end.
  struct Case { std::optional<uint64_t> from, to; ByteRange abs; };
  const std::vector<Case> table = {
      {10, 20, {110, 120}},
      {10, std::nullopt, {110, 200}},
      {std::nullopt, 20, {100, 120}},
      {std::nullopt, std::nullopt, {100, 200}},
      {100, 100, {200, 200}},
  };
  for (const Case& c : table) {
    FileSlice s = inner.sub_slice(c.from, c.to);
    EXPECT_EQ(s.range(), c.abs);
    EXPECT_EQ(s.len(), c.abs.end - c.abs.start);
    EXPECT_EQ(s.handle(), file.handle());  // shared, not copied
  }
  EXPECT_EQ(inner.slice_to(3).range(), (ByteRange{100, 103}));
  EXPECT_EQ(inner.slice_from(98).range(), (ByteRange{198, 200}));
  // Slicing a slice of a slice keeps adding offsets.
  EXPECT_EQ(read_all(inner.slice({5, 9}).slice({1, 3})), (Bytes{106, 107}));
}

TEST(FileSliceTest, SplitAtTheEdges) {
  // The slice holds bytes 2 to 6, so splitting at 0 and at 5 hits both edges.
  FileSlice s = FileSlice::from(iota_bytes(10)).slice({2, 7});
  auto [l0, r0] = s.split(0);
  EXPECT_TRUE(l0.is_empty());
  EXPECT_EQ(read_all(r0), (Bytes{2, 3, 4, 5, 6}));
  auto [l5, r5] = s.split(5);
  EXPECT_EQ(read_all(l5), (Bytes{2, 3, 4, 5, 6}));
  EXPECT_TRUE(r5.is_empty());
  // Taking 2 bytes off a length of 5 is the same as split(3).
  auto [body, tail] = s.split_from_end(2);
  EXPECT_EQ(read_all(body), (Bytes{2, 3, 4}));
  EXPECT_EQ(read_all(tail), (Bytes{5, 6}));
}

TEST(FileSliceTest, EmptySliceReadsAsEmpty) {
  // The default handle and a handle over an empty vector must behave alike.
  for (const FileSlice& s : {FileSlice::empty(), FileSlice(), FileSlice::from(Bytes{})}) {
    EXPECT_EQ(s.len(), 0u);
    EXPECT_EQ(s.num_bytes(), 0u);
    EXPECT_TRUE(s.is_empty());
    // A range ending at 0 does not exceed length 0, so this read is valid and must not abort.
    IoResult<OwnedBytes> r = s.read_bytes_slice({0, 0});
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->is_empty());
  }
}

TEST(FileSliceTest, ReadingDoesNotCopy) {
  OwnedBytes bytes(iota_bytes(16));
  FileSlice s = FileSlice::from(bytes).slice({4, 12});
  IoResult<OwnedBytes> r = s.read_bytes_slice({1, 3});
  ASSERT_TRUE(r.ok());
  // The slice starts at 4 and the read at 1 within it, hence 5 bytes into the original memory.
  EXPECT_EQ(r->data(), bytes.data() + 5);
  EXPECT_EQ(r->owner(), bytes.owner());
}

TEST(FileSliceTest, HandleErrorIsReturnedUnchanged) {
  FileSlice s(std::make_shared<FailingHandle>());
  // Cutting touches only offsets, so the failure surfaces at the read.
  IoResult<OwnedBytes> r = s.slice({2, 8}).read_bytes();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), common::IoError::from_errno(5));
  EXPECT_EQ(s.debug_string(), "FileSlice { data: FailingHandle, start: 0, end: 10 }");
}

TEST(FileSliceTest, MapIsReleasedWithTheLastSliceButABufferKeepsItAlive) {
  int releases = 0;
  auto* storage = new Bytes(iota_bytes(32));
  // The deleter counts its calls, which shows both when the memory is freed and that it is freed
  // once.
  std::shared_ptr<const void> owner(storage, [&releases](const Bytes* p) {
    ++releases;
    delete p;
  });
  OwnedBytes mapped(std::move(owner), std::span<const uint8_t>(*storage));
  FileSlice file = FileSlice::from(std::move(mapped));
  // The read covers [8, 16) and its second half starts at 12. The temporaries die with this
  // statement, leaving file and kept as the holders of the memory.
  OwnedBytes kept = file.slice({8, 16}).read_bytes().value().split(4).second;
  // Dropping the file's handle must not free the memory, since kept shares the owner directly.
  file = FileSlice::empty();
  EXPECT_EQ(releases, 0);
  EXPECT_EQ(to_vec(kept), (Bytes{12, 13, 14, 15}));
  kept = OwnedBytes::empty();
  EXPECT_EQ(releases, 1);
}

TEST(FileSliceTest, CheckedFormsTurnBadOffsetsIntoErrors) {
  FileSlice s = FileSlice::from(iota_bytes(10)).slice({2, 6});
  const uint64_t huge = std::numeric_limits<uint64_t>::max();
  // The slice is [2, 6) with length 4, so 4..4 is a valid empty cut. The huge offsets would wrap
  // around when added to the start if the sum were not clamped.
  struct Case { std::optional<uint64_t> from, to; bool ok; };
  const std::vector<Case> table = {
      {0, 4, true}, {4, 4, true}, {5, std::nullopt, false}, {3, 2, false},
      {std::nullopt, 5, false}, {huge, std::nullopt, false}, {1, huge, false},
  };
  for (const Case& c : table) {
    IoResult<FileSlice> r = s.checked_sub_slice(c.from, c.to);
    EXPECT_EQ(r.ok(), c.ok);
    if (!r.ok()) {
      EXPECT_EQ(r.error().kind(), common::IoError::Kind::kInvalidData);
    }
  }
  IoResult<FileSlice> bad = s.checked_sub_slice(3, 9);
  ASSERT_FALSE(bad.ok());
  // The text shows the relative offsets 3..9, not the absolute 5..11.
  EXPECT_EQ(bad.error().to_string(), "byte range 3..9 lies outside a file slice of length 4");
  EXPECT_FALSE(s.checked_split(5).ok());
  EXPECT_TRUE(s.checked_split(4).ok());
  EXPECT_FALSE(s.checked_read_bytes_slice({0, 5}).ok());
  EXPECT_FALSE(s.checked_read_bytes_slice({3, 2}).ok());
  // Relative 1..3 is absolute [3, 5), hence bytes 3 and 4.
  EXPECT_EQ(to_vec(*s.checked_read_bytes_slice({1, 3})), (Bytes{3, 4}));
}

TEST(FileSliceDeathTest, BadCutsAbortWithTheChecksInOrder) {
  FileSlice s = FileSlice::from(iota_bytes(10)).slice({2, 6});  // length 4
  // The start check comes first even when the end is also wrong.
  EXPECT_DEATH(s.sub_slice(5, 3), "assertion failed: start <= orig_range.end");
  EXPECT_DEATH(s.sub_slice(3, 2), "assertion failed: end >= start");
  EXPECT_DEATH(s.sub_slice(1, 5), "assertion failed: end <= orig_range.end");
  // Both halves would be out of range; the left cut runs first, so its end check is the one
  // reported.
  EXPECT_DEATH(s.split(5), "assertion failed: end <= orig_range.end");
  // An unclamped sum would be 1 and pass the start check.
  EXPECT_DEATH(s.sub_slice(std::numeric_limits<uint64_t>::max(), std::nullopt),
               "assertion failed: start <= orig_range.end");
  // The expected text is a regular expression, so the literal parentheses are escaped.
  EXPECT_DEATH(s.read_bytes_slice({0, 5}),
               "end of requested range exceeds the fileslice length \\(5 > 4\\)");
  EXPECT_DEATH(FileSlice::empty().read_bytes_slice({0, 1}),
               "end of requested range exceeds the fileslice length \\(1 > 0\\)");
}

}  // namespace
}  // namespace fulmex::ownedbytes
