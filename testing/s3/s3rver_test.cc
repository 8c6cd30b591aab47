// A test process that dies with its s3rver running must take the server
// with it: an orphaned server holding the runner's output pipe keeps the
// runner waiting for an end that never comes.
#include "testing/s3/s3rver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testing/runtime/test_runtime.h"
#include "testing/temp_dir/temp_dir.h"
#include "vorn_common/s3/client.h"

namespace vorn::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Gone, or a zombie nobody has reaped yet (it holds nothing then).
bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z';
}

// Reads `fd` until EOF or `bound`; true on EOF. What was read is appended
// to `out`.
bool read_to_eof(int fd, std::chrono::milliseconds bound, std::string& out) {
  const auto deadline = Clock::now() + bound;
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 1))) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0 && errno != EINTR) return false;
    if (n > 0) out.append(buf, static_cast<size_t>(n));
  }
  return false;
}

// A port that another process holds when the server binds it: the server
// exits, and its start fails naming the port instead of taking the other
// listener for its own (a port found free can be taken before the bind, and
// tests then talked S3 to another test's gRPC server). Only the server's own
// listener counts as its.
TEST(S3rverStart, APortHeldByAnotherProcessFailsTheStartAndOnlyItsOwnListenerCounts) {
  TempDir dir("vorn-s3rver-port");
  // Close-on-exec: a listener the server inherited would count as its own.
  int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in addr = loopback_address(0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 8), 0);
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int held = ntohs(addr.sin_port);
  EXPECT_TRUE(listens_on(::getpid(), held));

  auto taken = S3rver::start((dir.path() / "taken").string(), {"b"}, 60s, {}, held);
  ASSERT_FALSE(taken.ok()) << "the start took this process's listener for the server's";
  EXPECT_NE(taken.error().to_string().find("before it listened on port " + std::to_string(held)), std::string::npos)
      << taken.error().to_string();

  auto server = S3rver::start((dir.path() / "free").string(), {"b"});
  ASSERT_TRUE(server.ok()) << server.error().to_string();
  EXPECT_TRUE(listens_on(server->pid(), server->port()));
  EXPECT_FALSE(listens_on(server->pid(), held));
  EXPECT_FALSE(listens_on(::getpid(), server->port()));
  ::close(holder);
}

// A stopped server's port stays held: another test's server taking it would
// answer this one's clients (uploads "succeeded" against it while the test
// had the store down) and keep the restart from its port.
TEST(S3rverStop, AStoppedServersPortIsHeldAndTheRestartServesOnIt) {
  TempDir dir("vorn-s3rver-stop");
  auto server = S3rver::start(dir.path().string(), {"b"});
  ASSERT_TRUE(server.ok()) << server.error().to_string();
  const int port = server->port();
  server->stop();
  server->stop();  // idempotent: the hold stays
  EXPECT_FALSE(server->running());
  EXPECT_TRUE(port_bound(port));
  EXPECT_FALSE(wait_for_port(port, 200ms)) << "a connection to a stopped server is refused";

  auto st = server->restart();
  ASSERT_TRUE(st.ok()) << st.error().to_string();
  EXPECT_EQ(server->port(), port);
  EXPECT_TRUE(listens_on(server->pid(), port));
}

