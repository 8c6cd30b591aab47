// The pass-through against a real etcd: etcdctl talks to the fake's port.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "testing/etcd/etcd.h"
#include "testing/fake_meta_service/fake_meta_service.h"
#include "testing/fake_plax/fake_plax.h"
#include "testing/fake_plax/raw_stream.h"
#include "testing/temp_dir/temp_dir.h"

namespace vorn::testing {
namespace {

using ::testing::HasSubstr;

// Runs a real etcd with the fake in front of it. The tests talk only to the fake's port, so an
// answer that holds etcd's data can only have come through the relay.
class RelayTest : public ::testing::Test {
 protected:
  // etcd has to run first, because its endpoint is what the fake gets as upstream. A failed ASSERT
  // here is fatal, so gtest skips the test body and no test touches an empty etcd_ or fake_.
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

  // Aims etcdctl at the fake's endpoint, not at etcd's own. If the command could not be run at
  // all, the test is marked failed and goes on with a default CommandOutput; `bound` is the time
  // limit handed to run_etcdctl.
  CommandOutput etcdctl(const std::vector<std::string>& args, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    auto out = run_etcdctl(fake_->endpoint(), args, dir_.path(), bound);
    EXPECT_TRUE(out.ok());
    return out.ok() ? *out : CommandOutput{};
  }

  // Members are destroyed in reverse order: the fake goes first, then the etcd it relays to, and
  // last the folder that holds etcd's data and the watch output.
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
  // 13 is the length of the searched text: ten characters for the quoted word, then space, colon,
  // space. stol stops at the first character that is not a digit, so the rest of the output need
  // not be cut off.
  const long revision = std::stol(rev.output.substr(at + 13));
  // The watch runs as a child process of its own, since run_etcdctl would wait for an end that
  // does not come. Its output goes to a file that the test can read while the watch is still
  // running.
  auto watch = ChildProcess::spawn({"env", "ETCDCTL_API=3", "etcdctl", "--endpoints=" + fake_->endpoint(), "watch",
                                    "/vorn/a", fmt::format("--rev={}", revision + 1)},
                                   dir_ / "watch.out");
  ASSERT_TRUE(watch.ok());
  auto put2 = etcdctl({"put", "/vorn/a", "two"});
  ASSERT_EQ(put2.exit_code, 0) << put2.output;
  // "two" is the last piece of the text expected below, so once it is in the file the lines before
  // it are there too, and the watch can be stopped.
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
  // etcdctl's own limit of 5 s lies well below the 15 s for the process, so timed_out would mean
  // that etcdctl hung instead of giving up by itself.
  auto get = etcdctl({"--command-timeout=5s", "get", "/vorn/a"}, std::chrono::seconds(15));
  EXPECT_FALSE(get.timed_out);
  EXPECT_NE(get.exit_code, 0);
  EXPECT_THAT(get.output, HasSubstr("Unavailable")) << get.output;
}

// The relay against fakes whose side of the call a test can see: the meta
// service's fake answers with scripted bytes, statuses, trailers and delays;
// a second placement fake records what reached it.
class RelayEdgesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto meta = FakeMetaService::start();
    ASSERT_TRUE(meta.ok());
    meta_ = std::move(*meta);
    auto back = FakePlax::start();
    ASSERT_TRUE(back.ok());
    back_ = std::move(*back);
  }
  // Starts a fake that relays to `upstream`. ASSERT cannot be used in a function that returns a
  // value, so a failed start is recorded with EXPECT and gives nullptr; callers check the pointer
  // before they use it.
  std::unique_ptr<FakePlax> front(const std::string& upstream) {
    FakePlaxOptions options;
    options.upstream = upstream;
    auto fake = FakePlax::start(options);
    EXPECT_TRUE(fake.ok());
    return fake.ok() ? std::move(*fake) : nullptr;
  }

  std::unique_ptr<FakeMetaService> meta_;
  std::unique_ptr<FakePlax> back_;
};

const std::string kHeartbeat(vorn::grpc::meta_method_path(MetaMethod::kWorkerNodeHeartbeat));

