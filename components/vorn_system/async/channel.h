// Bounded multi-producer, single-consumer channels between pipeline stages.
//
// Senders are counted: the channel closes when the last `Sender` is gone, and
// the receiver then drains what is queued before it sees "closed". Once the
// `Receiver` is gone, every waiting and every later send fails and hands its
// value back. A send waits while the queue is full; senders that wait are
// served in arrival order, and their values enter the queue in that order.
// An aborted waiting send enqueues nothing.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/result.h"
#include "vorn_system/async/detail/wake.h"

namespace vorn::system::async {

// A send that failed because the receiver is gone; holds the value.
template <typename T>
struct SendError {
  T value;
};

// Why a try_send did not enqueue; holds the value.
template <typename T>
struct TrySendError {
  enum class Kind { kFull, kClosed };
  Kind kind;
  T value;
};

enum class TryRecvError { kEmpty, kClosed };

// Whether a send wakes a receiver that waits on an empty queue. A sender that
// queues a run of values back to back defers the wake, so the receiver wakes
// once per run rather than once per value (each wake is a hand-over between
// threads): a deferred send wakes it only once the queue is half full, and the
// run's last send (kNow), the last sender leaving or a full queue wake it in
// any case. A receiver that also waits on a timer still wakes on its tick.
//
// The same holds the other way round: a deferred send that found the queue
// full has its value queued as soon as a place frees, but is itself resumed
// only once the queue is down to half (or the receiver is gone, or the send
// is aborted), so a sender that outpaces its receiver resumes once per half
// a queue instead of once per value. A kNow send is resumed as soon as its
// value is queued.
enum class SendWake { kNow, kDeferred };

namespace detail {

template <typename T>
class ChannelState {
 public:
  struct PendingSend {
    std::optional<T> value;
    WakeHandler handler;
    bool queued = false;    // waits for a place
    bool deferred = false;  // SendWake::kDeferred
    bool accepted = false;  // its value is queued; waits to be resumed
  };
  using Pending = std::shared_ptr<PendingSend>;

  explicit ChannelState(size_t capacity) : capacity_(capacity) {
    // A zero capacity is a programming error: nothing could ever be sent.
    if (capacity == 0) std::abort();
  }

  enum class Push { kQueued, kFull, kClosed };

  // Queues `value` if there is room; on kFull and kClosed `value` is untouched.
  Push try_push(T& value, SendWake when = SendWake::kNow) {
    WakeHandler reader;
    {
      std::lock_guard lock(mu_);
      if (!receiver_alive_) return Push::kClosed;
      if (queue_.size() >= capacity_) return Push::kFull;
      queue_.push_back(std::move(value));
      if (when == SendWake::kNow || queue_.size() >= wake_threshold()) reader = take_reader_locked();
    }
    if (reader) wake(std::move(reader));
    return Push::kQueued;
  }

  // Parks `pending` as a waiting send, or settles it at once when room or a
  // gone receiver is found under the lock.
  void park_send(const std::shared_ptr<ChannelState>& self, const Pending& pending, WakeHandler h,
                 SendWake when = SendWake::kNow) {
    auto slot = h.slot();
    if (slot.is_connected()) {
      slot.assign([self, pending](boost::asio::cancellation_type) { self->cancel_send(pending); });
    }
    WakeHandler reader;
    boost::system::error_code ec;
    bool parked = false;
    {
      std::lock_guard lock(mu_);
      if (!receiver_alive_) {
        ec = boost::asio::error::broken_pipe;
      } else if (queue_.size() < capacity_) {
        queue_.push_back(std::move(*pending->value));
        pending->value.reset();
        reader = take_reader_locked();
      } else {
        pending->handler = std::move(h);
        pending->queued = true;
        pending->deferred = when == SendWake::kDeferred;
        senders_waiting_.push_back(pending);
        // A full queue always has its receiver woken, deferred sends or not.
        reader = take_reader_locked();
        parked = true;
      }
    }
    if (parked) {
      if (reader) wake(std::move(reader));
      return;
    }
    if (reader) wake(std::move(reader));
    wake(std::move(h), ec);
  }

  // Wakes a receiver that waits while values are queued (deferred sends).
  void wake_reader() {
    WakeHandler reader;
    {
      std::lock_guard lock(mu_);
      if (!queue_.empty()) reader = take_reader_locked();
    }
    if (reader) wake(std::move(reader));
  }

