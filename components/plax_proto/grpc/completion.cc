/*
 * Turns one completion-queue event into a result a task can poll: arm() resets the state and gives
 * the queue its tag, complete() stores the outcome and wakes the task, and poll() reads it, all
 * under `mu_`. The owner given to arm() is held until the event arrives.
 */
#include "plax_proto/grpc/completion.h"

#include <utility>

namespace plax_proto::grpc {

void* Completion::arm(std::shared_ptr<void> owner) {
  std::lock_guard lock(mu_);
  armed_ = true;
  done_ = false;
  ok_ = false;
  owner_ = std::move(owner);
  return static_cast<CqTag*>(this);
}

void Completion::complete(bool ok) {
  std::shared_ptr<void> owner;
  dwirl::future::Waker waker;
  {
    std::lock_guard lock(mu_);
    armed_ = false;
    done_ = true;
    ok_ = ok;
    waker = std::move(waker_);
    owner = std::move(owner_);
  }
  // Woken after the lock is released, since waking may lead straight to poll(), which takes `mu_`
  // itself.
  std::move(waker).wake();
  // `owner` goes last: it may hold the only reference to this object.
}

bool Completion::outstanding() const {
  std::lock_guard lock(mu_);
  return armed_;
}

dwirl::future::Poll<bool> Completion::poll(dwirl::future::Context& cx) {
  std::lock_guard lock(mu_);
  if (done_) return dwirl::future::Poll<bool>::ready(ok_);
  if (waker_.empty() || !waker_.will_wake(cx.waker())) waker_ = cx.waker();
  return dwirl::future::Pending;
}

}  // namespace plax_proto::grpc
