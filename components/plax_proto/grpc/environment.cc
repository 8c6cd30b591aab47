/*
 * Gives out counted holds on completion queues, drains each queue on its own thread, and shuts a
 * gRPC queue down once that was asked for and no hold is left. CompletionQueue::shutdown() and
 * release() both test this under mu_, so whichever makes it true calls cq_.Shutdown() after
 * unlocking.
 */
#include "plax_proto/grpc/environment.h"

#include <fmt/format.h>

#include "plax_proto/grpc/blocking_check.h"

namespace plax_proto::grpc {

vorn::base::Result<CqHold, GrpcError> CompletionQueue::hold() {
  std::lock_guard lock(mu_);
  if (shutdown_requested_) return GrpcError::queue_shutdown();
  ++holds_;
  return CqHold(shared_from_this());
}

void CompletionQueue::shutdown() {
  bool now = false;
  {
    std::lock_guard lock(mu_);
    shutdown_requested_ = true;
    // core_shutdown_ is a latch: a repeated shutdown() finds it set, so the gRPC queue is shut
    // down once.
    if (holds_ == 0 && !core_shutdown_) now = core_shutdown_ = true;
  }
  if (now) cq_.Shutdown();
}

bool CompletionQueue::is_shutdown() const {
  std::lock_guard lock(mu_);
  return shutdown_requested_;
}

void CompletionQueue::release() {
  bool now = false;
  {
    std::lock_guard lock(mu_);
    --holds_;
    // With two holds at shutdown, the first release leaves 1 and the second reaches 0 and ends the
    // queue.
    if (holds_ == 0 && shutdown_requested_ && !core_shutdown_) now = core_shutdown_ = true;
  }
  if (now) cq_.Shutdown();
}

CqHold& CqHold::operator=(CqHold&& o) noexcept {
  if (this != &o) {
    reset();
    q_ = std::move(o.q_);
  }
  return *this;
}

void CqHold::reset() {
  // Moving q_ out first makes a second reset() do nothing, and the local q keeps the queue alive
  // until release() returns.
  if (auto q = std::move(q_)) q->release();
}

vorn::base::Result<std::shared_ptr<Environment>> Environment::create(size_t cq_count,
                                                                     std::string name_prefix) {
  // pick_cq() divides by the queue count, so zero must not get through.
  if (cq_count == 0) cq_count = 1;
  std::shared_ptr<Environment> env(new Environment());
  for (size_t i = 0; i < cq_count; ++i) {
    auto q = std::make_shared<CompletionQueue>();
    auto handle = thread_runtime::spawn(
        thread_runtime::ThreadBuilder{}.with_name(fmt::format("{}-{}", name_prefix, i)), [q] {
          // A blocking stub called from a completion would wait for itself.
          detail::mark_polling_thread();
          void* tag = nullptr;
          bool ok = false;
          while (q->raw()->Next(&tag, &ok)) static_cast<CqTag*>(tag)->complete(ok);
        });
    if (!handle.ok()) {
      // The queues started so far end with the environment.
      q->shutdown();
      return std::move(handle).error().context("failed to start a gRPC polling thread");
    }
    env->queues_.push_back(std::move(q));
    env->pollers_.push_back(std::move(handle).value());
  }
  return env;
}

Environment::~Environment() {
  // Must come before the joins: a poller leaves its loop only after its queue was shut down and
  // drained.
  shutdown();
  for (auto& p : pollers_) p.join();
}

std::shared_ptr<CompletionQueue> Environment::pick_cq() {
  return queues_[next_.fetch_add(1, std::memory_order_relaxed) % queues_.size()];
}

void Environment::shutdown() {
  shutdown_.store(true, std::memory_order_release);
  for (auto& q : queues_) q->shutdown();
}

}  // namespace plax_proto::grpc