  size_t queued() {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

  std::optional<T> try_pop(bool& closed) {
    std::optional<T> out;
    WakeHandler sender;
    std::deque<Pending> resumed;
    {
      std::lock_guard lock(mu_);
      closed = false;
      if (queue_.empty()) {
        closed = senders_ == 0;
        return std::nullopt;
      }
      out.emplace(std::move(queue_.front()));
      queue_.pop_front();
      // A waiting send means the queue was full: its value takes the place
      // just freed, so no wake-up can be lost between senders.
      if (!senders_waiting_.empty()) {
        Pending p = std::move(senders_waiting_.front());
        senders_waiting_.pop_front();
        p->queued = false;
        queue_.push_back(std::move(*p->value));
        p->value.reset();
        if (p->deferred) {
          p->accepted = true;
          accepted_.push_back(std::move(p));
        } else {
          sender = std::move(p->handler);
        }
      }
      if (!accepted_.empty() && queue_.size() <= capacity_ / 2) resumed.swap(accepted_);
    }
    if (sender) wake(std::move(sender));
    resume(resumed);
    return out;
  }

  // Completes `h` once an entry is queued or the channel is closed.
  void park_reader(const std::shared_ptr<ChannelState>& self, WakeHandler h) {
    auto slot = h.slot();
    auto parked = std::make_shared<WakeHandler>();
    if (slot.is_connected()) {
      slot.assign([self, parked](boost::asio::cancellation_type) {
        std::unique_lock lock(self->mu_);
        if (self->reader_ != parked) return;
        self->reader_.reset();
        auto handler = std::move(*parked);
        lock.unlock();
        wake(std::move(handler), boost::asio::error::operation_aborted);
      });
    }
    {
      std::lock_guard lock(mu_);
      if (queue_.empty() && senders_ > 0) {
        *parked = std::move(h);
        reader_ = parked;
        return;
      }
    }
    wake(std::move(h));
  }

  void add_sender() {
    std::lock_guard lock(mu_);
    ++senders_;
  }

  void drop_sender() {
    WakeHandler reader;
    {
      std::lock_guard lock(mu_);
      if (--senders_ == 0) reader = take_reader_locked();
    }
    if (reader) wake(std::move(reader));
  }

  bool receiver_gone() {
    std::lock_guard lock(mu_);
    return !receiver_alive_;
  }

  // Fails every waiting send with its value, and every later one. Sends whose
  // values were queued already end as sent, as earlier ones did.
  void drop_receiver() {
    std::deque<T> dropped;
    std::deque<Pending> waiting;
    std::deque<Pending> resumed;
    {
      std::lock_guard lock(mu_);
      receiver_alive_ = false;
      dropped.swap(queue_);
      waiting.swap(senders_waiting_);
      resumed.swap(accepted_);
      for (auto& p : waiting) p->queued = false;
    }
    for (auto& p : waiting) wake(std::move(p->handler), boost::asio::error::broken_pipe);
    resume(resumed);
  }

 private:
  void cancel_send(const Pending& pending) {
    WakeHandler h;
    boost::system::error_code ec = boost::asio::error::operation_aborted;
    {
      std::lock_guard lock(mu_);
      if (pending->accepted) {
        // Its value is queued: the send is over, and ends as sent now
        // rather than when the queue drains to half.
        auto it = std::find(accepted_.begin(), accepted_.end(), pending);
        if (it == accepted_.end()) return;  // being resumed already
        accepted_.erase(it);
        pending->accepted = false;
        ec = {};
      } else {
        if (!pending->queued) return;
        pending->queued = false;
        auto it = std::find(senders_waiting_.begin(), senders_waiting_.end(), pending);
        if (it != senders_waiting_.end()) senders_waiting_.erase(it);
      }
      h = std::move(pending->handler);
    }
    wake(std::move(h), ec);
  }

  // Resumes sends whose values are queued. Precondition: taken out of
  // `accepted_` under the lock.
  static void resume(std::deque<Pending>& sends) {
    for (auto& p : sends) wake(std::move(p->handler));
  }

  size_t wake_threshold() const { return std::max<size_t>(1, capacity_ / 2); }

  WakeHandler take_reader_locked() {
    WakeHandler out;
    if (reader_) {
      out = std::move(*reader_);
      reader_.reset();
    }
    return out;
  }

  const size_t capacity_;
  std::mutex mu_;
  std::deque<T> queue_;
  std::deque<Pending> senders_waiting_;
  // Deferred sends whose values are queued, resumed at half a queue.
  std::deque<Pending> accepted_;
  std::shared_ptr<WakeHandler> reader_;
  size_t senders_ = 1;
  bool receiver_alive_ = true;
};

}  // namespace detail

template <typename T>
class Receiver;

// A sending end. Copies count as further senders.
template <typename T>
class Sender {
 public:
  Sender(const Sender& o) : state_(o.state_) {
    if (state_) state_->add_sender();
  }
  Sender& operator=(const Sender& o) {
    if (this != &o) {
      Sender copy(o);
      std::swap(state_, copy.state_);
    }
    return *this;
  }
  Sender(Sender&& o) noexcept = default;
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // Queues `value`, waiting while the queue is full. Fails with the value
  // when the receiver is gone. An abort (also while waiting) throws the
  // aborted-wait error and leaves the channel as it was.
  // `when` says whether a receiver waiting on an empty queue is woken now
  // (see SendWake); a send that has to wait for room always wakes it.
  boost::asio::awaitable<base::Result<void, SendError<T>>> send(T value, SendWake when = SendWake::kNow) {
    detail::throw_if_aborted(co_await boost::asio::this_coro::cancellation_state);
    switch (state_->try_push(value, when)) {
      case State::Push::kQueued: co_return base::Result<void, SendError<T>>();
      case State::Push::kClosed: co_return SendError<T>{std::move(value)};
      case State::Push::kFull: break;
    }
    auto pending = std::make_shared<typename State::PendingSend>();
    pending->value.emplace(std::move(value));
    auto ec = co_await detail::suspend(
        [&](detail::WakeHandler h) { state_->park_send(state_, pending, std::move(h), when); });
    if (ec == boost::asio::error::operation_aborted) detail::throw_aborted();
    if (ec) co_return SendError<T>{std::move(*pending->value)};
    co_return base::Result<void, SendError<T>>();
  }

