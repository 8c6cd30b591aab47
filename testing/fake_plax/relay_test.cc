// The pass-through against a real etcd: etcdctl talks to the fake's port.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "testing/etcd/etcd.h"
#include "testing/fake_plax/fake_plax.h"
#include "testing/temp_dir/temp_dir.h"

namespace vorn::testing {
namespace {

using ::testing::HasSubstr;

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto etcd = Etcd::start({.dir = dir_ / "etcd"});
    ASSERT_TRUE(etcd.ok()) << etcd.error().to_string();
    etcd_.emplace(std::move(*etcd));
    FakePlaxOptions options;
    options.upstream = etcd_->endpoint();
    auto fake = FakePlax::start(options);
    ASSERT_TRUE(fake.ok()) << fake.error().to_string();
    fake_ = std::move(*fake);
  }

  CommandOutput etcdctl(const std::vector<std::string>& args, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    auto out = run_etcdctl(fake_->endpoint(), args, dir_.path(), bound);
    EXPECT_TRUE(out.ok());
    return out.ok() ? *out : CommandOutput{};
  }

  TempDir dir_{"fake-plax-relay"};
  std::optional<Etcd> etcd_;
  std::unique_ptr<FakePlax> fake_;
};

TEST_F(RelayTest, EtcdctlPutGetAndWatchGoThrough) {
  auto put = etcdctl({"put", "/vorn/a", "one"});
  ASSERT_EQ(put.exit_code, 0) << put.output;
  auto get = etcdctl({"get", "/vorn/a", "--print-value-only"});
  ASSERT_EQ(get.exit_code, 0) << get.output;
  EXPECT_EQ(get.output, "one\n");

  // The watch starts after the revision of the first put, so it sees the
  // second put wherever its start falls; it never ends by itself.
  auto rev = etcdctl({"get", "/vorn/a", "-w", "fields"});
  ASSERT_EQ(rev.exit_code, 0) << rev.output;
  const auto at = rev.output.find("\"Revision\" : ");
  ASSERT_NE(at, std::string::npos) << rev.output;
  const long revision = std::stol(rev.output.substr(at + 13));
  auto watch = ChildProcess::spawn({"env", "ETCDCTL_API=3", "etcdctl", "--endpoints=" + fake_->endpoint(), "watch",
                                    "/vorn/a", fmt::format("--rev={}", revision + 1)},
                                   dir_ / "watch.out");
  ASSERT_TRUE(watch.ok());
  auto put2 = etcdctl({"put", "/vorn/a", "two"});
  ASSERT_EQ(put2.exit_code, 0) << put2.output;
  EXPECT_TRUE(fake_->wait_until([&] { return read_file(dir_ / "watch.out").find("two") != std::string::npos; }))
      << read_file(dir_ / "watch.out");
  watch->stop();
  EXPECT_THAT(read_file(dir_ / "watch.out"), HasSubstr("PUT\n/vorn/a\ntwo"));
  // Every call went through the fake, recorded under etcd's own paths.
  EXPECT_GE(fake_->call_count("/etcdserverpb.KV/Put"), 2u);
  EXPECT_GE(fake_->call_count("/etcdserverpb.Watch/Watch"), 1u);
}

TEST_F(RelayTest, StoppedUpstreamGivesUnavailableNotAHang) {
  etcd_->stop();
  auto get = etcdctl({"--command-timeout=5s", "get", "/vorn/a"}, std::chrono::seconds(15));
  EXPECT_FALSE(get.timed_out);
  EXPECT_NE(get.exit_code, 0);
  EXPECT_THAT(get.output, HasSubstr("Unavailable")) << get.output;
}

}  // namespace
}  // namespace vorn::testing
