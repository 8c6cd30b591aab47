#include "fulmex/src/indexer/index_writer/operation_channel.h"

#include <algorithm>

#include "fulmex/common/cpus.h"

namespace fulmex::indexer::index_writer {
namespace {

// Takes the channel's lock. The lock is held for a few moves at a time, so
// on several CPUs a short spin nearly always gets it; sleeping on it costs
// the sleeper a wake and the holder a system call to give it.
void lock_channel(const detail::ChannelState& s, std::unique_lock<std::mutex>& lock) {
  if (s.spin) {
    for (unsigned pauses = 1; pauses <= 64; pauses *= 2) {
      if (lock.try_lock()) return;
      for (unsigned i = 0; i < pauses; ++i) common::cpu_relax();
    }
  }
  lock.lock();
}

}  // namespace

std::pair<OperationSender, OperationReceiver> operation_channel(size_t capacity) {
  auto state = std::make_shared<detail::ChannelState>(std::max<size_t>(capacity, 1), common::may_run_on_several_cpus());
  return {OperationSender(state), OperationReceiver(state)};
}

OperationSender::OperationSender(std::shared_ptr<detail::ChannelState> s) : state_(std::move(s)) {
  std::lock_guard lock(state_->mu);
  ++state_->senders;
}

OperationSender& OperationSender::operator=(OperationSender&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

void OperationSender::release() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mu);
    --state_->senders;
  }
  state_->not_empty.notify_all();
  state_.reset();
}

std::optional<OperationBatch> OperationSender::send(OperationBatch batch) const {
  if (!state_) return batch;
  detail::ChannelState& s = *state_;
  const size_t weight = batch_weight(batch);
  std::unique_lock lock(s.mu, std::defer_lock);
  lock_channel(s, lock);
  while (s.receivers != 0 && !s.queue.empty() && s.queued_weight + weight > s.capacity) {
    ++s.sleeping_senders;
    s.not_full.wait(lock);
    --s.sleeping_senders;
  }
  if (s.receivers == 0) return batch;
  s.queued_weight += weight;
  s.queue.push_back(std::move(batch));
  const bool wake =
      s.sleeping_receivers != 0 || (s.napping_receivers != 0 && s.queued_weight >= detail::kWakeNappersAt);
  lock.unlock();
  if (wake) s.not_empty.notify_one();
  return std::nullopt;
}

OperationReceiver::OperationReceiver(std::shared_ptr<detail::ChannelState> s) : state_(std::move(s)) {
  std::lock_guard lock(state_->mu);
  ++state_->receivers;
}

OperationReceiver::OperationReceiver(const OperationReceiver& other) : state_(other.state_) {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  ++state_->receivers;
}

OperationReceiver& OperationReceiver::operator=(const OperationReceiver& other) {
  if (this != &other) *this = OperationReceiver(other);
  return *this;
}

OperationReceiver& OperationReceiver::operator=(OperationReceiver&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

void OperationReceiver::release() {
  if (!state_) return;
  bool last = false;
  {
    std::lock_guard lock(state_->mu);
    last = --state_->receivers == 0;
    // Nobody will ever read what is queued; free it now.
    if (last) {
      state_->queue.clear();
      state_->queued_weight = 0;
    }
  }
  // A sender blocked on a full channel must learn that nobody is left.
  if (last) state_->not_full.notify_all();
  state_.reset();
}

namespace {

// Waits while the channel is open and empty; true when a batch is queued.
// A nap first (see `napping_receivers`), then sleep until a sender wakes it.
bool wait_for_batch(detail::ChannelState& s, std::unique_lock<std::mutex>& lock) {
  if (s.queue.empty() && s.senders != 0) {
    ++s.napping_receivers;
    s.not_empty.wait_for(lock, detail::kReceiverNap);
    --s.napping_receivers;
  }
  while (s.queue.empty() && s.senders != 0) {
    ++s.sleeping_receivers;
    s.not_empty.wait(lock);
    --s.sleeping_receivers;
  }
  return !s.queue.empty();
}

}  // namespace

std::optional<OperationBatch> OperationReceiver::recv() const {
  if (!state_) return std::nullopt;
  detail::ChannelState& s = *state_;
  std::unique_lock lock(s.mu);
  if (!wait_for_batch(s, lock)) return std::nullopt;
  OperationBatch batch = std::move(s.queue.front());
  s.queue.pop_front();
  s.queued_weight -= batch_weight(batch);
  const bool wake = s.sleeping_senders != 0;
  lock.unlock();
  if (wake) s.not_full.notify_one();
  return batch;
}

bool OperationReceiver::recv_many(std::deque<OperationBatch>& out, size_t max) const {
  if (!state_) return false;
  detail::ChannelState& s = *state_;
  std::unique_lock lock(s.mu, std::defer_lock);
  lock_channel(s, lock);
  if (!wait_for_batch(s, lock)) return false;
  const size_t n = std::min(std::max<size_t>(max, 1), s.queue.size());
  for (size_t i = 0; i < n; ++i) {
    s.queued_weight -= batch_weight(s.queue.front());
    out.push_back(std::move(s.queue.front()));
    s.queue.pop_front();
  }
  const bool wake = s.sleeping_senders != 0;
  lock.unlock();
  // Senders queue behind the writer's publish lock, so at most one sleeps;
  // all of them are woken in case several share a sender.
  if (wake) s.not_full.notify_all();
  return true;
}

}  // namespace fulmex::indexer::index_writer
