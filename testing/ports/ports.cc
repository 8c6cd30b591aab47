/*
 * Opens IPv4 loopback sockets with the POSIX calls and judges a port by how bind, getsockname and
 * connect answer. The probes close their socket before they return, so an answer describes one
 * moment and reserves nothing; a PortHold keeps its descriptor open, and with it the port. Who
 * owns a listener is read from /proc, by matching a socket's inode against a process's
 * descriptors.
 */
#include "testing/ports/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>

namespace vorn::testing {

using base::Error;
using base::Result;

sockaddr_in loopback_address(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The cast keeps the low 16 bits, so `port` must lie in 0 to 65535: 65536 would become 0, the
  // system's choice.
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

Result<int> free_local_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::from_errno(errno);
  sockaddr_in addr = loopback_address(0);
  socklen_t len = sizeof addr;
  // Binding port 0 makes the kernel pick one; getsockname then overwrites `addr` with the port
  // picked.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Saved first, because close may change errno.
    int err = errno;
    ::close(fd);
    return Error::from_errno(err);
  }
  ::close(fd);
  return static_cast<int>(ntohs(addr.sin_port));
}

bool wait_for_port(int port, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    // A fresh socket for each attempt: POSIX leaves a socket's state unspecified after a failed
    // connect.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in addr = loopback_address(port);
    const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    if (fd >= 0) ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

bool listens_on(pid_t pid, int port) {
  // The listening socket's inode, from the kernel's table of TCP sockets:
  // local address 127.0.0.1:port in hex, state 0A (listen).
  const std::string local = fmt::format("0100007F:{:04X}", port);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::string inode;
  std::getline(table, line);  // the header
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, addr, remote, state, queues, timer, retransmits, uid, timeout, node;
    // Split on blanks, the inode is the tenth field; the queue pair and the timer pair are each
    // joined by a colon and count as one.
    fields >> slot >> addr >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> node;
    // For port 8080 `local` is "0100007F:1F90".
    if (addr == local && state == "0A") {
      inode = node;
      break;
    }
  }
  if (inode.empty() || pid <= 0) return false;
  const std::string wanted = "socket:[" + inode + "]";
  std::error_code ec;
  // With `ec`, a process whose directory cannot be opened gives an empty range instead of an
  // exception.
  for (const auto& fd : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
    std::error_code link_ec;
    if (std::filesystem::read_symlink(fd.path(), link_ec).string() == wanted) return true;
  }
  return false;
}

bool port_bound(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const sockaddr_in addr = loopback_address(port);
  // errno is read only after bind has failed; a failure for another reason counts as not bound.
  const bool in_use = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 && errno == EADDRINUSE;
  ::close(fd);
  return in_use;
}

namespace {

// A socket bound to 127.0.0.1:`port` that never listens, or -1.
int bind_without_listening(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // The stopped peer's connections linger in TIME_WAIT on the port; they
  // own nothing. A bound socket that never listens still keeps the port
  // out of every search for a free one, address reuse or not.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const sockaddr_in addr = loopback_address(port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;
    ::close(fd);
    // take_free() reads errno after this returns, so close must not disturb it.
    errno = err;
    return -1;
  }
  return fd;
}

}  // namespace

PortHold PortHold::take(int port) {
  const int fd = bind_without_listening(port);
  return fd < 0 ? PortHold() : PortHold(fd, port);
}

Result<PortHold> PortHold::take_free() {
  const int fd = bind_without_listening(0);
  if (fd < 0) return Error::from_errno(errno).context("Holding a free port failed");
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const int err = errno;
    ::close(fd);
    return Error::from_errno(err).context("Holding a free port failed");
  }
  return PortHold(fd, ntohs(addr.sin_port));
}

PortHold& PortHold::operator=(PortHold&& other) noexcept {
  if (this != &other) {
    // Closes the socket held so far, which would otherwise leak; the self-assignment check keeps
    // this from closing the one to be kept.
    release();
    fd_ = other.fd_;
    port_ = other.port_;
    other.fd_ = -1;
  }
  return *this;
}

void PortHold::release() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second release, or the destructor after it, do nothing, as the number may by then
  // belong to another descriptor.
  fd_ = -1;
}

}  // namespace vorn::testing
