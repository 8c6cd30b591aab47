// A budget of bytes between two stages, beside the entry bound of the
// channel that joins them: the sending stage takes credit for what it is
// about to hand over, and the credit goes back when the value that carries
// it is destroyed, wherever that happens (the receiving stage done with it,
// a channel whose receiver is gone dropping its queue, a failed send handing
// the value back). So a stage whose entries vary in size from bytes to
// megabytes holds what its settings say, not its entry count times the
// largest entry.
//
// A request larger than the whole budget is granted once nothing else is
// held: a huge value waits for its turn, alone, but never for ever. Waiters
// are served in arrival order, and a request does not overtake one that
// waits, so a large request is not starved by a stream of small ones.
//
// A budget may be shared by tasks of several runtimes (execution contexts).
// A request parked when its runtime shuts down is dropped then, with the
// runtime's other pending work: it takes nothing, and no later grant posts
// into the runtime that is gone.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "vorn_system/async/detail/wake.h"

namespace vorn::system::async {

class ByteBudget;

// Bytes taken from a budget, given back when the credit is destroyed or
// released; move-only. A default credit holds nothing. It keeps its budget
// alive, so it may outlive every other user of the budget.
class ByteCredit {
 public:
  ByteCredit() = default;
  ByteCredit(ByteCredit&& o) noexcept : budget_(std::move(o.budget_)), bytes_(std::exchange(o.bytes_, 0)) {}
  ByteCredit& operator=(ByteCredit&& o) noexcept {
    if (this != &o) {
      release();
      budget_ = std::move(o.budget_);
      bytes_ = std::exchange(o.bytes_, 0);
    }
    return *this;
  }
  ByteCredit(const ByteCredit&) = delete;
  ByteCredit& operator=(const ByteCredit&) = delete;
  ~ByteCredit() { release(); }

  std::size_t bytes() const { return bytes_; }
  // Gives the bytes back now; the credit then holds nothing.
  void release();

 private:
  friend class ByteBudget;
  ByteCredit(std::shared_ptr<ByteBudget> budget, std::size_t bytes) : budget_(std::move(budget)), bytes_(bytes) {}

  std::shared_ptr<ByteBudget> budget_;
  std::size_t bytes_ = 0;
};

// Shared by its users and the credits it gave; thread-safe.
class ByteBudget : public std::enable_shared_from_this<ByteBudget> {
 public:
  // Precondition: capacity >= 1.
  static std::shared_ptr<ByteBudget> create(std::size_t capacity);

  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  // `bytes` of credit if they fit now, or when nothing is held; none when
  // they do not, or when an earlier request still waits.
  std::optional<ByteCredit> try_acquire(std::size_t bytes);
  // The same, waiting for the bytes to fit (or for nothing else to be held).
  // An abort, also while waiting, throws the aborted-wait error and takes
  // nothing.
  boost::asio::awaitable<ByteCredit> acquire(std::size_t bytes);
  // `bytes` of credit at once, whether they fit or not: for bytes that are
  // already held (a value whose size was known only once it arrived) and
  // must count from now on. Requests then wait until they are given back.
  ByteCredit take(std::size_t bytes);

  std::size_t capacity() const { return capacity_; }
  // Bytes held by credits now, and the most held at once so far.
  std::size_t held() const;
  std::size_t peak_held() const;
  // Requests parked now, and every request that has parked so far: those
  // that found the budget full (or a request ahead of them) and waited. A
  // failed try_acquire is not counted. Lets a caller show the budget binding
  // without sampling `waiting()`, whose parks may last microseconds.
  std::size_t waiting() const;
  std::size_t parked_total() const;
  // The most requests at once that held credit or waited for it: what the
  // users asked for, which the budget itself does not cap (it caps only
  // those holding credit).
  std::size_t peak_requests() const;
  // Starts the count of peak_requests() again from those under way now.
  void reset_peak_requests();

  // Internal: a parked request, and the runtime service that ends those
  // parked when their runtime shuts down.
  struct Waiter;
  class ContextWaits;

 private:
  friend class ByteCredit;

  explicit ByteBudget(std::size_t capacity) : capacity_(capacity) {}

  bool fits_locked(std::size_t bytes) const {
    return held_ == 0 || (held_ <= capacity_ && bytes <= capacity_ - held_);
  }
  void take_locked(std::size_t bytes);
  void note_requests_locked();
  void park(const std::shared_ptr<Waiter>& w, detail::WakeHandler h);
  void cancel(const std::shared_ptr<Waiter>& w);
  // Takes `w` out of the queue, ungranted, as its runtime shuts down.
  void forget(const std::shared_ptr<Waiter>& w);
  // Takes `w` out of the queue, if it is still there, and grants those it
  // held back; true when it was there.
  bool unqueue(const std::shared_ptr<Waiter>& w);
  void give_back(std::size_t bytes);
  // Grants the waiters at the front that fit now; they go to `out`, to be
  // woken once the lock is released.
  void grant_locked(std::deque<std::shared_ptr<Waiter>>& out);

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::size_t held_ = 0;
  std::size_t peak_ = 0;
  std::size_t parked_total_ = 0;
  // Credits given and not yet back, and the most of them plus the waiters.
  std::size_t credits_ = 0;
  std::size_t peak_requests_ = 0;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace vorn::system::async
