// The bridge from a completion queue to dwirl futures: a tag that gRPC
// completes on the polling thread and a task awaits.
//
//   state->rw->Read(&state->buf, state->read.arm(state));
//   bool ok = co_await state->read.wait();
//
// `arm` makes the tag keep its owner (the call state it lives in) alive until
// gRPC has delivered the completion, so a call whose awaiting task is dropped
// (after TryCancel) still drains every tag before its state is freed.
#pragma once

#include <memory>
#include <mutex>

#include "dwirl/future/waker.h"
#include "plax_proto/grpc/environment.h"

namespace plax_proto::grpc {

// One outstanding operation at a time; re-armed for the next one.
class Completion final : public CqTag {
 public:
  Completion() = default;
  Completion(const Completion&) = delete;
  Completion& operator=(const Completion&) = delete;

  // Prepares for one operation and gives the tag to pass to gRPC. `owner`
  // must own this completion; it is kept until the completion arrives.
  // Precondition: no operation of this completion is outstanding.
  void* arm(std::shared_ptr<void> owner);

  // On the polling thread: records `ok`, wakes the waiting task, and only then
  // lets go of the owner (which may free this object).
  void complete(bool ok) override;

  // A future ready with gRPC's ok flag once the armed operation completed.
  // The completion must outlive the future (it does while its owner lives).
  struct Wait {
    Completion* c;
    dwirl::future::Poll<bool> poll(dwirl::future::Context& cx) { return c->poll(cx); }
  };
  Wait wait() { return Wait{this}; }

  // True while an armed operation has not completed.
  bool outstanding() const;

 private:
  dwirl::future::Poll<bool> poll(dwirl::future::Context& cx);

  mutable std::mutex mu_;
  bool armed_ = false;
  bool done_ = false;
  bool ok_ = false;
  dwirl::future::Waker waker_;
  std::shared_ptr<void> owner_;
};

}  // namespace plax_proto::grpc
