// Test-only stand-ins for the segment reader and the term weight.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "fulmex/src/indexer/deletes/delete_apply.h"
#include "fulmex/src/indexer/deletes/delete_file.h"

namespace fulmex::indexer::deletes::testing {

// A segment's document count and the alive set of its delete file.
class FakeReader final : public DeleteReader {
 public:
  FakeReader(std::uint32_t max_doc, std::optional<bitpacker::ReadOnlyBitSet> alive)
      : max_doc_(max_doc), alive_(std::move(alive)) {}
  std::uint32_t max_doc() const override { return max_doc_; }
  const bitpacker::ReadOnlyBitSet* alive_bitset() const override {
    return alive_ ? &*alive_ : nullptr;
  }

 private:
  std::uint32_t max_doc_;
  std::optional<bitpacker::ReadOnlyBitSet> alive_;
};

// Opens a FakeReader from the segment's meta and delete file; counts opens.
inline OpenDeleteReader fake_reader_opener(std::shared_ptr<std::atomic<int>> opens = nullptr) {
  return [opens](const index::Segment& segment) -> Result<std::unique_ptr<DeleteReader>> {
    if (opens) ++*opens;
    VORN_ASSIGN_OR_RETURN(auto alive, read_delete_file(segment));
    return std::unique_ptr<DeleteReader>(
        std::make_unique<FakeReader>(segment.meta().max_doc(), std::move(alive)));
  };
}

// Matches a fixed list of documents in every segment, handed out in buffers
// of at most 64 ids as the real postings do; or fails.
class FakeWeight final : public DeleteWeight {
 public:
  explicit FakeWeight(std::vector<std::uint32_t> docs) : docs_(std::move(docs)) {}
  static std::unique_ptr<FakeWeight> failing() {
    auto w = std::make_unique<FakeWeight>(std::vector<std::uint32_t>{});
    w->fail_ = true;
    return w;
  }
  Result<void> for_each_no_score(const DeleteReader&, const DocIdsCallback& fn) const override {
    if (fail_) return FulmexError::internal_error("postings unreadable");
    for (std::size_t i = 0; i < docs_.size(); i += 64) {
      const std::size_t n = std::min<std::size_t>(64, docs_.size() - i);
      fn(std::span<const std::uint32_t>(docs_).subspan(i, n));
    }
    return {};
  }

 private:
  std::vector<std::uint32_t> docs_;
  bool fail_ = false;
};

inline DeleteOperation delete_docs(Opstamp opstamp, std::vector<std::uint32_t> docs) {
  return DeleteOperation{opstamp, std::make_unique<FakeWeight>(std::move(docs))};
}

}  // namespace fulmex::indexer::deletes::testing