  // Wakes the receiver now if it waits while values are queued: for a
  // sender whose deferred sends are over, or that is about to wait for
  // something the receiver gives back.
  void wake_receiver() { state_->wake_reader(); }

  // Whether every send fails from now on: for a sender whose next value
  // costs something to make, so that it is not made for nobody.
  bool receiver_gone() const { return state_->receiver_gone(); }

  // Queues `value` without waiting; fails with it when full or closed.
  base::Result<void, TrySendError<T>> try_send(T value) {
    switch (state_->try_push(value)) {
      case State::Push::kQueued: return {};
      case State::Push::kFull: return TrySendError<T>{TrySendError<T>::Kind::kFull, std::move(value)};
      case State::Push::kClosed: break;
    }
    return TrySendError<T>{TrySendError<T>::Kind::kClosed, std::move(value)};
  }

 private:
  using State = detail::ChannelState<T>;
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> channel(size_t capacity);
  explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) {}
  void release() {
    if (state_) std::exchange(state_, nullptr)->drop_sender();
  }
  std::shared_ptr<State> state_;
};

// The one receiving end; move-only. One receive or readiness wait at a time.
template <typename T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  // The next entry, waiting while the queue is empty; nullopt once every
  // sender is gone and the queue is drained. An abort throws the aborted-wait
  // error and consumes nothing.
  boost::asio::awaitable<std::optional<T>> recv() {
    detail::throw_if_aborted(co_await boost::asio::this_coro::cancellation_state);
    for (;;) {
      bool closed = false;
      if (auto v = state_->try_pop(closed)) co_return v;
      if (closed) co_return std::nullopt;
      co_await wait_readable();
    }
  }

  // The next entry if one is queued, else why not.
  base::Result<T, TryRecvError> try_recv() {
    bool closed = false;
    if (auto v = state_->try_pop(closed)) return std::move(*v);
    return closed ? TryRecvError::kClosed : TryRecvError::kEmpty;
  }

  // How many entries are queued right now; a snapshot that senders and
  // this receiver change at once. Consumes nothing.
  size_t queued() const { return state_->queued(); }

  // Completes once an entry is queued or the channel is closed; consumes
  // nothing, so cancelling it (e.g. as the loser of a race) loses nothing.
  boost::asio::awaitable<void> wait_readable() {
    detail::throw_if_aborted(co_await boost::asio::this_coro::cancellation_state);
    auto ec = co_await detail::suspend(
        [&](detail::WakeHandler h) { state_->park_reader(state_, std::move(h)); });
    if (ec) detail::throw_aborted();
  }

 private:
  using State = detail::ChannelState<T>;
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> channel(size_t capacity);
  explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
  void release() {
    if (state_) std::exchange(state_, nullptr)->drop_receiver();
  }
  std::shared_ptr<State> state_;
};

// A channel holding at most `capacity` entries. Precondition: capacity >= 1.
template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace vorn::system::async
