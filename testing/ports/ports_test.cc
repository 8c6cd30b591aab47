#include "testing/ports/ports.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <gtest/gtest.h>

namespace vorn::testing {
namespace {

// The errno of a connection attempt to `port`, 0 when it was accepted.
int connect_error(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in addr = loopback_address(port);
  const int err = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

// A listener as servers open them (address reuse on), on a free port.
int listen_on_free_port(int* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = loopback_address(0);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(fd, 8), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  *port = ntohs(addr.sin_port);
  return fd;
}

TEST(PortHold, AHeldPortRefusesConnectionsAndBindsUntilReleased) {
  auto port = free_local_port();
  ASSERT_TRUE(port.ok());
  PortHold hold = PortHold::take(*port);
  ASSERT_TRUE(hold.held());
  EXPECT_EQ(connect_error(*port), ECONNREFUSED) << "a held port looks like a stopped server";
  EXPECT_TRUE(port_bound(*port));

  PortHold moved = std::move(hold);
  EXPECT_FALSE(hold.held());  // a moved-from hold is empty
  EXPECT_TRUE(port_bound(*port)) << "the hold moved along with its socket";
  moved.release();
  EXPECT_FALSE(moved.held());
  EXPECT_FALSE(port_bound(*port));
}

TEST(PortHold, AFreePortIsHeldAsAnEndpointWhereNobodyListens) {
  auto a = PortHold::take_free();
  auto b = PortHold::take_free();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_TRUE(a->held());
  EXPECT_GT(a->port(), 0);
  EXPECT_NE(a->port(), b->port()) << "a held port is no longer free";
  EXPECT_EQ(connect_error(a->port()), ECONNREFUSED);
  const int port = a->port();
  a->release();
  EXPECT_EQ(a->port(), port);
  EXPECT_FALSE(port_bound(port));
}

TEST(PortHold, TakesTheStoppedListenersPortDespiteItsLingeringConnectionsButNeverALiveOne) {
  int port = 0;
  const int listener = listen_on_free_port(&port);
  EXPECT_FALSE(PortHold::take(port).held()) << "a live listener keeps its port";

  // The server ends a connection first, as a stopped peer does: it lingers
  // in TIME_WAIT on the server's port after the listener is gone.
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in addr = loopback_address(port);
  ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  const int accepted = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  ::close(accepted);
  ::close(listener);
  char byte;
  EXPECT_EQ(::recv(client, &byte, 1, 0), 0) << "the server's end arrives";
  ::close(client);

  PortHold hold = PortHold::take(port);
  EXPECT_TRUE(hold.held());
  EXPECT_EQ(connect_error(port), ECONNREFUSED);
}

}  // namespace
}  // namespace vorn::testing