TEST_F(RelayEdgesTest, BytesStatusAndTrailersComeBackUnchanged) {
  auto fake = front(meta_->endpoint());
  ASSERT_TRUE(fake);
  auto channel = local_channel(fake->port());
  // The explicit length 3 matters: without it the string would end before the zero byte. The last
  // byte, 0xff, opens a field key that never ends, so the answer is not a valid message and passes
  // only if nothing on the way parses it.
  meta_->push_answer(MetaMethod::kWorkerNodeHeartbeat, FakeAnswer::raw_response(std::string("\x08\x00\xff", 3)));
  // Field 15 is unknown to the request: it decodes, and the relay must not drop it.
  auto ok = raw_unary(channel, kHeartbeat, std::string("\x78\x01", 2));
  EXPECT_TRUE(ok.status.ok()) << ok.status.error_message();
  EXPECT_EQ(ok.message, std::string("\x08\x00\xff", 3));
  ASSERT_EQ(meta_->requests(MetaMethod::kWorkerNodeHeartbeat).size(), 1u);
  // The key byte 0x78 is 120 = 15 * 8 + 0, which is field 15 as a varint, here with the value 1.
  EXPECT_EQ(meta_->requests(MetaMethod::kWorkerNodeHeartbeat)[0].bytes, std::string("\x78\x01", 2));

  meta_->push_answer(MetaMethod::kWorkerNodeHeartbeat,
                     FakeAnswer::status({vorn::grpc::GrpcCode::kNotFound, "no such worker", {{"x-reason", "gone"}}}));
  RawStream call(channel, kHeartbeat);
  ASSERT_TRUE(call.write(""));
  call.writes_done();
  auto status = call.finish();
  EXPECT_EQ(status.error_code(), ::grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(status.error_message(), "no such worker");
  auto reason = call.trailers().find("x-reason");
  ASSERT_NE(reason, call.trailers().end());
  // The trailer value is a view with a length and no promised terminator, so the string is built
  // from both data and size.
  EXPECT_EQ(std::string(reason->second.data(), reason->second.size()), "gone");
}

TEST_F(RelayEdgesTest, DeadlineAndCancellationReachTheUpstream) {
  auto fake = front(meta_->endpoint());
  ASSERT_TRUE(fake);
  auto channel = local_channel(fake->port());
  // With answers held back for 30 s, neither call below can end by a normal reply first: one has
  // to end by its 300 ms deadline, the other by cancel().
  meta_->set_default_answer(MetaMethod::kWorkerNodeHeartbeat, FakeAnswer::success().after(std::chrono::seconds(30)));
  {
    RawStream call(channel, kHeartbeat, {}, std::chrono::milliseconds(300));
    ASSERT_TRUE(call.write(""));
    call.writes_done();
    EXPECT_EQ(call.finish().error_code(), ::grpc::StatusCode::DEADLINE_EXCEEDED);
  }
  {
    RawStream call(channel, kHeartbeat);
    ASSERT_TRUE(call.write(""));
    // The count is 2 because the deadline call above has already left one request. Waiting for the
    // second makes sure the cancel hits a call that is already open at the upstream, not one still
    // on its way.
    ASSERT_TRUE(meta_->wait_for_requests(MetaMethod::kWorkerNodeHeartbeat, 2, std::chrono::seconds(10)));
    call.cancel();
    EXPECT_EQ(call.finish().error_code(), ::grpc::StatusCode::CANCELLED);
  }
}

TEST_F(RelayEdgesTest, ClientMetadataGoesUpstreamAndNoUpstreamIsRefused) {
  auto fake = front(back_->endpoint());
  ASSERT_TRUE(fake);
  auto relayed = raw_unary(local_channel(fake->port()), "/etcdserverpb.KV/Range", "",
                           {{"x-trace", "t1"}, {"token", "secret"}});
  // The back fake has no upstream of its own: its refusal comes back.
  EXPECT_EQ(relayed.status.error_code(), ::grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_THAT(relayed.status.error_message(), HasSubstr("/etcdserverpb.KV/Range"));
  auto calls = back_->calls();
  // Exactly one call may arrive: a relay that retried the refused call would show up here as a
  // second entry.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, "/etcdserverpb.KV/Range");
  EXPECT_THAT(calls[0].metadata, ::testing::Contains(std::pair<std::string, std::string>("x-trace", "t1")));
  EXPECT_THAT(calls[0].metadata, ::testing::Contains(std::pair<std::string, std::string>("token", "secret")));
}

}  // namespace
}  // namespace vorn::testing
