#include "status_server/status_server.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/log.h"
#include "status_server/server_core.h"
#include "vorn_system/async/oneshot.h"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace vorn::status_server {

namespace detail {

spdlog::logger& log() { return base::log::target("vorn::status_server"); }
spdlog::logger& http_log() { return base::log::target("status_server::http"); }

bool ServerCore::add_connection(uint64_t id, std::weak_ptr<Connection> c) {
  std::lock_guard<std::mutex> lock(mu_);
  if (draining_.load()) return false;
  conns_.emplace(id, std::move(c));
  return true;
}

void ServerCore::remove_connection(uint64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  conns_.erase(id);
}

void ServerCore::drain_all() {
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard<std::mutex> lock(mu_);
    draining_.store(true);
    for (auto& [id, weak] : conns_) {
      if (auto c = weak.lock()) open.push_back(std::move(c));
    }
  }
  for (auto& c : open) c->drain();
}

}  // namespace detail

namespace {

// The arguments as the process received them, read once: later changes to
// argv by any library do not alter what the cmdline route answers.
const std::string& process_cmdline() {
  static const std::string cmdline = [] {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }();
  return cmdline;
}

// Set once own_blocking_pool has made its pool.
std::atomic<asio::thread_pool*> made_pool{nullptr};
std::atomic<bool> pool_ending{false};

using StopReceiver = system::async::OneshotReceiver<int>;

// Failures of one accept that pass: the connection that was given up, or
// descriptors and memory that connections still hold and will give back.
bool accept_error_passes(int err) {
  switch (err) {
    case EAGAIN:
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

// Accepts with close-on-exec set by the system itself: a child started in
// the same moment (jeprof) must not inherit the connection. Running out of
// descriptors, or another passing accept failure, does not end the server:
// it pauses briefly, as the connections that hold descriptors will close,
// and goes on. A listener that itself fails ends the server with an error.
asio::awaitable<void> accept_connections(std::shared_ptr<detail::ServerCore> core,
                                         std::shared_ptr<tcp::acceptor> acceptor) {
  asio::steady_timer pause(acceptor->get_executor());
  for (;;) {
    boost::system::error_code ec;
    co_await acceptor->async_wait(tcp::acceptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
    if (ec) throw boost::system::system_error(ec);
    const int fd = ::accept4(acceptor->native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      const int err = errno;
      if (!acceptor->is_open()) co_return;
      if (err == EAGAIN || err == EWOULDBLOCK) continue;
      if (!accept_error_passes(err)) {
        throw boost::system::system_error(boost::system::error_code(err, boost::system::system_category()));
      }
      detail::http_log().warn("accept error: {}", std::strerror(err));
      pause.expires_after(std::chrono::milliseconds(50));
      boost::system::error_code ignored;
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      continue;
    }
    // Each connection's socket, reader, writer and route completions share
    // one strand: an HTTP/2 session is not safe for two threads at once.
    asio::any_io_executor strand = asio::make_strand(core->runtime);
    tcp::socket sock(strand);
    sock.assign(acceptor->local_endpoint(ec).protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      detail::http_log().warn("accept error: {}", ec.message());
      continue;
    }
    asio::co_spawn(strand, detail::serve_connection(core, std::move(sock)), asio::detached);
  }
}

// The server task's accepting half; its failure is the server's failure.
asio::awaitable<void> accept_loop(std::shared_ptr<detail::ServerCore> core, std::shared_ptr<tcp::acceptor> acceptor) {
  std::string failure;
  try {
    co_await accept_connections(core, acceptor);
  } catch (const boost::system::system_error& e) {
    failure = fmt::format("{} (os error {})", e.code().message(), e.code().value());
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure.empty()) co_return;
  detail::log().error("Status server err={}", failure);
  boost::system::error_code ignored;
  acceptor->close(ignored);
}

// The stop signal arrives (or its sender is dropped): no new connections,
// open ones finish.
asio::awaitable<void> stop_watch(std::shared_ptr<detail::ServerCore> core, std::shared_ptr<tcp::acceptor> acceptor,
                                 std::shared_ptr<StopReceiver> rx) {
  std::optional<int> got = co_await rx->recv();
  (void)got;
  detail::log().info("status server shutdown");
  boost::system::error_code ignored;
  acceptor->close(ignored);
  core->drain_all();
}

bool is_loopback(const asio::ip::address& a) {
  if (a.is_loopback()) return true;
  return a.is_v6() && a.to_v6().is_v4_mapped() &&
         asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).is_loopback();
}

}  // namespace


asio::any_io_executor own_blocking_pool() {
  static asio::thread_pool* pool = [] {
    auto* p = new asio::thread_pool(2);
    made_pool.store(p, std::memory_order_release);
    return p;
  }();
  return pool->get_executor();
}

bool end_own_blocking_pool(std::chrono::steady_clock::duration bound) {
  pool_ending = true;
  asio::thread_pool* pool = made_pool.load(std::memory_order_acquire);
  if (pool == nullptr) return true;
  // join has no time limit, so it runs on a thread of its own, started once
  // and never joined: the caller waits for it only as long as it may.
  struct Joined {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  static Joined& joined = *new Joined();  // the joiner may outlive any caller
  static std::once_flag joiner;
  std::call_once(joiner, [pool] {
    // Never stopped: join runs what is queued, waits for what runs, then the
    // threads end.
    std::thread([pool] {
      pool->join();
      std::lock_guard lock(joined.mu);
      joined.done = true;
      joined.cv.notify_all();
    }).detach();
  });
  std::unique_lock lock(joined.mu);
  return joined.cv.wait_for(lock, bound, [] { return joined.done; });
}

bool own_blocking_pool_ending() { return pool_ending.load(); }

StatusServer::StatusServer(std::string status_dir, std::shared_ptr<detail::ServerCore> core)
    : status_dir_(std::move(status_dir)), core_(std::move(core)) {}

std::unique_ptr<StatusServer> StatusServer::create(std::string status_dir, asio::any_io_executor runtime,
                                                   asio::any_io_executor blocking) {
  auto core = std::make_shared<detail::ServerCore>();
  core->status_dir = status_dir;
  core->runtime = std::move(runtime);
  core->blocking = blocking ? std::move(blocking) : own_blocking_pool();
  core->cmdline = process_cmdline();
  auto server = std::unique_ptr<StatusServer>(new StatusServer(std::move(status_dir), std::move(core)));
  auto [tx, rx] = system::async::oneshot<int>();
  server->stop_tx_.emplace(std::move(tx));
  server->stop_rx_ = std::make_shared<StopReceiver>(std::move(rx));
  return server;
}

StatusServer::~StatusServer() { stop(); }

base::Status StatusServer::start(const tcp::endpoint& addr) {
  started_ = true;
  auto acceptor = std::make_shared<tcp::acceptor>(asio::make_strand(core_->runtime));
  boost::system::error_code ec;
  // Close-on-exec from the first moment: a child started meanwhile (jeprof)
  // must not keep the listener open after the stop. Non-blocking, as the
  // accept loop calls accept itself: a connection reset between readiness
  // and accept must not hold a runtime thread.
  const int fd = ::socket(addr.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (fd < 0) {
    ec.assign(errno, boost::system::system_category());
  } else {
    acceptor->assign(addr.protocol(), fd, ec);
    if (ec) ::close(fd);
  }
  if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(addr, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return base::Error(base::ErrorKind::kIo, fmt::format("{} (os error {})", ec.message(), ec.value()))
        .context("error creating server listener");
  }
  addr_ = acceptor->local_endpoint(ec);
  if (ec) return base::Error(base::ErrorKind::kIo, ec.message()).context("error creating server listener");
  if (!is_loopback(addr.address())) {
    detail::log().warn("status server listens on {}, which is not a loopback address: no route is authenticated",
                       addr.address().to_string());
  }
  detail::log().info("StatusServer: start_serve");
  // Reading the debug information takes a while: do it now, off the
  // runtime, so the pprof tool's first lookup does not wait for it.
  asio::post(core_->blocking, [] { detail::warm_up_symbols(); });
  auto rx = std::move(stop_rx_);
  asio::co_spawn(acceptor->get_executor(), stop_watch(core_, acceptor, std::move(rx)), asio::detached);
  asio::co_spawn(acceptor->get_executor(), accept_loop(core_, acceptor), asio::detached);
  return {};
}

void StatusServer::stop() {
  if (!stop_tx_) return;
  // Nobody receives when the server never started: the receiver dies here.
  auto r = stop_tx_->send(0);
  (void)r;
  stop_tx_.reset();
  stop_rx_.reset();
}

}  // namespace vorn::status_server
