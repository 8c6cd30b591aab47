/*
 * Exercises the in-process placement service over real gRPC calls and checks both what the client
 * receives and what the fake recorded. The fixture starts a fresh fake on a free port for each
 * test and opens a plaintext channel to it. Tests script the fake first, then drive it with raw
 * unary calls or raw streams, so malformed bytes and missing messages can be sent and seen.
 * Because the fake works on gRPC's threads, tests read an answer or use wait_until before trusting
 * counters that a stream changes. Timestamps are compared as single integers, with physical
 * milliseconds above 18 logical bits.
 */
#include "testing/fake_plax/fake_plax.h"

#include <atomic>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <google/protobuf/util/message_differencer.h>
#include <grpcpp/security/credentials.h>

#include "testing/etcd/child_process.h"
#include "testing/fake_plax/plax_codec.h"
#include "testing/fake_plax/raw_stream.h"
#include "testing/temp_dir/temp_dir.h"

namespace vorn::testing {
namespace {

using ::google::protobuf::util::MessageDifferencer;
using ::testing::HasSubstr;
using vorn::grpc::GrpcCode;
using Kind = TsoAction::Kind;

// Encodes a request for cluster 1, the default id in FakePlaxOptions. `extra` only pads the
// message, which lets the back-pressure test fill gRPC's buffers with few writes.
std::string tso_request(uint32_t count, const std::string& extra = {}) {
  plaxpb::TsoRequest r;
  r.mutable_header()->set_cluster_id(1);
  r.set_count(count);
  r.set_extra_text(extra);
  return plax_codec::encode(r);
}

// Missing or undecodable bytes fail the test without stopping it, and the caller then gets a
// default-constructed message. Checks on the result therefore still run after a failure and may
// add further ones.
template <typename M>
M decode_as(const std::optional<std::string>& bytes) {
  M m;
  EXPECT_TRUE(bytes.has_value());
  if (bytes) {
    EXPECT_TRUE(plax_codec::decode(*bytes, m).ok());
  }
  return m;
}

// The first timestamp of an answer's range.
uint64_t range_start(const plaxpb::TsoResponse& r) {
  // The timestamp names the last one of the range, so the first is count - 1 lower. With physical
  // 5, logical 3 and count 3, the end is 5 * 262144 + 3 = 1310723 and the start is 1310721. The
  // cast to 64 unsigned bits comes before the shift.
  return (static_cast<uint64_t>(r.timestamp().physical()) << 18) + r.timestamp().logical() - r.count() + 1;
}
uint64_t range_end(const plaxpb::TsoResponse& r) {
  return (static_cast<uint64_t>(r.timestamp().physical()) << 18) + r.timestamp().logical();
}

// Holds one running fake and a channel to it. Both are replaced together by restart(), so channel_
// points at the port of the fake started last.
class FakePlaxTest : public ::testing::Test {
 protected:
  void SetUp() override { restart({}); }
  void restart(FakePlaxOptions options) {
    // The old fake must be gone before the new one starts, because its port is only free again
    // once it has stopped. Otherwise restarting on the same port would fail.
    fake_.reset();
    auto fake = FakePlax::start(std::move(options));
    ASSERT_TRUE(fake.ok()) << fake.error().to_string();
    fake_ = std::move(*fake);
    channel_ = local_channel(fake_->port());
  }
  RawAnswer get_members(const vorn::grpc::Metadata& md = {}) {
    // An empty body is a valid protobuf encoding of a message with no fields set, so no request
    // needs to be built.
    return raw_unary(channel_, std::string(kGetMembersPath), "", md);
  }

