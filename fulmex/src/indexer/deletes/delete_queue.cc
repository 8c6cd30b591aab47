#include "fulmex/src/indexer/deletes/delete_queue.h"

#include <mutex>
#include <utility>

namespace fulmex::indexer::deletes {

using detail::Block;
using detail::InnerDeleteQueue;

DeleteQueue::DeleteQueue() : inner_(std::make_shared<InnerDeleteQueue>()) {}

void DeleteQueue::push(DeleteOperation op) {
  std::unique_lock guard(inner_->lock);
  inner_->pending.push_back(std::move(op));
}

DeleteCursor DeleteQueue::cursor() const {
  std::shared_ptr<Block> block;
  {
    std::shared_lock guard(inner_->lock);
    block = inner_->newest_block.lock();
  }
  if (!block) {
    std::unique_lock guard(inner_->lock);
    // Another thread may have made one between the two locks.
    block = inner_->newest_block.lock();
    if (!block) {
      block = std::make_shared<Block>(std::make_shared<const std::vector<DeleteOperation>>(), *this);
      inner_->newest_block = block;
    }
  }
  const std::size_t end = block->operations->size();
  return DeleteCursor(std::move(block), end);
}

std::shared_ptr<Block> DeleteQueue::flush() const {
  std::unique_lock guard(inner_->lock);
  if (inner_->pending.empty()) return nullptr;
  auto ops = std::make_shared<const std::vector<DeleteOperation>>(std::move(inner_->pending));
  inner_->pending.clear();  // a moved-from vector is valid but unspecified
  auto block = std::make_shared<Block>(std::move(ops), *this);
  inner_->newest_block = block;
  return block;
}

Block::~Block() {
  auto* linked = std::get_if<std::shared_ptr<Block>>(&next.state);
  if (linked == nullptr) return;
  std::shared_ptr<Block> cur = std::move(*linked);
  // A linked block is never the queue's newest, so no weak reference can
  // revive it: a count of 1 means this loop is its only holder.
  while (cur && cur.use_count() == 1) {
    std::shared_ptr<Block> following;
    // The lock orders this read after the link's last writer.
    std::unique_lock guard(cur->next.lock);
    if (auto* l = std::get_if<std::shared_ptr<Block>>(&cur->next.state)) following = std::move(*l);
    guard.unlock();
    cur = std::move(following);
  }
}

bool DeleteCursor::load_block_if_required() {
  if (pos_ < block_->operations->size()) return true;
  detail::NextBlock& next = block_->next;
  std::shared_ptr<Block> following;
  {
    std::shared_lock guard(next.lock);
    if (auto* linked = std::get_if<std::shared_ptr<Block>>(&next.state)) following = *linked;
  }
  if (!following) {
    std::unique_lock guard(next.lock);
    if (auto* linked = std::get_if<std::shared_ptr<Block>>(&next.state)) {
      following = *linked;
    } else {
      // Still open: this link's lock is held, then flush takes the queue's.
      following = std::get<DeleteQueue>(next.state).flush();
      if (!following) return false;
      next.state = following;
    }
  }
  // A linked block is never empty, so one step is enough.
  block_ = std::move(following);
  pos_ = 0;
  return true;
}

const DeleteOperation* DeleteCursor::current() {
  if (!load_block_if_required()) return nullptr;
  return &(*block_->operations)[pos_];
}

void DeleteCursor::advance() {
  if (load_block_if_required()) ++pos_;
}

void DeleteCursor::skip_older_than(Opstamp opstamp) {
  while (const DeleteOperation* op = current()) {
    if (op->opstamp >= opstamp) return;
    advance();
  }
}

}  // namespace fulmex::indexer::deletes
