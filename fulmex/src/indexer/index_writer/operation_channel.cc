#include "fulmex/src/indexer/index_writer/operation_channel.h"

#include <algorithm>

namespace fulmex::indexer::index_writer {

std::pair<OperationSender, OperationReceiver> operation_channel(size_t capacity) {
  auto state = std::make_shared<detail::ChannelState>(std::max<size_t>(capacity, 1));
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
  std::unique_lock lock(state_->mu);
  state_->not_full.wait(lock, [&] {
    return state_->receivers == 0 || state_->queue.size() < state_->capacity;
  });
  if (state_->receivers == 0) return batch;
  state_->queue.push_back(std::move(batch));
  lock.unlock();
  state_->not_empty.notify_one();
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
    if (last) state_->queue.clear();
  }
  // A sender blocked on a full channel must learn that nobody is left.
  if (last) state_->not_full.notify_all();
  state_.reset();
}

std::optional<OperationBatch> OperationReceiver::recv() const {
  if (!state_) return std::nullopt;
  std::unique_lock lock(state_->mu);
  state_->not_empty.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
  if (state_->queue.empty()) return std::nullopt;
  OperationBatch batch = std::move(state_->queue.front());
  state_->queue.pop_front();
  lock.unlock();
  state_->not_full.notify_one();
  return batch;
}

std::optional<OperationBatch> OperationReceiver::recv_non_empty() const {
  while (true) {
    std::optional<OperationBatch> batch = recv();
    if (!batch || !batch->empty()) return batch;
  }
}

}  // namespace fulmex::indexer::index_writer
