// The client's eager connect against what an operator can point it at: a
// closed port, a name that does not resolve, a listener that never speaks,
// and a real member.
#include "vorn_service_discovery/etcd/etcd_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "testing/etcd/etcd.h"
#include "testing/runtime/test_runtime.h"
#include "testing/temp_dir/temp_dir.h"

namespace vorn::service_discovery::etcd {
namespace {

using namespace std::chrono_literals;
using Connected = base::Result<std::shared_ptr<EtcdClient>>;

// A loopback listener whose connections complete in the kernel's backlog and
// then hear nothing: a member that does not answer. With `keep` false the
// port is closed again at once (nothing listens there).
struct Listener {
  int fd = -1;
  int port = 0;
  explicit Listener(bool keep) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), n) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
      ADD_FAILURE() << "no listener";
    }
    port = ntohs(a.sin_port);
    if (!keep) close();
  }
  ~Listener() { close(); }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// The runtime's results must be default-constructible; Result is not.
template <typename T>
boost::asio::awaitable<std::optional<T>> boxed(boost::asio::awaitable<T> task) {
  co_return co_await std::move(task);
}

struct Outcome {
  Connected client;
  std::chrono::steady_clock::duration took;
};

Outcome connect_to(vorn::testing::TestRuntime& rt, std::string address, EtcdClientOptions options) {
  const auto began = std::chrono::steady_clock::now();
  auto got = rt.run(boxed(EtcdClient::connect(std::move(address), options)), 60s);
  if (!got || !*got) return {base::Error(base::ErrorKind::kOther, "connect did not end within 60 s"), 60s};
  return {std::move(**got), std::chrono::steady_clock::now() - began};
}

TEST(EtcdClientConnect, UnreachableMembersFailWithTheReason) {
  vorn::testing::TestRuntime rt;
  Listener closed(false);
  Listener silent(true);
  struct Case {
    std::string address;
    std::chrono::milliseconds timeout;
    std::string prefix;  // the error's text begins so
    std::string names;   // and holds this
    std::chrono::seconds within;
  };
  const std::string closed_at = "127.0.0.1:" + std::to_string(closed.port);
  const std::string silent_at = "127.0.0.1:" + std::to_string(silent.port);
  const std::vector<Case> cases = {
      // Refused and unresolvable fail at once, long before the timeout.
      {"http://" + closed_at, 30s, "failed to connect to etcd at " + closed_at + ": ", "Connection refused", 10s},
      {"no-such-member.invalid:2379", 30s, "failed to connect to etcd at no-such-member.invalid:2379: ", "", 20s},
      // A member that never answers is given up after the timeout.
      {silent_at, 1500ms, "no connection to etcd at " + silent_at + " within 1500 ms (channel ", "", 10s},
  };
  for (const auto& c : cases) {
    EtcdClientOptions options;
    options.connect_timeout = c.timeout;
    Outcome got = connect_to(rt, c.address, options);
    ASSERT_FALSE(got.client.ok()) << c.address;
    const std::string text = got.client.error().to_string();
    EXPECT_EQ(text.rfind(c.prefix, 0), 0u) << c.address << ": " << text;
    EXPECT_NE(text.find(c.names), std::string::npos) << c.address << ": " << text;
    EXPECT_LT(got.took, c.within) << c.address;
  }
}

TEST(EtcdClientConnect, ABadAddressIsRefusedBeforeAnyConnection) {
  vorn::testing::TestRuntime rt;
  Outcome got = connect_to(rt, "ftp://127.0.0.1:2379", {});
  ASSERT_FALSE(got.client.ok());
  EXPECT_EQ(got.client.error().to_string().rfind("invalid etcd address \"ftp://127.0.0.1:2379\"", 0), 0u)
      << got.client.error().to_string();
}

TEST(EtcdClientConnect, ARunningMemberIsConnectedAndAnswers) {
  vorn::testing::TempDir dir("etcd-connect");
  auto member = vorn::testing::Etcd::start({.dir = dir.path() / "etcd"});
  ASSERT_TRUE(member.ok()) << member.error().to_string();
  vorn::testing::TestRuntime rt;
  Outcome got = connect_to(rt, "http://" + member->endpoint(), {});
  ASSERT_TRUE(got.client.ok()) << got.client.error().to_string();
  // No campaign: the member answers that the election has no leader.
  auto answer = rt.run(boxed((*got.client)->leader("/no/such/election")), 20s);
  ASSERT_TRUE(answer.has_value() && answer->has_value());
  const auto& leader = **answer;
  ASSERT_FALSE(leader.ok());
  EXPECT_NE(leader.error().to_string().find("no leader"), std::string::npos) << leader.error().to_string();
}

}  // namespace
}  // namespace vorn::service_discovery::etcd
