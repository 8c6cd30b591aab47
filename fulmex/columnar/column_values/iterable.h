// `Iterable<T>`: a sequence that can be traversed again from its first item.
// The value writers read their input twice (statistics and codec estimates,
// then the chosen codec), so merged inputs are produced lazily per traversal
// instead of being held in memory. Items come in batches to keep the cost of
// the virtual call off the per-value path.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <span>

namespace fulmex::columnar::column_values {

template <typename T>
class Cursor {
 public:
  virtual ~Cursor() = default;
  // Copies the next items into `out` (non-empty) and returns how many;
  // 0 only at the end.
  virtual size_t next_batch(std::span<T> out) = 0;
  // The next items, at most scratch.size() of them: a view into the source
  // when it holds them in memory, else copied into `scratch`. Empty only at
  // the end. Valid until the next call.
  virtual std::span<const T> next_chunk(std::span<T> scratch) {
    return scratch.first(next_batch(scratch));
  }
};

template <typename T>
class Iterable {
 public:
  virtual ~Iterable() = default;
  // A new traversal from the first item. The cursor borrows this iterable
  // and must not outlive it.
  virtual std::unique_ptr<Cursor<T>> boxed_iter() const = 0;
};

// An in-memory array seen as an Iterable; borrows the array, which must
// outlive it and its cursors.
template <typename T>
class SpanIterable final : public Iterable<T> {
 public:
  explicit SpanIterable(std::span<const T> items) : items_(items) {}

  std::unique_ptr<Cursor<T>> boxed_iter() const override {
    return std::make_unique<SpanCursor>(items_);
  }

 private:
  class SpanCursor final : public Cursor<T> {
   public:
    explicit SpanCursor(std::span<const T> rest) : rest_(rest) {}
    size_t next_batch(std::span<T> out) override {
      size_t n = std::min(out.size(), rest_.size());
      std::copy_n(rest_.begin(), n, out.begin());
      rest_ = rest_.subspan(n);
      return n;
    }
    std::span<const T> next_chunk(std::span<T> scratch) override {
      std::span<const T> chunk = rest_.first(std::min(scratch.size(), rest_.size()));
      rest_ = rest_.subspan(chunk.size());
      return chunk;
    }

   private:
    std::span<const T> rest_;
  };

  std::span<const T> items_;
};

// Calls fn(item) for every item of one fresh traversal of `items`.
template <typename T, typename Fn>
void for_each_item(const Iterable<T>& items, Fn&& fn) {
  std::unique_ptr<Cursor<T>> cursor = items.boxed_iter();
  T scratch[256];
  for (auto chunk = cursor->next_chunk(scratch); !chunk.empty(); chunk = cursor->next_chunk(scratch)) {
    for (const T& item : chunk) fn(item);
  }
}

}  // namespace fulmex::columnar::column_values
