/*
 * Drives local etcd members through Etcd and run_etcdctl, checking the state seen from outside as
 * well as the object's own view. The first test writes a key, stops the member and restarts it on
 * the same ports and folder. The second provokes start failures and checks that each comes back as
 * an error naming its cause. Both work in a TempDir.
 */
#include "testing/etcd/etcd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "testing/ports/ports.h"
#include "testing/temp_dir/temp_dir.h"

namespace vorn::testing {
namespace {

using ::testing::HasSubstr;

TEST(EtcdTest, RestartKeepsPortsAndData) {
  TempDir dir("etcd-test");
  auto client = free_local_port();
  auto peer = free_local_port();
  ASSERT_TRUE(client.ok() && peer.ok());
  // The two lookups are separate and may give the same port, which one member cannot use for both
  // clients and peers.
  if (*client == *peer) GTEST_SKIP() << "the two free ports came out equal";
  auto etcd = Etcd::start({.dir = dir.path(), .client_port = *client, .peer_port = *peer});
  ASSERT_TRUE(etcd.ok()) << etcd.error().to_string();
  EXPECT_EQ(etcd->client_port(), *client);
  EXPECT_EQ(etcd->peer_port(), *peer);
  EXPECT_EQ(etcd->endpoint(), "127.0.0.1:" + std::to_string(*client));

  auto put = run_etcdctl(etcd->endpoint(), {"put", "k1", "v1"}, dir.path());
  ASSERT_TRUE(put.ok());
  ASSERT_EQ(put->exit_code, 0) << put->output;

  etcd->stop();
  EXPECT_FALSE(etcd->running());
  EXPECT_TRUE(port_bound(*client) && port_bound(*peer)) << "a stopped member's ports stay held";
  // The one-second limit makes etcdctl give up by itself, so the run ends with a nonzero exit code
  // rather than being cut off as timed_out.
  auto down = run_etcdctl(etcd->endpoint(), {"--command-timeout=1s", "get", "k1"}, dir.path());
  ASSERT_TRUE(down.ok());
  EXPECT_FALSE(down->timed_out);
  EXPECT_NE(down->exit_code, 0) << down->output;

  auto st = etcd->restart();
  ASSERT_TRUE(st.ok()) << st.error().to_string();
  EXPECT_TRUE(etcd->running());
  EXPECT_EQ(etcd->client_port(), *client);
  // Reading k1 back shows that the restarted member opened the old data. With --print-value-only
  // the output is just the value and a newline.
  auto get = run_etcdctl(etcd->endpoint(), {"get", "k1", "--print-value-only"}, dir.path());
  ASSERT_TRUE(get.ok());
  EXPECT_EQ(get->exit_code, 0) << get->output;
  EXPECT_EQ(get->output, "v1\n");
}

TEST(EtcdTest, StartFailuresAreReportedNotHung) {
  TempDir dir("etcd-test");
  auto first = Etcd::start({.dir = dir / "a"});
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  // A health probe on a taken port would reach the other member and pass.
  auto second = Etcd::start({.dir = dir / "b", .client_port = first->client_port()});
  ASSERT_FALSE(second.ok());
  EXPECT_THAT(second.error().to_string(),
              HasSubstr(fmt::format("port {} is in use", first->client_port())));
  // A member that cannot start says why (etcd's own words), without waiting
  // out its bound.
  ASSERT_TRUE(std::filesystem::create_directories(dir / "c"));
  write_file(dir / "c" / "data", "a file where the data folder should be");
  auto broken = Etcd::start({.dir = dir / "c"});
  ASSERT_FALSE(broken.ok());
  EXPECT_THAT(broken.error().to_string(), HasSubstr("exited with code"));

  // Without a folder the options themselves are wrong, so the kind is kInvalidInput.
  auto no_dir = Etcd::start({});
  ASSERT_FALSE(no_dir.ok());
  EXPECT_EQ(no_dir.error().kind(), base::ErrorKind::kInvalidInput);
}

}  // namespace
}  // namespace vorn::testing
