// The node's HTTP status endpoint for operators and monitoring tools:
// liveness, the process's metrics, CPU and heap profiles, the allocator
// switches, the command line and symbol lookup. One port serves HTTP/1.1
// (keep-alive, pipelined requests answered in order) and HTTP/2 for clients
// that open with the connection preface. Log target "vorn::status_server".
//
// No route is authenticated: keep the address on loopback (the server warns
// at start when it is not).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/result.h"
#include "vorn_system/async/oneshot.h"

namespace vorn::status_server {

namespace detail {
struct ServerCore;
}

class StatusServer {
 public:
  // A server that keeps its profiling files in `status_dir` (the folder must
  // exist) and runs its tasks on `runtime`. Encoding, compression, symbol
  // lookup and the heap routes run on `blocking` (an executor of a thread
  // pool that outlives every connection); an empty one gives a small pool of
  // the status server's own, made once per process.
  static std::unique_ptr<StatusServer> create(std::string status_dir, boost::asio::any_io_executor runtime,
                                              boost::asio::any_io_executor blocking = {});

  // Stops the server if it is still serving (see stop).
  ~StatusServer();
  StatusServer(const StatusServer&) = delete;
  StatusServer& operator=(const StatusServer&) = delete;

  // Binds `addr` (port 0: the system chooses), logs "StatusServer: start_serve"
  // and spawns the serving task. A bind failure is "error creating server
  // listener" with the system's error as cause, and nothing is spawned.
  // Precondition: called at most once.
  base::Status start(const boost::asio::ip::tcp::endpoint& addr);

  // The address the listener is bound to; none before a successful start.
  std::optional<boost::asio::ip::tcp::endpoint> addr() const { return addr_; }

  // Sends the stop signal and returns at once: the listener closes, idle
  // connections close, exchanges in progress still get their answers. Safe
  // to call again, or before start.
  void stop();

  const std::string& status_dir() const { return status_dir_; }

 private:
  StatusServer(std::string status_dir, std::shared_ptr<detail::ServerCore> core);

  std::string status_dir_;
  std::shared_ptr<detail::ServerCore> core_;
  std::optional<boost::asio::ip::tcp::endpoint> addr_;
  // The stop signal: the sender stays here, the receiver goes to the server
  // task at start.
  std::optional<system::async::OneshotSender<int>> stop_tx_;
  std::shared_ptr<system::async::OneshotReceiver<int>> stop_rx_;
  bool started_ = false;
};

// The small pool of the status server's own, made at its first use and never
// destroyed (connections may still use it at exit).
boost::asio::any_io_executor own_blocking_pool();

// Waits at most `bound` for the jobs of that pool, queued and under way, to
// end and its threads with them; true when they did (or the pool was never
// made). Each job reads the frame of the request awaiting it and ends by
// resuming that request on its runtime, so the process calls this once its
// runtime has stopped (no request queues more). A job may run without end
// (a heap profile's child that never exits): then the pool is left to it,
// and the wait goes on in the background, for a later call. Once the pool
// has ended, a job queued later never runs.
bool end_own_blocking_pool(std::chrono::steady_clock::duration bound);
// Whether end_own_blocking_pool has begun.
bool own_blocking_pool_ending();

}  // namespace vorn::status_server
