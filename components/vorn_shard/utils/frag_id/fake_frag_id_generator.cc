/*
 * Counts each id request, lets it wait at a gate, then answers from the queued script or, once
 * that is empty, from the counter.
 */
#include "vorn_shard/utils/frag_id/fake_frag_id_generator.h"

namespace vorn::shard::utils::frag_id {

boost::asio::awaitable<base::Result<uint64_t>> FakeFragIDGenerator::gen_id() const {
  {
    std::lock_guard lock(mu_);
    ++calls_;
  }
  {
    // The guard is dropped at once, so waiting callers just pass through in turn; mu_ is not held
    // across the wait.
    auto pass = co_await gate_.lock();
  }
  std::lock_guard lock(mu_);
  if (script_.empty()) co_return next_id_++;
  auto answer = std::move(script_.front());
  script_.pop_front();
  if (auto* id = std::get_if<uint64_t>(&answer)) co_return *id;
  co_return std::get<base::Error>(std::move(answer));
}

void FakeFragIDGenerator::push_id(uint64_t id) {
  std::lock_guard lock(mu_);
  script_.emplace_back(id);
}

void FakeFragIDGenerator::push_error(base::Error error) {
  std::lock_guard lock(mu_);
  script_.emplace_back(std::move(error));
}

uint64_t FakeFragIDGenerator::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

}  // namespace vorn::shard::utils::frag_id
