// Start, stop and survival of the status server: a used port, the drain
// after stop, and running out of file descriptors.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "status_server/status_server.h"
#include "status_server/test_http.h"
#include "testing/log_capture/log_capture.h"
#include "testing/runtime/eventually.h"
#include "testing/runtime/test_runtime.h"
#include "testing/temp_dir/temp_dir.h"

namespace vorn::status_server {
namespace {

namespace asio = boost::asio;

asio::ip::tcp::endpoint loopback(uint16_t port) {
  return asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port);
}

std::string get(uint16_t port, const std::string& target) {
  test::RawClient c(port);
  if (!c.connected()) return "<refused>";
  c.send("GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  return c.read_until_closed(std::chrono::seconds(20));
}

TEST(StatusServerLifecycle, StartLogsAndUsedPortIsAListenerError) {
  vorn::testing::TestRuntime rt(2);
  vorn::testing::TempDir dir("status-life");
  vorn::testing::LogCapture logs;
  auto a = StatusServer::create(dir.path().string(), rt.executor());
  EXPECT_FALSE(a->addr().has_value());
  ASSERT_TRUE(a->start(loopback(0)).ok());
  ASSERT_TRUE(a->addr().has_value());
  EXPECT_NE(a->addr()->port(), 0);
  auto started = logs.lines();
  EXPECT_EQ(std::count(started.begin(), started.end(), "StatusServer: start_serve"), 1);

  auto b = StatusServer::create(dir.path().string(), rt.executor());
  base::Status st = b->start(loopback(a->addr()->port()));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "error creating server listener");
  EXPECT_NE(st.error().to_string().find("in use"), std::string::npos) << st.error().to_string();
  EXPECT_FALSE(b->addr().has_value());
  auto lines = logs.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "StatusServer: start_serve"), 1);
  // The first server is unharmed.
  EXPECT_EQ(get(a->addr()->port(), "/status").rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  b->stop();
  a->stop();
}

TEST(StatusServerLifecycle, WarnsWhenNotOnLoopback) {
  vorn::testing::TestRuntime rt(1);
  vorn::testing::TempDir dir("status-life");
  vorn::testing::LogCapture logs;
  auto s = StatusServer::create(dir.path().string(), rt.executor());
  ASSERT_TRUE(s->start(asio::ip::tcp::endpoint(asio::ip::make_address("0.0.0.0"), 0)).ok());
  s->stop();
  bool warned = false;
  for (const auto& l : logs.lines()) warned |= l.find("not a loopback address") != std::string::npos;
  EXPECT_TRUE(warned);
}