TEST(S3rverChild, DiesWithACrashedTestProcessAndLeavesItsOutputPipe) {
  TempDir dir("vorn-s3rver-child");
  int output[2];
  int report[2];
  ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const std::string data_dir = (dir.path() / "s3").string();

  // The "test process": its stdout and stderr are the runner's pipe, as
  // under ctest; it starts a server, says its pid, and aborts.
  const pid_t test_pid = ::fork();
  ASSERT_GE(test_pid, 0);
  if (test_pid == 0) {
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::dup2(output[1], STDOUT_FILENO);
    ::dup2(output[1], STDERR_FILENO);
    auto server = S3rver::start(data_dir, {"b"});
    const pid_t pid = server.ok() ? server->pid() : -1;
    (void)!::write(report[1], &pid, sizeof pid);
    std::abort();
  }
  ::close(output[1]);
  ::close(report[1]);

  pid_t server_pid = -1;
  pollfd p{report[0], POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 60'000), 1) << "the test process never said its server's pid";
  ASSERT_EQ(::read(report[0], &server_pid, sizeof server_pid), static_cast<ssize_t>(sizeof server_pid));
  ::close(report[0]);

  std::string said;
  const bool eof = read_to_eof(output[0], 10s, said);
  ::close(output[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(test_pid, &status, 0), test_pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << "status " << status;
  ASSERT_GT(server_pid, 0) << "the server did not start: " << said;

  const auto deadline = Clock::now() + 5s;
  while (!process_gone(server_pid) && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  const bool gone = process_gone(server_pid);
  if (!gone) ::kill(server_pid, SIGKILL);  // ours to end, whatever the outcome
  EXPECT_TRUE(gone) << "s3rver " << server_pid << " outlived the test process that started it";
  EXPECT_TRUE(eof) << "the runner's pipe stayed open after the test process ended";
  EXPECT_TRUE(std::filesystem::exists(data_dir + ".s3rver.log"));
}

namespace place {

using common::s3::S3Client;

boost::asio::awaitable<std::optional<base::Status>> put(const S3Client* c, std::string key, std::string body) {
  co_return co_await c->put_object("b", std::move(key), common::s3::Payload::copy_of(body));
}
boost::asio::awaitable<std::optional<base::Result<std::string>>> get(const S3Client* c, std::string key) {
  co_return co_await c->get_object_bytes("b", std::move(key));
}

}  // namespace place

// A placed object reads back whole, also over one the server was given by a
// PUT before (whose length and MD5 the server kept beside it), and nothing
// written aside stays behind.
TEST(S3rverPlace, APlacedObjectReadsBackWholeAlsoOverOneThatWasPut) {
  TempDir dir("vorn-s3rver-place");
  const std::string data_dir = (dir.path() / "s3").string();
  auto server = S3rver::start(data_dir, {"b"});
  ASSERT_TRUE(server.ok()) << server.error().to_string();
  common::s3::S3ClientOptions o;
  o.endpoint = server->endpoint();
  o.region = "us-east-1";
  o.access_key = S3rver::kAccessKey;
  o.secret_key = S3rver::kSecretKey;
  const common::s3::S3Client client(std::move(o));
  TestRuntime rt(1);
  auto read = [&](const std::string& key) -> std::string {
    auto r = rt.run(place::get(&client, key), 30s);
    if (!r || !*r) return "<no answer>";
    return (*r)->ok() ? (*r)->value() : "<" + (*r)->error().to_string() + ">";
  };

  auto put = rt.run(place::put(&client, "k/put.json", "a body the server was given"), 30s);
  ASSERT_TRUE(put && *put && (*put)->ok());
  ASSERT_EQ(read("k/put.json"), "a body the server was given");  // the server now keeps its MD5 too

  ASSERT_TRUE(place_object(data_dir, "b", "k/put.json", "shorter").ok());
  EXPECT_EQ(read("k/put.json"), "shorter");

  const std::string big(3 << 20, 'x');
  ASSERT_TRUE(place_object(data_dir, "b", "k/deep/new.json", big).ok());
  EXPECT_EQ(read("k/deep/new.json"), big);

  // New objects placed while another reader waits for each: the first
  // answer that is not "no such key" is already the whole body (s3rver's
  // PUT creates the file before it writes it, and a GET then can answer an
  // empty object).
  constexpr int kObjects = 20;
  auto body_of = [](int i) { return std::string(static_cast<size_t>(64 << 10) + static_cast<size_t>(i), 'a' + i); };
  std::atomic<int> torn{0}, missed{0};
  std::thread reader([&] {
    TestRuntime own(1);
    for (int i = 0; i < kObjects; ++i) {
      const std::string key = "k/new/" + std::to_string(100 + i);
      const auto deadline = Clock::now() + 60s;
      for (;;) {
        auto r = own.run(place::get(&client, key), 30s);
        if (r && *r && (*r)->ok()) {
          if ((*r)->value() != body_of(i)) ++torn;
          break;
        }
        if (Clock::now() > deadline) {
          ++missed;
          break;
        }
      }
    }
  });
  // No ASSERT while the reader runs: returning would leave it unjoined.
  for (int i = 0; i < kObjects; ++i) {
    const base::Status placed = place_object(data_dir, "b", "k/new/" + std::to_string(100 + i), body_of(i));
    EXPECT_TRUE(placed.ok()) << placed.error().to_string();
    if (!placed.ok()) break;
  }
  reader.join();
  EXPECT_EQ(torn.load(), 0) << "objects read before they were whole";
  EXPECT_EQ(missed.load(), 0) << "objects never read";

  for (const auto& e : std::filesystem::recursive_directory_iterator(data_dir)) {
    EXPECT_EQ(e.path().string().find(".writing"), std::string::npos) << e.path();
  }
}

}  // namespace
}  // namespace vorn::testing
