// The blocking request of the placement client: one blocking unary call,
// repeated after transport failures only, with a forced reconnection driven
// on the calling thread in between. Never call it inside an executor.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <utility>

#include "dwirl/future/block_on.h"
#include "plax_client/error.h"
#include "plax_client/shared_client.h"
#include "plax_client/slog.h"
#include "plax_proto/grpc/blocking_check.h"

namespace plax_client::util {

// Sleeps `span` on this thread; a sleep the system interrupts goes on for
// the time that remains.
inline void sleep_through_interrupts(std::chrono::nanoseconds span) {
  timespec left{static_cast<time_t>(span.count() / 1'000'000'000), static_cast<long>(span.count() % 1'000'000'000)};
  while (nanosleep(&left, &left) == -1 && errno == EINTR) {
  }
}

// `call(const Stub&, const CallOptions&)` makes one blocking call and gives
// its GrpcResult. With `retry` n at most n + 1 calls are made, each with
// `deadline`; the answer is returned unread (its header is the caller's).
template <typename Call>
auto sync_request(Client& client, uint64_t retry, std::chrono::milliseconds deadline,
                  std::chrono::milliseconds pause, Call&& call)
    -> vorn::base::Result<typename std::invoke_result_t<Call&, const Stub&,
                                                        const plax_proto::grpc::CallOptions&>::value_type,
                          Error> {
  using detail::KeyValue;
  using detail::Level;
  using detail::slog;
  plax_proto::grpc::debug_check_outside_executor("a blocking placement-client operation");
  for (;;) {
    // Only the copy is made under the lock: the call itself must never hold
    // up a reconnection.
    auto [stub, options] = client.read([](const Inner& in) {
      return std::make_pair(in.stub, in.target.call_option());
    });
    if (!options.ok()) return std::move(options).error();
    plax_proto::grpc::CallOptions opts = std::move(options).value();
    opts.timeout = deadline;
    auto got = call(static_cast<const Stub&>(stub), static_cast<const plax_proto::grpc::CallOptions&>(opts));
    if (got.ok()) return std::move(got).value();
    Error err(std::move(got).error());
    slog(Level::kError,
         [&] { return std::vector<KeyValue>{{"err_code", std::string(err.error_code().code)}, {"err", err.debug()}}; },
         "request failed");
    if (retry == 0) return err;
    --retry;
    auto reconnected = dwirl::future::block_on(client.reconnect(true));
    if (reconnected.ok()) continue;
    const Error& rerr = reconnected.error();
    slog(Level::kError,
         [&] { return std::vector<KeyValue>{{"err_code", std::string(rerr.error_code().code)}, {"err", rerr.debug()}}; },
         "reconnect failed");
    sleep_through_interrupts(pause);
  }
}

}  // namespace plax_client::util
