// A scriptable id source for tests of whatever starts fragments: it counts
// its calls, hands out ids from a counter (or from a script, to reproduce a
// faulty source), fails on demand, and can hold every call until released.
// Test support only; nothing in the node uses it. Thread-safe.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <variant>

#include "base/error.h"
#include "vorn_shard/utils/frag_id/frag_id_generator.h"
#include "vorn_system/async/mutex.h"

namespace vorn::shard::utils::frag_id {

class FakeFragIDGenerator final : public FragIDGenerator {
 public:
  // Unscripted calls give first_id, first_id + 1, ...
  explicit FakeFragIDGenerator(uint64_t first_id = 1) : next_id_(first_id) {}

  boost::asio::awaitable<base::Result<uint64_t>> gen_id() const override;

  // The next unscripted calls: each scripted answer is used once, in order.
  void push_id(uint64_t id);
  void push_error(base::Error error);

  // While the returned guard lives, every call waits (abortably) before it
  // answers. Take it from a test thread, never a runtime thread.
  system::async::MutexGuard<int> hold() const { return gate_.blocking_lock(); }

  // Calls started so far, answered or not.
  uint64_t calls() const;

 private:
  mutable std::mutex mu_;
  mutable uint64_t next_id_;
  mutable uint64_t calls_ = 0;
  mutable std::deque<std::variant<uint64_t, base::Error>> script_;
  mutable system::async::Mutex<int> gate_;
};

}  // namespace vorn::shard::utils::frag_id