  std::unique_ptr<FakePlax> fake_;
  std::shared_ptr<::grpc::Channel> channel_;
};

TEST_F(FakePlaxTest, GetMembersAnswersScriptThenResponderThenDefault) {
  // Default: this member alone, and leader.
  auto first = get_members();
  ASSERT_TRUE(first.status.ok()) << first.status.error_message();
  auto members = decode_as<plaxpb::GetMembersResponse>(first.message);
  EXPECT_EQ(members.header().cluster_id(), 1u);
  ASSERT_EQ(members.members_size(), 1);
  EXPECT_THAT(members.members(0).client_urls(), ::testing::ElementsAre(fake_->url()));
  EXPECT_TRUE(MessageDifferencer::Equals(members.leader(), fake_->self_member()));

  // This is a copy: editing it leaves the fake's default answer alone, which the last call of the
  // test relies on.
  plaxpb::GetMembersResponse scripted = fake_->members_response();
  scripted.clear_leader();
  scripted.mutable_header()->mutable_error()->set_type(plaxpb::NotBootstrapped);
  *scripted.mutable_extra_member() = fake_->self_member();
  (*scripted.mutable_member_map())["m"] = fake_->self_member();
  fake_->push_answer(kGetMembersPath, plax_answer(scripted));
  fake_->push_answer(kGetMembersPath, FakeAnswer::status(GrpcCode::kOk, ""));  // OK without a message
  std::atomic<int> responder_calls{0};  // bumped on a gRPC thread
  // Set while two scripted answers are still queued. The next two calls must use those up, and
  // only the third reaches the responder, hence one responder call.
  fake_->set_responder(kGetMembersPath, [&](const PlaxCall&) {
    ++responder_calls;
    return FakeAnswer::status(GrpcCode::kUnavailable, "not now");
  });

  auto a = get_members();
  EXPECT_TRUE(MessageDifferencer::Equals(decode_as<plaxpb::GetMembersResponse>(a.message), scripted));
  EXPECT_FALSE(decode_as<plaxpb::GetMembersResponse>(a.message).has_leader());
  auto b = get_members();
  EXPECT_TRUE(b.status.ok());
  EXPECT_FALSE(b.message.has_value());
  auto c = get_members();
  EXPECT_EQ(c.status.error_code(), ::grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(responder_calls, 1);
  // Clearing the responder brings the default back. It also drops the reference to the local
  // counter, since the fixture's fake outlives this test body.
  fake_->set_responder(kGetMembersPath, {});
  EXPECT_TRUE(MessageDifferencer::Equals(decode_as<plaxpb::GetMembersResponse>(get_members().message), members));
  // One default answer, two scripted, one from the responder and one default again: calls are
  // counted whatever answered them.
  EXPECT_EQ(fake_->call_count(kGetMembersPath), 5u);
}

TEST_F(FakePlaxTest, GetMembersRecordsForwardingMetadataAndRefusesBadRequests) {
  get_members({{std::string(kForwardedHostKey), "http://leader:1"}});
  auto calls = fake_->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, kGetMembersPath);
  EXPECT_THAT(calls[0].metadata,
              ::testing::Contains(std::pair<std::string, std::string>(kForwardedHostKey, "http://leader:1")));
  EXPECT_EQ(calls[0].request, "");

  auto bad = raw_unary(channel_, std::string(kGetMembersPath), "\x0a\x05");  // header cut short
  EXPECT_EQ(bad.status.error_code(), ::grpc::StatusCode::INTERNAL);
  EXPECT_THAT(bad.status.error_message(), HasSubstr("GetMembersRequest"));
  // The refused request is recorded as well, with its bytes as they arrived.
  EXPECT_EQ(fake_->calls()[1].request, "\x0a\x05");
}

TEST_F(FakePlaxTest, DelayedAnswerMeetsTheClientsDeadline) {
  // The answer is due after 5 s and the client gives up after 200 ms, so the deadline decides the
  // status. A raw stream is used here because it takes a deadline.
  fake_->push_answer(kGetMembersPath, plax_answer(fake_->members_response()).after(std::chrono::seconds(5)));
  RawStream call(channel_, std::string(kGetMembersPath), {}, std::chrono::milliseconds(200));
  ASSERT_TRUE(call.write(""));
  // A unary request is complete only once the client has half-closed, so this is needed before the
  // fake can start on its answer.
  call.writes_done();
  EXPECT_EQ(call.finish().error_code(), ::grpc::StatusCode::DEADLINE_EXCEEDED);
}

TEST_F(FakePlaxTest, OtherPathsGetHeaderAnswersScriptsOrUnimplemented) {
  auto alloc = raw_unary(channel_, "/plaxpb.PLAX/AllocID", "\x0a\x02\x08\x01");
  ASSERT_TRUE(alloc.status.ok());
  // The default answer for other paths holds just a header, so a different response type with the
  // same header field can decode it.
  EXPECT_EQ(decode_as<plaxpb::GetMembersResponse>(alloc.message).header().cluster_id(), 1u);
  EXPECT_EQ(fake_->calls().back().request, "\x0a\x02\x08\x01");
  fake_->push_answer("/plaxpb.PLAX/GetStore", FakeAnswer::raw_response("\x10\x07"));
  EXPECT_EQ(raw_unary(channel_, "/plaxpb.PLAX/GetStore", "").message, "\x10\x07");

  // These calls are refused but still counted, each under its own path.
  for (const char* path : {"/plaxpb.PLAX/NoSuchMethod", "/resource_manager.ResourceManager/Other",
                           "/etcdserverpb.KV/Range"}) {  // no upstream set
    auto r = raw_unary(channel_, path, "");
    EXPECT_EQ(r.status.error_code(), ::grpc::StatusCode::UNIMPLEMENTED) << path;
    EXPECT_EQ(fake_->call_count(path), 1u) << path;
  }
}

TEST(FakePlaxClusterTest, MembersAdvertiseEachOther) {
  // The leader is a zero-based index, so 1 is the second of the three members, and every fake must
  // name that same one.
  auto cluster = start_plax_cluster(3, {}, 1);
  ASSERT_TRUE(cluster.ok()) << cluster.error().to_string();
  for (const auto& fake : *cluster) {
    auto members = decode_as<plaxpb::GetMembersResponse>(
        raw_unary(local_channel(fake->port()), std::string(kGetMembersPath), "").message);
    ASSERT_EQ(members.members_size(), 3);
    for (int i = 0; i < 3; ++i) {
      EXPECT_THAT(members.members(i).client_urls(), ::testing::ElementsAre((*cluster)[i]->url()));
    }
    EXPECT_TRUE(MessageDifferencer::Equals(members.leader(), (*cluster)[1]->self_member()));
  }
  // With two members the valid leader indexes are 0 and 1, so 2 is refused.
  EXPECT_FALSE(start_plax_cluster(2, {}, 2).ok());
}

TEST_F(FakePlaxTest, TsoAnswersInOrderFromAClockThatNeverGoesBack) {
  RawStream tso(channel_, std::string(kTsoPath), {{std::string(kForwardedHostKey), "leader"}});
  uint64_t last = 0;
  for (uint32_t count : {1u, 3u, 1u, 100u}) {
    ASSERT_TRUE(tso.write(tso_request(count)));
    auto answer = decode_as<plaxpb::TsoResponse>(tso.read());
    EXPECT_EQ(answer.count(), count);
    EXPECT_EQ(answer.header().cluster_id(), 1u);
    ASSERT_TRUE(answer.has_timestamp());
    // The whole range must lie after the previous one. Comparing only the range ends would miss
    // overlaps: a range of 3 ending at 12 starts at 10 and would collide with an earlier end of
    // 11.
    EXPECT_GT(range_start(answer), last);
    last = range_end(answer);
  }
  const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch()).count();
  // Shifting out the 18 logical bits leaves milliseconds since the epoch. The minute of tolerance
  // keeps a slow run from failing.
  EXPECT_NEAR(static_cast<double>(last >> 18), static_cast<double>(now_ms), 60'000.0);

  auto requests = fake_->tso_requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[1].bytes, tso_request(3));
  ASSERT_TRUE(requests[1].request.has_value());
  EXPECT_EQ(requests[1].request->count(), 3u);
  EXPECT_EQ(fake_->tso_answers().size(), 4u);
  // front() is the test's own entry because gRPC's own headers are left out of the recorded
  // metadata.
  EXPECT_EQ(fake_->calls()[0].metadata.front().second, "leader");

