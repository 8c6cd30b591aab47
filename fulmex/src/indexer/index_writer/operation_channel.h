// The bounded channel between an index writer and its indexing workers:
// one sender (the writer), any number of receivers (the workers, and the
// writer status that new workers copy theirs from).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "fulmex/src/indexer/segment_writer/segment_writer.h"

namespace fulmex::indexer::index_writer {

using segment_writer::AddOperation;

// The documents of one send: `add_document` sends exactly one,
// `add_documents` a run of them. One worker indexes a batch into one segment.
using OperationBatch = std::vector<AddOperation>;

namespace detail {
struct ChannelState {
  ChannelState(size_t cap, bool spin_for_lock) : capacity(cap), spin(spin_for_lock) {}
  const size_t capacity;
  // Whether to spin a little before sleeping on `mu` (never when the
  // process has one CPU, where the holder cannot run meanwhile).
  const bool spin;
  std::mutex mu;
  std::condition_variable not_empty;
  std::condition_variable not_full;
  std::deque<OperationBatch> queue;  // guarded by mu
  // The room the queued batches take (see `operation_channel`).
  size_t queued_weight = 0;  // guarded by mu
  size_t senders = 0;                // guarded by mu
  size_t receivers = 0;              // guarded by mu
  // Threads asleep on not_empty / not_full. A wake costs a system call, so
  // each side signals only when the other has someone asleep. Both counts
  // are changed under mu, before a wait and after it, so a thread that is
  // about to sleep is always seen by the side that makes room or work.
  size_t sleeping_receivers = 0;  // guarded by mu
  size_t sleeping_senders = 0;    // guarded by mu
  // Receivers that found the channel empty and wait a short while before
  // they sleep (`kReceiverNap`). A sender does not wake them for every
  // batch, only once `kWakeNappersAt` documents are queued: a feeder that
  // is a little slower than its workers would otherwise pay a wake for
  // nearly every document.
  size_t napping_receivers = 0;  // guarded by mu
};

// How long a receiver that finds the channel empty waits for a few batches
// to gather before it goes to sleep; the latest a queued batch can wait for
// a receiver that is free.
inline constexpr std::chrono::microseconds kReceiverNap{200};
// The queued room at which a sender wakes a napping receiver early.
inline constexpr size_t kWakeNappersAt = 64;
}  // namespace detail

class OperationSender;
class OperationReceiver;

// A new channel with room for `capacity` documents (at least 1). A batch
// takes room for each of its documents, an empty one for one, so the bound
// on queued documents is the same whether they come one by one or in runs.
// A batch larger than the whole room still goes into an empty channel.
std::pair<OperationSender, OperationReceiver> operation_channel(size_t capacity);

// The room `batch` takes in a channel.
inline size_t batch_weight(const OperationBatch& batch) { return batch.empty() ? 1 : batch.size(); }

// Move-only. Dropping the last sender closes the channel: receivers get the
// queued batches, then the end.
class OperationSender {
 public:
  OperationSender() = default;
  OperationSender(OperationSender&& other) noexcept : state_(std::move(other.state_)) {}
  OperationSender& operator=(OperationSender&& other) noexcept;
  OperationSender(const OperationSender&) = delete;
  OperationSender& operator=(const OperationSender&) = delete;
  ~OperationSender() { release(); }

  // Queues `batch`, waiting while the channel is full. Gives the batch back
  // when no receiver is left (also if the last one goes while waiting).
  std::optional<OperationBatch> send(OperationBatch batch) const;

 private:
  friend std::pair<OperationSender, OperationReceiver> operation_channel(size_t);
  explicit OperationSender(std::shared_ptr<detail::ChannelState> s);
  void release();
  std::shared_ptr<detail::ChannelState> state_;
};

// Copies are further receivers of the same channel; each batch goes to one.
class OperationReceiver {
 public:
  OperationReceiver() = default;
  OperationReceiver(const OperationReceiver& other);
  OperationReceiver& operator=(const OperationReceiver& other);
  OperationReceiver(OperationReceiver&& other) noexcept : state_(std::move(other.state_)) {}
  OperationReceiver& operator=(OperationReceiver&& other) noexcept;
  ~OperationReceiver() { release(); }

  // The next batch, waiting while the channel is open and empty; none once
  // the channel is closed and drained.
  std::optional<OperationBatch> recv() const;
  // Waits like `recv`, then moves up to `max` queued batches (at least one)
  // to the back of `out`, in send order, under one lock. False once the
  // channel is closed and drained. Several receivers still share the
  // batches: each takes what is queued when its turn comes.
  bool recv_many(std::deque<OperationBatch>& out, size_t max) const;

 private:
  friend std::pair<OperationSender, OperationReceiver> operation_channel(size_t);
  explicit OperationReceiver(std::shared_ptr<detail::ChannelState> s);
  void release();
  std::shared_ptr<detail::ChannelState> state_;
};

}  // namespace fulmex::indexer::index_writer
