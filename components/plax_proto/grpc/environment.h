// The gRPC environment of the placement client: a fixed set of completion
// queues, each drained by one polling thread named "<prefix>-<index>", and a
// shut-down flag.
//
// Every call takes a hold on its queue before it creates anything and keeps
// the hold for as long as the call lives. gRPC must never see an operation
// started on a queue it was told to shut down, so shutting down only stops new
// holds; the queue itself is shut down when its last hold goes, and its
// polling thread ends once the queue has handed out every pending completion.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <grpcpp/completion_queue.h>

#include "base/result.h"
#include "plax_proto/grpc/grpc_error.h"
#include "thread_runtime/thread_runtime.h"

namespace plax_proto::grpc {

// What the polling thread hands each completion to. A tag given to gRPC must
// stay alive until its completion has been delivered.
class CqTag {
 public:
  // Called once on the polling thread; `ok` is gRPC's success flag.
  virtual void complete(bool ok) = 0;

 protected:
  ~CqTag() = default;
};

class CqHold;

// One completion queue with its hold count. Shared by the environment, its
// polling thread and every hold.
class CompletionQueue : public std::enable_shared_from_this<CompletionQueue> {
 public:
  CompletionQueue() = default;
  CompletionQueue(const CompletionQueue&) = delete;
  CompletionQueue& operator=(const CompletionQueue&) = delete;

  // A hold that lets the caller start operations on raw() until it is
  // released; QueueShutdown once shutdown() was called.
  vorn::base::Result<CqHold, GrpcError> hold();
  // Stops new holds; the gRPC queue shuts down when the last hold goes.
  void shutdown();
  bool is_shutdown() const;

  // The gRPC queue. Start operations on it only while holding a hold.
  ::grpc::CompletionQueue* raw() { return &cq_; }

 private:
  friend class CqHold;
  void release();

  mutable std::mutex mu_;
  size_t holds_ = 0;
  bool shutdown_requested_ = false;
  bool core_shutdown_ = false;
  ::grpc::CompletionQueue cq_;
};

// Move-only proof of a hold on one queue; releasing it (destruction) may shut
// the queue down when the environment already asked for that.
class CqHold {
 public:
  CqHold() = default;
  CqHold(CqHold&& o) noexcept : q_(std::move(o.q_)) {}
  CqHold& operator=(CqHold&& o) noexcept;
  CqHold(const CqHold&) = delete;
  CqHold& operator=(const CqHold&) = delete;
  ~CqHold() { reset(); }

  ::grpc::CompletionQueue* cq() const { return q_->raw(); }
  void reset();

 private:
  friend class CompletionQueue;
  explicit CqHold(std::shared_ptr<CompletionQueue> q) : q_(std::move(q)) {}
  std::shared_ptr<CompletionQueue> q_;
};

class Environment {
 public:
  // Starts `cq_count` (at least 1) queues and their polling threads, named
  // "<name_prefix>-0", "<name_prefix>-1", ... Fails when a thread cannot be
  // started (nothing is left running then).
  static vorn::base::Result<std::shared_ptr<Environment>> create(size_t cq_count,
                                                                 std::string name_prefix);

  // Shuts down and waits for the polling threads. Preconditions: every call
  // made on these queues has been released (an open stream keeps its queue,
  // and so this wait, alive), and the caller is not a polling thread.
  ~Environment();
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;

  // The next queue in turn; each channel's stub keeps the one it was given.
  std::shared_ptr<CompletionQueue> pick_cq();
  size_t cq_count() const { return queues_.size(); }

  // Stops new calls on every queue; idempotent, returns at once.
  void shutdown();
  bool is_shutdown() const { return shutdown_.load(std::memory_order_acquire); }

 private:
  Environment() = default;

  std::vector<std::shared_ptr<CompletionQueue>> queues_;
  std::vector<thread_runtime::JoinHandle> pollers_;
  std::atomic<size_t> next_{0};
  std::atomic<bool> shutdown_{false};
};

}  // namespace plax_proto::grpc
