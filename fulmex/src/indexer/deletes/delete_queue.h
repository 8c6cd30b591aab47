// `DeleteQueue` and `DeleteCursor`: the writer's queue of pending deletes and
// the independent readers that follow it (one per indexing worker, one per
// segment known to the segment updater).
//
// The queue is a chain of immutable blocks. The queue itself holds only a
// weak reference to the newest block; a block lives while a cursor stands on
// it or an older live block links to it, so blocks every cursor has left are
// freed without bookkeeping. Pushed operations wait in `pending` until a
// cursor at the end of the chain moves on and flushes them into a new block.
//
// Lock order: a link's lock is always taken before the queue's lock.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <variant>
#include <vector>

#include "fulmex/src/indexer/deletes/delete_operation.h"

namespace fulmex::indexer::deletes {

class DeleteCursor;

namespace detail {
struct InnerDeleteQueue;
struct Block;
}  // namespace detail

// A shared handle: copies refer to the same queue. Thread-safe.
class DeleteQueue {
 public:
  // An empty queue.
  DeleteQueue();

  // Appends `op` (its target must not be null) after every operation pushed
  // before. Callers push in opstamp order.
  void push(DeleteOperation op);

  // A cursor on the newest block, positioned after its last operation: it
  // sees every operation pushed from now on (and those still pending).
  DeleteCursor cursor() const;

 private:
  friend struct detail::Block;
  friend class DeleteCursor;
  explicit DeleteQueue(std::shared_ptr<detail::InnerDeleteQueue> inner) : inner_(std::move(inner)) {}

  // Moves every pending operation into a new block and makes it the newest;
  // null when nothing is pending. Called under a link's write lock.
  std::shared_ptr<detail::Block> flush() const;

  std::shared_ptr<detail::InnerDeleteQueue> inner_;
};

// A reader's position in the queue. Copies share blocks but move
// independently; a cursor only moves forward. Only its owner moves it (not
// thread-safe itself; many cursors may move concurrently).
class DeleteCursor {
 public:
  // True when an operation is under the cursor (moving to the next block
  // first if the current one is used up); false at the end of the queue.
  bool load_block_if_required();

  // The operation under the cursor, or null at the end of the queue. Valid
  // until the cursor moves (advance, skip, copy-assignment) or is destroyed.
  const DeleteOperation* current();

  // Moves past the operation under the cursor; nothing at the end.
  void advance();

  // Advances while the operation under the cursor is stamped below `opstamp`.
  void skip_older_than(Opstamp opstamp);

 private:
  friend class DeleteQueue;
  DeleteCursor(std::shared_ptr<detail::Block> block, std::size_t pos)
      : block_(std::move(block)), pos_(pos) {}

  std::shared_ptr<detail::Block> block_;
  std::size_t pos_ = 0;
};

namespace detail {

struct InnerDeleteQueue {
  std::shared_mutex lock;
  std::vector<DeleteOperation> pending;  // guarded by lock
  std::weak_ptr<Block> newest_block;     // guarded by lock
};

// Either still open on the queue (no following block yet) or linked, once
// and for ever, to the following block.
struct NextBlock {
  mutable std::shared_mutex lock;
  std::variant<DeleteQueue, std::shared_ptr<Block>> state;  // guarded by lock

  explicit NextBlock(DeleteQueue queue) : state(std::move(queue)) {}
};

struct Block {
  Block(std::shared_ptr<const std::vector<DeleteOperation>> ops, DeleteQueue queue)
      : operations(std::move(ops)), next(std::move(queue)) {}
  // Frees the blocks only this one keeps alive one after the other: a lagging
  // cursor may hold a chain of any length, and releasing it recursively
  // would exhaust the stack.
  ~Block();
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;

  // Immutable; a block made by a flush holds at least one operation.
  std::shared_ptr<const std::vector<DeleteOperation>> operations;
  NextBlock next;
};

}  // namespace detail

}  // namespace fulmex::indexer::deletes