// After stop the listener is closed and idle connections close, while a
// profile already running still gets its answer.
TEST(StatusServerLifecycle, StopRefusesNewConnectsButFinishesInFlight) {
  vorn::testing::TestRuntime rt(2);
  vorn::testing::TempDir dir("status-life");
  vorn::testing::LogCapture logs;
  auto s = StatusServer::create(dir.path().string(), rt.executor());
  ASSERT_TRUE(s->start(loopback(0)).ok());
  uint16_t port = s->addr()->port();

  test::RawClient idle(port);
  ASSERT_TRUE(idle.send("GET /status HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string first = idle.read_until_closed(std::chrono::seconds(5), 38);
  ASSERT_EQ(first, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");

  test::RawClient idle_h2(port);
  ASSERT_TRUE(idle_h2.send(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\x04\0\0\0\0\0", 9)));

  auto profile = std::async(std::launch::async, [port] { return get(port, "/debug/pprof/profile?seconds=2"); });
  auto profile_h2 = std::async(std::launch::async, [port, &dir] {
    return test::curl(fmt::format("http://127.0.0.1:{}/debug/pprof/profile?seconds=2", port), "GET", true, {},
                      nullptr, dir.path());
  });
  // Both requests are in the server before the stop.
  auto profiles_begun = [&] {
    auto l = logs.lines();
    return std::count_if(l.begin(), l.end(), [](const std::string& x) { return x.starts_with("start CPU profile"); });
  };
  for (int i = 0; i < 400 && profiles_begun() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(profiles_begun(), 2);
  s->stop();
  // The listener closes on the server's own task, soon after the signal.
  std::string late = get(port, "/status");
  for (int i = 0; i < 200 && late != "<refused>"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    late = get(port, "/status");
  }
  EXPECT_EQ(late, "<refused>");
  // The idle ones are closed by the server (HTTP/2 after its GOAWAY).
  EXPECT_EQ(idle.read_until_closed(std::chrono::seconds(5)), "");
  std::string h2_rest = idle_h2.read_until_closed(std::chrono::seconds(5));
  EXPECT_NE(h2_rest.find(std::string("\x07\0\0\0\0\0", 6)), std::string::npos) << "a GOAWAY frame";

  std::string answer = profile.get();
  // The other protocol's profile was refused: one profile at a time.
  test::CurlAnswer answer_h2 = profile_h2.get();
  bool one_ok = answer.rfind("HTTP/1.1 200 OK\r\n", 0) == 0 || answer_h2.status == 200;
  EXPECT_TRUE(one_ok) << answer << " / " << answer_h2.status << " " << answer_h2.body;
  EXPECT_TRUE(answer.rfind("HTTP/1.1 ", 0) == 0) << answer;
  EXPECT_TRUE(answer_h2.status == 200 || answer_h2.status == 500) << answer_h2.error;
  auto lines = logs.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "status server shutdown"), 1);
}

// A server started on a free loopback port, stopped when it goes.
struct Serving {
  vorn::testing::TestRuntime rt{2};
  vorn::testing::TempDir dir{"status-life"};
  std::unique_ptr<StatusServer> server = StatusServer::create(dir.path().string(), rt.executor());
  uint16_t port = 0;
  Serving() {
    EXPECT_TRUE(server->start(loopback(0)).ok());
    if (server->addr()) port = server->addr()->port();
  }
  ~Serving() { server->stop(); }
};

// The drain reaches connections whose protocol is not known yet: one that
// has sent nothing is closed by the stop, one whose request has begun is
// read to its end, answered and closed.
TEST(StatusServerLifecycle, StopClosesSilentConnectionsAndAnswersBegunRequests) {
  Serving serving;
  const uint16_t port = serving.port;
  test::RawClient silent(port);
  test::RawClient begun(port);
  ASSERT_TRUE(silent.connected() && begun.connected());
  ASSERT_TRUE(begun.send("GET /status HTTP/1.1\r\nHo"));
  // One accept loop takes connections in order: once this one is answered,
  // the two above are being served.
  ASSERT_EQ(get(port, "/status").rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  serving.server->stop();
  std::optional<std::string> closed = silent.read_to_close(std::chrono::seconds(20));
  ASSERT_TRUE(closed.has_value()) << "a connection that sent nothing stays open after the stop";
  EXPECT_EQ(*closed, "");
  ASSERT_TRUE(begun.send("st: x\r\n\r\n"));
  std::optional<std::string> answer = begun.read_to_close(std::chrono::seconds(20));
  ASSERT_TRUE(answer.has_value()) << "the begun exchange is not closed after its answer";
  EXPECT_EQ(answer->rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << *answer;
  EXPECT_NE(answer->find("Connection: close\r\n"), std::string::npos) << *answer;
}

// The server's own sockets (listener, HTTP/1.1 and HTTP/2 connections), by
// their local port: a child started by a route must inherit none of them.
std::vector<int> server_sockets(uint16_t port, bool listening_only) {
  std::vector<int> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in a{};
    socklen_t n = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0 || a.sin_family != AF_INET) continue;
    if (ntohs(a.sin_port) != port) continue;
    int listening = 0;
    socklen_t len = sizeof listening;
    ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len);
    if (listening_only && listening == 0) continue;
    out.push_back(fd);
  }
  return out;
}

TEST(StatusServerLifecycle, ListenerAndConnectionsAreCloseOnExec) {
  Serving serving;
  const uint16_t port = serving.port;
  test::RawClient h1(port);
  ASSERT_TRUE(h1.send("GET /status HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_EQ(h1.read_until_closed(std::chrono::seconds(10), 38), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  test::RawClient h2(port);
  ASSERT_TRUE(h2.send(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\x04\0\0\0\0\0", 9)));
  // The server's SETTINGS frame: the session exists.
  ASSERT_GE(h2.read_until_closed(std::chrono::seconds(10), 9).size(), 9u);
  const std::vector<int> fds = server_sockets(port, false);
  EXPECT_GE(fds.size(), 3u);
  for (int fd : fds) EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
}

// A listener that breaks under the server (here: shut down behind its back)
// ends the server task with its error in the log, not silently.
TEST(StatusServerLifecycle, AFailingListenerEndsTheServerWithItsError) {
  vorn::testing::LogCapture logs;
  Serving serving;
  const uint16_t port = serving.port;
  ASSERT_EQ(get(port, "/status").rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  const std::vector<int> listeners = server_sockets(port, true);
  ASSERT_EQ(listeners.size(), 1u);
  ASSERT_EQ(::shutdown(listeners[0], SHUT_RDWR), 0);
  auto logged = [&] {
    for (const auto& l : logs.lines()) {
      if (l.rfind("Status server err=", 0) == 0) return l;
    }
    return std::string();
  };
  std::string line;
  for (int i = 0; i < 200 && line.empty(); ++i) {
    line = logged();
    if (line.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(line, "Status server err=Invalid argument (os error 22)");
}

TEST(StatusServerLifecycle, DroppedServerStopsAndStopBeforeStartIsHarmless) {
  vorn::testing::TestRuntime rt(1);
  vorn::testing::TempDir dir("status-life");
  auto never = StatusServer::create(dir.path().string(), rt.executor());
  never->stop();
  never->stop();
  uint16_t port;
  {
    auto s = StatusServer::create(dir.path().string(), rt.executor());
    ASSERT_TRUE(s->start(loopback(0)).ok());
    port = s->addr()->port();
  }
  // The listener closes on the runtime's thread, soon after the drop.
  EXPECT_TRUE(vorn::testing::eventually([&] { return get(port, "/status") == "<refused>"; }));
}

// Run in a child process (the descriptor limit is process-wide): exhaust the
// descriptors with connections, free them, and the server answers again.
TEST(StatusServerLifecycle, EmfileChild) {
  if (std::getenv("VORN_STATUS_EMFILE_CHILD") == nullptr) GTEST_SKIP() << "runs inside SurvivesEmfile";
  vorn::testing::TestRuntime rt(2);
  vorn::testing::TempDir dir("status-emfile");
  auto s = StatusServer::create(dir.path().string(), rt.executor());
  ASSERT_TRUE(s->start(loopback(0)).ok());
  uint16_t port = s->addr()->port();
  ASSERT_EQ(get(port, "/status").rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  int probe = ::dup(0);
  ASSERT_GE(probe, 0);
  ::close(probe);
  rlimit lim{static_cast<rlim_t>(probe + 40), static_cast<rlim_t>(probe + 40)};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
  std::vector<std::unique_ptr<test::RawClient>> hogs;
  for (int i = 0; i < 60; ++i) {
    auto c = std::make_unique<test::RawClient>(port);
    if (!c->connected()) break;
    hogs.push_back(std::move(c));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  hogs.clear();
  std::string after;
  EXPECT_TRUE(vorn::testing::eventually(
      [&] { return (after = get(port, "/status")).rfind("HTTP/1.1 200 OK\r\n", 0) == 0; }, std::chrono::seconds(60)))
      << after;
  s->stop();
}

TEST(StatusServerLifecycle, SurvivesEmfile) {
  if (std::getenv("VORN_STATUS_EMFILE_CHILD") != nullptr) GTEST_SKIP();
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' own checks open descriptors (a pipe to probe memory) and
  // report false errors when none is left.
  GTEST_SKIP() << "not under the sanitizers";
#endif
  std::string self = test::read_all("/proc/self/cmdline");
  self = self.substr(0, self.find('\0'));
  std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  int rc = -1;
  std::string out = test::run_command("VORN_STATUS_EMFILE_CHILD=1 timeout 60 " + test::shell_quote(exe) +
                                          " --gtest_filter=StatusServerLifecycle.EmfileChild 2>&1",
                                      &rc);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
  EXPECT_EQ(out.find("SKIPPED"), std::string::npos) << out;
}

}  // namespace
}  // namespace vorn::status_server