  // Half-close: what is owed is answered, then the stream ends OK.
  ASSERT_TRUE(tso.write(tso_request(1)));
  ASSERT_TRUE(tso.writes_done());
  EXPECT_GT(range_start(decode_as<plaxpb::TsoResponse>(tso.read())), last);
  EXPECT_FALSE(tso.read().has_value());
  EXPECT_TRUE(tso.finish().ok());
}

TEST_F(FakePlaxTest, TsoFaultsComeOnlyWhenScripted) {
  plaxpb::Error error;
  error.set_type(plaxpb::Unknown);
  error.set_message("scripted");
  // Actions are used in push order, one per arriving request, so the sends below must follow this
  // same order. Here a request for 5 is answered with a count of 5 - 1 = 4.
  fake_->push_tso_action({.kind = Kind::kWrongCount, .count_delta = -1});
  fake_->push_tso_action({.kind = Kind::kNoTimestamp});
  fake_->push_tso_action({.kind = Kind::kHeaderError, .error = error});
  fake_->push_tso_action({.kind = Kind::kExtraAnswer});
  fake_->push_tso_action({.kind = Kind::kGoingBack});
  RawStream tso(channel_, std::string(kTsoPath));
  // Reads exactly one answer per request. The unrequested answer of kExtraAnswer therefore stays
  // in the stream until it is read separately; otherwise later sends would be paired with the
  // wrong answers.
  auto send = [&](uint32_t count) {
    EXPECT_TRUE(tso.write(tso_request(count)));
    return decode_as<plaxpb::TsoResponse>(tso.read());
  };
  auto wrong = send(5);
  EXPECT_EQ(wrong.count(), 4u);
  EXPECT_TRUE(wrong.has_timestamp());
  EXPECT_FALSE(send(1).has_timestamp());
  auto with_error = send(1);
  EXPECT_EQ(with_error.header().error().message(), "scripted");
  EXPECT_TRUE(with_error.has_timestamp());
  auto asked = send(2);
  auto extra = decode_as<plaxpb::TsoResponse>(tso.read());
  EXPECT_EQ(extra.count(), 2u);
  EXPECT_GT(range_start(extra), range_end(asked));
  auto back = send(1);
  // One second back is 1000 << 18 = 262144000 in these units, far more than the few timestamps
  // handed out so far.
  EXPECT_LT(range_end(back), range_end(extra));
  // The script is used up: back to right answers, ahead of every earlier one.
  auto right = send(1);
  EXPECT_EQ(right.count(), 1u);
  // Compared with `extra`, not with `back`: the scripted step back affects one answer and must not
  // move the clock itself.
  EXPECT_GT(range_start(right), range_end(extra));
  EXPECT_FALSE(right.header().has_error());
}

TEST_F(FakePlaxTest, TsoStreamEndsAsScripted) {
  struct Case {
    const char* name;
    TsoAction action;
    std::string request;
    ::grpc::StatusCode code;
  };
  // The first two cases end the stream by script, the last two by the request alone. A count of 1
  // << 18 is 262144, one more than the largest value that 18 logical bits can hold.
  const std::vector<Case> cases = {
      {"end OK", {.kind = Kind::kEnd}, tso_request(1), ::grpc::StatusCode::OK},
      {"end with status", {.kind = Kind::kEnd, .status = {GrpcCode::kUnavailable, "leader moved", {}}},
       tso_request(1), ::grpc::StatusCode::UNAVAILABLE},
      {"undecodable request", {}, "\x10\xff", ::grpc::StatusCode::INTERNAL},
      {"count too large", {}, tso_request(1u << 18), ::grpc::StatusCode::INVALID_ARGUMENT},
  };
  for (const auto& c : cases) {
    // Plain kAnswer cases push nothing, so the script stays empty and the refusal can only come
    // from the request.
    if (c.action.kind != Kind::kAnswer) fake_->push_tso_action(c.action);
    RawStream tso(channel_, std::string(kTsoPath));
    ASSERT_TRUE(tso.write(c.request)) << c.name;
    EXPECT_FALSE(tso.read().has_value()) << c.name;
    EXPECT_EQ(tso.finish().error_code(), c.code) << c.name;
  }
}

// Writes until one write does not complete: the fake has stopped reading.
bool writes_back_up(RawStream& stream, const std::string& message) {
  // With the 256 KiB messages used by the callers, 200 writes offer about 50 MiB, meant to exceed
  // what gRPC buffers for an unread stream. The first write not done within 300 ms ends the loop;
  // the limit keeps the test finite if the fake goes on reading.
  for (int i = 0; i < 200; ++i) {
    if (!stream.write(message, std::chrono::milliseconds(300))) return true;
  }
  return false;
}

TEST_F(FakePlaxTest, TsoStopReadingAnswersThenReadsNoMore) {
  fake_->push_tso_action({.kind = Kind::kStopReading});
  RawStream tso(channel_, std::string(kTsoPath));
  ASSERT_TRUE(tso.write(tso_request(1)));
  EXPECT_TRUE(decode_as<plaxpb::TsoResponse>(tso.read()).has_timestamp());
  EXPECT_TRUE(writes_back_up(tso, tso_request(1, std::string(256 * 1024, 'x'))));
  // The padded requests may have left the client, but the fake took none of them off the stream
  // after the first.
  EXPECT_EQ(fake_->tso_requests().size(), 1u);
}

TEST_F(FakePlaxTest, TsoHoldAndDelayKeepAnswersInOrder) {
  fake_->hold_tso_answers();
  RawStream tso(channel_, std::string(kTsoPath));
  ASSERT_TRUE(tso.write(tso_request(1)));
  ASSERT_TRUE(tso.write(tso_request(2)));
  // A read that times out loses nothing: the first answer is still delivered to the next read
  // after the release.
  EXPECT_FALSE(tso.read(std::chrono::milliseconds(300)).has_value());
  fake_->release_tso_answers();
  auto one = decode_as<plaxpb::TsoResponse>(tso.read());
  auto two = decode_as<plaxpb::TsoResponse>(tso.read());
  EXPECT_EQ(one.count(), 1u);
  EXPECT_EQ(two.count(), 2u);
  EXPECT_GT(range_start(two), range_end(one));

  // A delayed answer holds back the one behind it.
  fake_->push_tso_action({.kind = Kind::kAnswer, .delay = std::chrono::milliseconds(500)});
  ASSERT_TRUE(tso.write(tso_request(3)));
  ASSERT_TRUE(tso.write(tso_request(4)));
  EXPECT_FALSE(tso.read(std::chrono::milliseconds(100)).has_value());
  EXPECT_EQ(decode_as<plaxpb::TsoResponse>(tso.read()).count(), 3u);
  EXPECT_EQ(decode_as<plaxpb::TsoResponse>(tso.read()).count(), 4u);
}

TEST_F(FakePlaxTest, KillEndsEveryOpenStreamOfAPathAndCountersFollow) {
  RawStream a(channel_, std::string(kTsoPath));
  RawStream b(channel_, std::string(kTsoPath));
  RawStream heartbeat(channel_, std::string(kRegionHeartbeatPath));
  ASSERT_TRUE(a.write(tso_request(1)) && b.write(tso_request(1)) && heartbeat.write("\x0a\x00"));
  // An answer from each stream proves that the fake has opened both. Without it the counts below
  // could run ahead of the server.
  ASSERT_TRUE(a.read() && b.read());
  // A heartbeat stream gets no answer to wait for, so its arrival is seen through the recording
  // instead.
  ASSERT_TRUE(fake_->wait_until([&] { return fake_->stream_messages(kRegionHeartbeatPath).size() == 1; }));
  EXPECT_EQ(fake_->streams_open(kTsoPath), 2u);

  EXPECT_EQ(fake_->kill_streams(kTsoPath, {GrpcCode::kUnavailable, "killed", {}}), 2u);
  for (RawStream* s : {&a, &b}) {
    auto status = s->finish();
    EXPECT_EQ(status.error_code(), ::grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(status.error_message(), "killed");
  }
  // The client can have its status before the fake has finished closing the stream, so the open
  // count is waited for. The opened and call counts are totals and do not go down.
  EXPECT_TRUE(fake_->wait_until([&] { return fake_->streams_open(kTsoPath) == 0; }));
  EXPECT_EQ(fake_->streams_opened(kTsoPath), 2u);
  EXPECT_EQ(fake_->streams_open(kRegionHeartbeatPath), 1u);
  EXPECT_EQ(fake_->call_count(kTsoPath), 2u);
  // Streams already ended are no longer registered, so a second kill finds none.
  EXPECT_EQ(fake_->kill_streams(kTsoPath, {GrpcCode::kUnavailable, "again", {}}), 0u);
}

TEST_F(FakePlaxTest, IdleStreamsRecordAndAnswerOnlyReportBucketsAfterHalfClose) {
  for (std::string_view path : {kRegionHeartbeatPath, kReportBucketsPath, kAcquireTokenBucketsPath}) {
    RawStream s(channel_, std::string(path));
    ASSERT_TRUE(s.write("\x0a\x02\x08\x01") && s.write(""));
    // Two messages are in and the client has not half-closed, so silence is expected on all three
    // paths, ReportBuckets included.
    EXPECT_FALSE(s.read(std::chrono::milliseconds(100)).has_value()) << path;
    ASSERT_TRUE(s.writes_done());
    auto answer = s.read();
    if (path == kReportBucketsPath) {
      EXPECT_EQ(decode_as<plaxpb::ReportBucketsResponse>(answer).header().cluster_id(), 1u);
    } else {
      EXPECT_FALSE(answer.has_value()) << path;
    }
    EXPECT_TRUE(s.finish().ok()) << path;
    auto messages = fake_->stream_messages(path);
    // The empty message counts too: a gRPC message of zero bytes is still a message.
    ASSERT_EQ(messages.size(), 2u) << path;
    EXPECT_EQ(messages[0].bytes, "\x0a\x02\x08\x01");
  }
}

TEST_F(FakePlaxTest, IdleStreamsEndOrStopReadingWhenAsked) {
  // The behaviour is applied to new streams, so it is set before the stream opens. The stream then
  // ends without the client having written anything.
  fake_->set_idle_stream_behaviour(kAcquireTokenBucketsPath, {.end = vorn::grpc::GrpcStatus{GrpcCode::kUnimplemented, "no resource manager", {}}});
  RawStream ended(channel_, std::string(kAcquireTokenBucketsPath));
  EXPECT_EQ(ended.finish().error_code(), ::grpc::StatusCode::UNIMPLEMENTED);

  fake_->set_idle_stream_behaviour(kRegionHeartbeatPath, {.read = false});
  RawStream deaf(channel_, std::string(kRegionHeartbeatPath));
  EXPECT_TRUE(writes_back_up(deaf, std::string(256 * 1024, 'x')));
  // Bytes held in gRPC's buffers are not recorded; a message counts only once the fake has read
  // it.
  EXPECT_TRUE(fake_->stream_messages(kRegionHeartbeatPath).empty());
}

TEST_F(FakePlaxTest, RestartOnTheSamePortKeepsTimestampsGoingForward) {
  const int port = fake_->port();
  uint64_t before = 0;
  {
    RawStream tso(channel_, std::string(kTsoPath));
    ASSERT_TRUE(tso.write(tso_request(10)));
    // The end of a range of 10 is its tenth timestamp, the highest handed out. The new instance
    // has to start above it, not merely above the range's start.
    before = range_end(decode_as<plaxpb::TsoResponse>(tso.read()));
    // A stream open while the fake stops ends instead of hanging.
    fake_->stop();
    EXPECT_FALSE(tso.finish().ok());
  }
  // channel_ still points at the port of the stopped fake, where nothing listens now.
  EXPECT_EQ(raw_unary(channel_, std::string(kGetMembersPath), "").status.error_code(),
            ::grpc::StatusCode::UNAVAILABLE);
  FakePlaxOptions again;
  again.port = port;
  restart(again);
  ASSERT_EQ(fake_->port(), port);
  RawStream tso(channel_, std::string(kTsoPath));
  ASSERT_TRUE(tso.write(tso_request(1)));
  EXPECT_GT(range_start(decode_as<plaxpb::TsoResponse>(tso.read())), before);

  // The port is this instance's alone.
  FakePlaxOptions clash;
  // fake_ is still running on this port, so a second instance must fail to start rather than share
  // it.
  clash.port = port;
  EXPECT_FALSE(FakePlax::start(clash).ok());
}

TEST_F(FakePlaxTest, ServesTlsWithTheTestsCredentials) {
  TempDir dir("fake-plax-tls");
  // Makes a self-signed certificate, so the client below can use that same certificate as its
  // trusted root.
  auto made = run_command({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                           "/CN=localhost", "-addext", "subjectAltName=DNS:localhost", "-keyout",
                           (dir / "key.pem").string(), "-out", (dir / "cert.pem").string()},
                          dir.path());
  ASSERT_TRUE(made.ok() && made->exit_code == 0) << (made.ok() ? made->output : "");
  ::grpc::SslServerCredentialsOptions server_tls;
  // The pair takes the private key first and the certificate second.
  server_tls.pem_key_cert_pairs.push_back({read_file(dir / "key.pem"), read_file(dir / "cert.pem")});
  FakePlaxOptions options;
  options.credentials = ::grpc::SslServerCredentials(server_tls);
  restart(options);

  ::grpc::SslCredentialsOptions client_tls;
  client_tls.pem_root_certs = read_file(dir / "cert.pem");
  ::grpc::ChannelArguments args;
  args.SetSslTargetNameOverride("localhost");
  auto tls = ::grpc::CreateCustomChannel(fake_->endpoint(), ::grpc::SslCredentials(client_tls), args);
  auto secure = raw_unary(tls, std::string(kGetMembersPath), "");
  EXPECT_TRUE(secure.status.ok()) << secure.status.error_message();
  // restart() rebuilt channel_ as a plaintext channel to the new port, so this call reaches the
  // TLS listener without a handshake.
  EXPECT_EQ(raw_unary(channel_, std::string(kGetMembersPath), "").status.error_code(),
            ::grpc::StatusCode::UNAVAILABLE);  // plaintext is refused
}

}  // namespace
}  // namespace vorn::testing
