// Loopback ports for test peers: finding a free one, waiting for a listener,
// telling whose listener it is, and keeping a stopped peer's port from being
// handed to another test while the peer is down.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <chrono>

#include "base/result.h"

namespace vorn::testing {

// 127.0.0.1:`port` as a socket address (0: a port of the system's choosing).
sockaddr_in loopback_address(int port);

// A port on 127.0.0.1 that was free a moment ago.
base::Result<int> free_local_port();

// True once a TCP connection to 127.0.0.1:`port` succeeds, trying for at most `bound`.
bool wait_for_port(int port, std::chrono::milliseconds bound);

// Whether process `pid` holds the listening socket on 127.0.0.1:`port`
// (another process may hold it instead: a port found free can be taken
// before a child binds it).
bool listens_on(pid_t pid, int port);

// Whether a bind of 127.0.0.1:`port` without address reuse is refused as
// in use: a listener, a PortHold or lingering connections own the port.
bool port_bound(int port);

// Keeps 127.0.0.1:`port` bound, without listening, while a peer that owns it
// is stopped. A connection to it is refused, as to a stopped peer; and the
// system hands it to no other socket asking for a free port, so another
// test's server cannot start on it and answer the stopped peer's clients
// (their calls would succeed against the wrong server) or keep the peer
// from coming back on its port.
//
// Best effort: when the port is still in use (the peer's listener not yet
// closed), nothing is held and `held()` is false. Released on `release()`
// and on destruction; the peer releases it just before it binds again.
//
// `take_free()` holds a free port of the system's choosing: an endpoint
// where nobody listens for as long as the hold lives, for tests of a peer
// that is never there (a port merely found free may get a listener).
class PortHold {
 public:
  PortHold() = default;
  static PortHold take(int port);
  static base::Result<PortHold> take_free();

  PortHold(PortHold&& other) noexcept : fd_(other.fd_), port_(other.port_) { other.fd_ = -1; }
  PortHold& operator=(PortHold&& other) noexcept;
  PortHold(const PortHold&) = delete;
  PortHold& operator=(const PortHold&) = delete;
  ~PortHold() { release(); }

  bool held() const { return fd_ >= 0; }
  // The port asked for, also once released; 0 for an empty hold.
  int port() const { return port_; }
  void release();

 private:
  PortHold(int fd, int port) : fd_(fd), port_(port) {}
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace vorn::testing
