/*
 * Turns oracle timestamps into fragment ids that are not repeated within one generator. Creation
 * waits for the client on the coroutine bridge and wraps it. Each id request notes the largest id
 * so far as its floor, asks the client, and has the answer checked under the mutex, which is not
 * held while waiting for the oracle.
 */
#include "vorn_shard/utils/frag_id/tso_generator.h"

#include <fmt/format.h>

#include "dwirl/future/asio_bridge.h"
#include "plax_client/create.h"

namespace vorn::shard::utils::frag_id {

namespace {

base::Result<std::unique_ptr<TSOGenerator>> wrap(base::Result<std::unique_ptr<plax_client::PlaxClient>> client) {
  if (!client.ok()) return std::move(client).error();
  return std::make_unique<TSOGenerator>(std::move(*client));
}

}  // namespace

boost::asio::awaitable<base::Result<std::unique_ptr<TSOGenerator>>> TSOGenerator::create(std::string addr) {
  auto task = plax_client::create_plax_client(std::move(addr));
  base::Result<std::unique_ptr<plax_client::PlaxClient>> client = co_await dwirl::future::await_future(std::move(task));
  co_return wrap(std::move(client));
}

boost::asio::awaitable<base::Result<std::unique_ptr<TSOGenerator>>> TSOGenerator::create(
    std::string addr, plax_client::Config config) {
  // The endpoint always comes from the address, as in production.
  config.endpoints = {plax_client::endpoint_from_addr(addr)};
  auto task = plax_client::create_plax_client(std::move(addr), std::move(config));
  base::Result<std::unique_ptr<plax_client::PlaxClient>> client = co_await dwirl::future::await_future(std::move(task));
  co_return wrap(std::move(client));
}

bool TSOGenerator::accept(uint64_t ts, uint64_t floor) const {
  // Needs mu_ held by the caller. Say two requests start at floor 10 and one takes 12: the other
  // may still take 11, which is late but unused, while a second 12 is found in recent_ and
  // refused. Since 11 can come after 12, last_ moves only upwards.
  if (ts <= floor || recent_.contains(ts)) return false;
  if (ts > last_) last_ = ts;
  recent_.insert(ts);
  return true;
}

boost::asio::awaitable<base::Result<uint64_t>> TSOGenerator::gen_id() const {
  uint64_t floor = 0;
  {
    std::lock_guard lock(mu_);
    floor = last_;
    ++in_flight_;
  }
  // Leaves the in-flight count however the call ends (an abort included).
  struct Leave {
    const TSOGenerator* g;
    ~Leave() {
      std::lock_guard lock(g->mu_);
      // With no request left, recent_ can go: the next one starts with last_ as its floor, which
      // covers everything in it. The lock in the loop below is released before this destructor
      // runs, so the mutex is not taken twice.
      if (--g->in_flight_ == 0) g->recent_.clear();
    }
  } leave{this};

  uint64_t repeated = 0;
  for (int ask = 0; ask <= kMaxReasks; ++ask) {
    auto task = client_->get_tso();
    plax_client::TsoResult ts = co_await dwirl::future::await_future(std::move(task));
    if (!ts.ok()) co_return base::Error(base::ErrorKind::kRemote, ts.error().to_string());
    {
      std::lock_guard lock(mu_);
      if (accept(*ts, floor)) co_return *ts;
      repeated = *ts;
      // The next ask starts now, so its answer has to exceed the ids other requests took
      // meanwhile.
      floor = std::max(floor, last_);
    }
  }
  co_return base::Error(base::ErrorKind::kRemote,
                        fmt::format("The timestamp oracle repeated an old timestamp {} (not above fragment id {}) "
                                    "{} times; no fragment id was made",
                                    repeated, floor, kMaxReasks + 1));
}

}  // namespace vorn::shard::utils::frag_id
