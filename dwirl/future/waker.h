// The poll/waker core: a type-erased waker, the poll context that carries it,
// and the poll result.
//
// A waker is one data word and a table of four operations (clone, wake, wake
// by reference, drop). Whoever finds a future not ready keeps a clone of the
// context's waker and fires it when the future can make progress; the owner
// of the future then polls it again. Wakers may be cloned, fired and dropped
// on any thread.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>

namespace dwirl::future {

struct RawWakerVTable;

struct RawWaker {
  const void* data = nullptr;
  const RawWakerVTable* vtable = nullptr;
};

struct RawWakerVTable {
  RawWaker (*clone)(const void* data);
  void (*wake)(const void* data);         // consumes the waker's share
  void (*wake_by_ref)(const void* data);  // keeps it
  void (*drop)(const void* data);
};

// Owns one share of whatever the raw waker points at. Copying clones, the
// destructor drops. A moved-from waker is empty and does nothing.
class Waker {
 public:
  Waker() = default;
  // Adopts `raw`'s share.
  static Waker from_raw(RawWaker raw) { return Waker(raw); }
  // A waker whose operations do nothing.
  static Waker noop();

  Waker(const Waker& other) : raw_(other.raw_.vtable ? other.raw_.vtable->clone(other.raw_.data) : RawWaker{}) {}
  Waker(Waker&& other) noexcept : raw_(std::exchange(other.raw_, RawWaker{})) {}
  Waker& operator=(const Waker& other) {
    if (this != &other) *this = Waker(other);
    return *this;
  }
  Waker& operator=(Waker&& other) noexcept {
    if (this != &other) {
      reset();
      raw_ = std::exchange(other.raw_, RawWaker{});
    }
    return *this;
  }
  ~Waker() { reset(); }

  // Fires the waker and gives up its share.
  void wake() && {
    RawWaker raw = std::exchange(raw_, RawWaker{});
    if (raw.vtable) raw.vtable->wake(raw.data);
  }
  void wake_by_ref() const {
    if (raw_.vtable) raw_.vtable->wake_by_ref(raw_.data);
  }
  // True when both wake the same thing, so a stored clone need not be renewed.
  bool will_wake(const Waker& other) const {
    return raw_.data == other.raw_.data && raw_.vtable == other.raw_.vtable;
  }
  bool empty() const { return raw_.vtable == nullptr; }
  // Gives up ownership without dropping (the caller takes the share over).
  RawWaker into_raw() && { return std::exchange(raw_, RawWaker{}); }
  const RawWaker& raw() const { return raw_; }

 private:
  explicit Waker(RawWaker raw) : raw_(raw) {}
  void reset() {
    RawWaker raw = std::exchange(raw_, RawWaker{});
    if (raw.vtable) raw.vtable->drop(raw.data);
  }
  RawWaker raw_;
};

// What a poll sees: the waker to keep when not ready. Valid for one poll.
class Context {
 public:
  explicit Context(const Waker& waker) : waker_(&waker) {}
  const Waker& waker() const { return *waker_; }

 private:
  const Waker* waker_;
};

struct PendingT {};
inline constexpr PendingT Pending{};

// The result of one poll: ready with a value, or pending.
template <typename T>
class [[nodiscard]] Poll {
 public:
  Poll(PendingT) {}  // NOLINT(google-explicit-constructor)
  static Poll ready(T value) {
    Poll p(Pending);
    p.value_.emplace(std::move(value));
    return p;
  }
  bool is_ready() const { return value_.has_value(); }
  bool is_pending() const { return !value_.has_value(); }
  // Precondition: is_ready().
  T take() { return std::move(*value_); }

 private:
  std::optional<T> value_;
};

template <>
class [[nodiscard]] Poll<void> {
 public:
  Poll(PendingT) {}  // NOLINT(google-explicit-constructor)
  static Poll ready() {
    Poll p(Pending);
    p.ready_ = true;
    return p;
  }
  bool is_ready() const { return ready_; }
  bool is_pending() const { return !ready_; }
  void take() {}

 private:
  bool ready_ = false;
};

// Anything the runner can poll: `poll(Context&)` giving a `Poll<...>`.
template <typename F>
concept Future = requires(F& f, Context& cx) {
  { f.poll(cx).is_ready() } -> std::convertible_to<bool>;
};

template <Future F>
using FutureOutput = decltype(std::declval<F&>().poll(std::declval<Context&>()).take());

}  // namespace dwirl::future
