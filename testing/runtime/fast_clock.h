// A clock for tests of rules over tens of seconds, shared by many tasks:
// its time runs `factor` times as fast as the steady clock's, and a sleep of
// `span` waits span / factor of real time. Unlike a ManualClock, whose time
// moves on with every task's sleep, every task sees the same time, and a
// task that retries still pauses (so it does not spin against a peer).
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "vorn_system/async/clock.h"

namespace vorn::testing {

class FastClock final : public system::async::Clock {
 public:
  explicit FastClock(int factor) : factor_(factor), origin_(std::chrono::steady_clock::now()) {}

  system::async::MonoTime now() const override {
    return origin_ + (std::chrono::steady_clock::now() - origin_) * factor_;
  }
  boost::asio::awaitable<void> sleep(system::async::Span span) override {
    return system::async::steady_clock().sleep(span / factor_);
  }

 private:
  int factor_;
  system::async::MonoTime origin_;
};

}  // namespace vorn::testing
