// Turns for the node's background tasks: at most a fixed number of the
// compactions (or of the imports) do their blocking work at once, the others
// wait for a turn in arrival order before they start.
//
// Why: compactions and imports run their blocking steps on the process's one
// blocking pool, which also serves every shard's change-log decoding,
// fragment finalizes and folder removals. Each task runs its steps one after
// another, so it holds at most one pool thread at a time; bounding how many
// hold a turn bounds the threads they can hold, and the rest of the pool
// always serves the pipelines, however many compactions the meta service
// sends. A task waiting for its turn holds nothing but its register entry:
// no pool thread, no local files, no engine writer.
//
// What a turn covers is the task's own: a compaction holds it to its end
// (its downloads and upload are bounded by the S3 client's limits and fail
// the compaction, they are never retried); an import gives it back once its
// fragment is finalized, since its uploads and registration may retry
// without limit and hold no pool thread meanwhile, only the fragment's local
// files (worker/import/import_task.h).
//
// Imports are bounded a second time, by places (a TaskTurns of its own, 8
// of them: kImportPlaces): an import takes a place before its turn, before
// it opens its file, and keeps it until its writer has ended, its fragment
// registered or its local folder removed. So at most 8 imports at once hold
// a fragment folder under local_data_path and a fragment writer (its
// handle set in memory, its engine writer until the finalize), however long
// object storage refuses the uploads or the meta service answers TryAgain;
// without them every further ImportWrite would add a folder and a writer.
// An import waiting for a place holds what one waiting for a turn holds:
// its register entry only (the heartbeat keeps listing it). It says so once,
// at info level ("import_write: waiting for a place, places=8, task_id=..."),
// and starts in arrival order as places come free. When the node stops, the
// imports still waiting end without running, like those waiting for a turn.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "vorn_system/async/detail/wake.h"
#include "vorn_system/prometheus/values.h"

namespace vorn::worker {

class TaskTurns : public std::enable_shared_from_this<TaskTurns> {
 public:
  // A turn held; given back when destroyed. Move-only; keeps its TaskTurns
  // alive.
  class Turn {
   public:
    Turn(Turn&& o) noexcept = default;
    // Gives back the turn held before, if any.
    Turn& operator=(Turn&& o) noexcept {
      if (this == &o) return *this;
      Turn gone(std::move(*this));
      turns_ = std::move(o.turns_);
      return *this;
    }
    Turn(const Turn&) = delete;
    ~Turn();

   private:
    friend class TaskTurns;
    explicit Turn(std::shared_ptr<TaskTurns> turns) : turns_(std::move(turns)) {}
    std::shared_ptr<TaskTurns> turns_;
  };

  // `turns` at once. Precondition: turns >= 1. `held_gauge`, if given, goes
  // up by one for each turn taken and down for each given back (a turn
  // passed straight to a waiter leaves it), so several TaskTurns may share
  // one.
  static std::shared_ptr<TaskTurns> create(size_t turns,
                                           std::shared_ptr<system::prometheus::IntGauge> held_gauge = nullptr);
  TaskTurns(const TaskTurns&) = delete;
  TaskTurns& operator=(const TaskTurns&) = delete;

  // Suspends until a turn is free; waiters are served first come, first
  // served. Nothing once closed (also for those already waiting). An abort
  // of the waiting task throws the aborted-wait error and takes no turn.
  boost::asio::awaitable<std::optional<Turn>> take();

  // A turn at once if one is free and nobody waits for one; nothing
  // otherwise (also once closed). Lets a task say that it waits before it
  // does.
  std::optional<Turn> try_take();

  // Wakes every waiter with nothing and refuses later takes; turns already
  // held stay valid until they are given back.
  void close();

  // How many turns there are.
  size_t capacity() const { return turns_; }
  size_t held() const;
  size_t waiting() const;

 private:
  struct Waiter {
    system::async::detail::WakeHandler handler;
    bool queued = true;
    bool granted = false;
  };

  TaskTurns(size_t turns, std::shared_ptr<system::prometheus::IntGauge> held_gauge)
      : turns_(turns), held_gauge_(std::move(held_gauge)) {}
  // Under mu_: one turn more (+1) or fewer (-1) held.
  void count_held(int64_t change);
  void park(const std::shared_ptr<Waiter>& w, system::async::detail::WakeHandler h);
  void cancel(const std::shared_ptr<Waiter>& w);
  void give_back();

  const size_t turns_;
  const std::shared_ptr<system::prometheus::IntGauge> held_gauge_;
  mutable std::mutex mu_;
  size_t held_ = 0;
  bool closed_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

// Owns a TaskTurns for the task bodies that share it, and closes it when the
// last body goes (the node core, and with it the bodies, goes at the stop):
// a task still waiting then ends instead of waiting on with nobody to wake
// it. The bodies hand `turns` to each task they start; the tasks must not
// hold the owner.
class TaskTurnsOwner {
 public:
  explicit TaskTurnsOwner(size_t turns, std::shared_ptr<system::prometheus::IntGauge> held_gauge = nullptr)
      : turns(TaskTurns::create(turns, std::move(held_gauge))) {}
  ~TaskTurnsOwner() { turns->close(); }
  TaskTurnsOwner(const TaskTurnsOwner&) = delete;
  TaskTurnsOwner& operator=(const TaskTurnsOwner&) = delete;

  const std::shared_ptr<TaskTurns> turns;
};

}  // namespace vorn::worker
