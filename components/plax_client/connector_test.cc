// The connector against three fake PLAX members that advertise each other:
// visiting order, cluster-id rules, network-failure accounting, leader
// retries, forwarding and endpoint validation, each seen in the fakes'
// call counters.
#include "plax_client/connector.h"

#include <gtest/gtest.h>

#include "dwirl/future/block_on.h"
#include "plax_client/test_util.h"
#include "proto_wire/equal.h"
#include "proto_wire/text_form.h"
#include "testing/fake_plax/fake_plax.h"

namespace plax_client {
namespace {

using namespace std::chrono_literals;
using vorn::testing::FakeAnswer;
using vorn::testing::FakePlax;
using vorn::testing::kGetMembersPath;
namespace df = dwirl::future;

// Returns the message text after its first "]: ", so an expectation need not know the prefix
// before it: "[x]: no" gives "no". A message without that separator comes back whole. Another
// error kind gives a "not Other" text, so the failed comparison shows what really came.
std::string other_text(const Error& e) {
  const auto* o = e.get_if<Error::Other>();
  if (o == nullptr) return "not Other: " + e.debug();
  const auto at = o->message.find("]: ");
  return at == std::string::npos ? o->message : o->message.substr(at + 3);
}

// Each test gets its own three fakes, with fake 0 as the leader that the others advertise. The
// expectations rely on that index and on the members being listed in fake order.
class ConnectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cluster = vorn::testing::start_plax_cluster(3);
    ASSERT_TRUE(cluster.ok()) << cluster.error().to_string();
    fakes_ = std::move(cluster).value();
    auto env = plax_proto::grpc::Environment::create(1, "plax");
    ASSERT_TRUE(env.ok());
    env_ = std::move(env).value();
    security_ = security::SecurityManager::create({}).value();
  }
  // Also runs after a failed SetUp; if the cluster did not start, fakes_ is empty and nothing is
  // stopped.
  void TearDown() override {
    for (auto& f : fakes_) f->stop();
  }

  // Building a connector for each call loses nothing, because the call counts the tests compare
  // live in the fakes.
  PlaxConnector connector(ConnectorTiming timing = quick()) const { return PlaxConnector(env_, security_, timing); }
  // Only the timeout and the pause shrink. The 5 retries and the 10 s deadline keep their
  // defaults, so five 20 ms pauses fit well inside the deadline and the retry count is the bound
  // that ends the loop.
  static ConnectorTiming quick() {
    ConnectorTiming t;
    t.get_members_timeout = 500ms;
    t.leader_retry_pause = 20ms;
    return t;
  }
  // Counts add up over a whole test. A later expectation therefore includes the earlier calls, and
  // inserting a call shifts every figure after it.
  uint64_t asked(size_t i) const { return fakes_[i]->call_count(kGetMembersPath); }
  std::string asked_all() const {
    return std::to_string(asked(0)) + " " + std::to_string(asked(1)) + " " + std::to_string(asked(2));
  }
  // Fake 0's current answer, returned as a copy that a test may edit; the fakes change only when
  // it is handed back to one of them.
  plaxpb::GetMembersResponse answer() const { return fakes_[0]->members_response(); }
  void set_everywhere(const plaxpb::GetMembersResponse& r) {
    for (auto& f : fakes_) f->set_members_response(r);
  }
  static void always(FakePlax& f, vorn::grpc::GrpcCode code) {
    // The code is captured by value because the responder outlives this call.
    f.set_responder(kGetMembersPath, [code](const vorn::testing::PlaxCall&) { return FakeAnswer::status(code, "no"); });
  }

  std::vector<std::unique_ptr<FakePlax>> fakes_;
  std::shared_ptr<plax_proto::grpc::Environment> env_;
  std::shared_ptr<security::SecurityManager> security_;
};

TEST_F(ConnectorTest, ConnectDialsWithoutTheSchemeAndLogsTheAddressAsGiven) {
  testing::CaptureScope logs;
  // The fake's endpoint is a bare host and port, so this connection can succeed only if the scheme
  // is removed before dialling, while the log must still show it.
  const std::string addr = "https://" + fakes_[1]->endpoint();
  auto got = df::block_on(connector().connect(addr));
  ASSERT_TRUE(got.ok()) << got.error().debug();
  EXPECT_EQ(cluster_id_of(got.value().members), fakes_[1]->cluster_id());
  auto lines = logs.capture->with_message("connecting to PLAX endpoint");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(testing::field(lines[0], "endpoints"), addr);
  EXPECT_EQ(strip_scheme("http://http://https://https://h:1"), "h:1");
  EXPECT_EQ(strip_scheme("https://http://h:1"), "http://h:1");
}

TEST_F(ConnectorTest, NetworkFailedOnlyWhenEveryUrlFailedWithUnavailableOrDeadline) {
  plaxpb::Member m;
  m.add_client_urls(fakes_[0]->url());
  m.add_client_urls(fakes_[1]->url());
  struct Case {
    vorn::grpc::GrpcCode first, second;
    bool network_failed;
  };
  using C = vorn::grpc::GrpcCode;
  // Both URLs fail in both cases; a single Internal among them is enough to clear network_failed.
  for (const Case c : {Case{C::kUnavailable, C::kUnavailable, true}, Case{C::kUnavailable, C::kInternal, false}}) {
    always(*fakes_[0], c.first);
    always(*fakes_[1], c.second);
    auto got = df::block_on(connector().connect_member(m));
    EXPECT_FALSE(got.connected);
    EXPECT_EQ(got.network_failed, c.network_failed);
  }
  // A URL that times out counts as a network failure.
  fakes_[0]->set_responder(kGetMembersPath, {});
  // The 2 s delay is well past the 500 ms timeout of quick(), so the attempt ends by deadline and
  // not by an answer.
  fakes_[0]->push_answer(kGetMembersPath, FakeAnswer::success().after(2s));
  plaxpb::Member slow;
  slow.add_client_urls(fakes_[0]->url());
  auto got = df::block_on(connector().connect_member(slow));
  EXPECT_FALSE(got.connected);
  EXPECT_TRUE(got.network_failed);
  // No URLs: nothing, and not a network failure.
  auto none = df::block_on(connector().connect_member(plaxpb::Member()));
  EXPECT_FALSE(none.connected);
  EXPECT_FALSE(none.network_failed);
}

TEST_F(ConnectorTest, TheLeaderIsRetriedOnlyAfterNetworkFailuresAndWithinItsBounds) {
  plaxpb::Member leader = fakes_[0]->self_member();
  always(*fakes_[0], vorn::grpc::GrpcCode::kUnavailable);
  auto six = df::block_on(connector().reconnect_leader(leader));
  EXPECT_FALSE(six.connected);
  EXPECT_TRUE(six.network_failed);
  // One first attempt plus 5 retries, each asking the single URL once.
  EXPECT_EQ(asked(0), 6u);

  ConnectorTiming no_time = quick();
  no_time.leader_retry_deadline = 0ms;  // the bound is tested before each wait
  auto once = df::block_on(connector(no_time).reconnect_leader(leader));
  EXPECT_FALSE(once.connected);
  // With no time allowed the first attempt still happens, but no retry follows: 6 + 1 = 7.
  EXPECT_EQ(asked(0), 7u);

  always(*fakes_[0], vorn::grpc::GrpcCode::kInternal);
  auto refused = df::block_on(connector().reconnect_leader(leader));
  EXPECT_FALSE(refused.network_failed);
  // Internal means the leader was reached and refused, so there is one attempt and no retry: 7 + 1
  // = 8.
  EXPECT_EQ(asked(0), 8u);
}

TEST_F(ConnectorTest, LoadMembersAsksThePreviousLeaderLastAndSkipsAnswersWithoutLeader) {
  plaxpb::GetMembersResponse no_leader = answer();
  no_leader.clear_leader();
  fakes_[1]->set_members_response(no_leader);
  auto got = df::block_on(connector().load_members(answer()));
  ASSERT_TRUE(got.ok()) << got.error().debug();
  EXPECT_TRUE(vorn::proto_wire::equal(got.value(), answer()));
  // Fake 1 answers without a leader and is passed over, fake 2's answer is taken, and the leader,
  // fake 0, is not needed.
  EXPECT_EQ(asked_all(), "0 1 1");

  // Only the leader answers: it is reached, last.
  always(*fakes_[1], vorn::grpc::GrpcCode::kUnavailable);
  always(*fakes_[2], vorn::grpc::GrpcCode::kUnavailable);
  auto last = df::block_on(connector().load_members(answer()));
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(asked_all(), "1 2 2");
}

TEST_F(ConnectorTest, ClusterIdRules) {
  testing::CaptureScope logs;
  // An answer with id 0 against a known id is logged and passed over.
  plaxpb::GetMembersResponse not_ready = answer();
  // Without a header cluster_id_of gives 0, which stands here for a member that does not know its
  // cluster yet.
  not_ready.clear_header();
  fakes_[1]->set_members_response(not_ready);
  auto skipped = df::block_on(connector().load_members(answer()));
  ASSERT_TRUE(skipped.ok());
  EXPECT_EQ(asked_all(), "0 1 1");
  EXPECT_EQ(logs.capture->count(fakes_[1]->url() + " connect success, but cluster id is not ready"), 1u);

  // A different non-zero id ends the whole load at once.
  plaxpb::GetMembersResponse other = answer();
  other.mutable_header()->set_cluster_id(9);
  fakes_[1]->set_members_response(other);
  auto moved = df::block_on(connector().load_members(answer()));
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(other_text(moved.error()),
            fmt::format("{} no longer belongs to cluster {}, it is in 9", fakes_[1]->url(), fakes_[1]->cluster_id()));
  // Only fake 1's count grew since "0 1 1": the load stopped there, although fake 2 would have
  // given a good answer.
  EXPECT_EQ(asked_all(), "0 2 1");

  // A previous id of 0 accepts any id.
  plaxpb::GetMembersResponse unknown = answer();
  // Fake 1 still answers with id 9, which failed the load just above; only the previous answer
  // differs now.
  unknown.clear_header();
  auto accepted = df::block_on(connector().load_members(unknown));
  ASSERT_TRUE(accepted.ok());
  EXPECT_EQ(cluster_id_of(accepted.value()), 9u);
}

TEST_F(ConnectorTest, NoChangeWithoutForceEvenWhenTheLeaderIsDown) {
  always(*fakes_[0], vorn::grpc::GrpcCode::kUnavailable);
  // The flags after the previous answer are directly_connected, force, enable_forwarding and
  // create_oracle.
  auto direct = df::block_on(connector().reconnect_plax(answer(), true, false, false, false));
  ASSERT_TRUE(direct.ok()) << direct.error().debug();
  EXPECT_FALSE(direct.value());
  // Fake 1 reports the same leader and that settles it. The leader itself is not dialled, so its
  // failure goes unnoticed here.
  EXPECT_EQ(asked_all(), "0 1 0");

  // Through a follower, the leader is tried again; down and unchanged, the
  // failure names the leader and nothing is forwarded.
  auto forwarded = df::block_on(connector().reconnect_plax(answer(), false, false, true, false));
  ASSERT_FALSE(forwarded.ok());
  EXPECT_EQ(other_text(forwarded.error()),
            "failed to connect to " + vorn::proto_wire::text_form(fakes_[0]->self_member()));
  // Fake 1 is asked once more for the members, then the leader gets its 1 + 5 attempts. Fake 2
  // stays at 0.
  EXPECT_EQ(asked_all(), "6 2 0");
}

TEST_F(ConnectorTest, ForcedReconnectionBuildsANewConnectionWithAnOracle) {
  // The leader has not changed, so without force this would give an empty result, as in the test
  // above.
  auto got = df::block_on(connector().reconnect_plax(answer(), true, true, false, true));
  ASSERT_TRUE(got.ok()) << got.error().debug();
  ASSERT_TRUE(got.value());
  EXPECT_EQ(got.value()->target.leader(), fakes_[0]->url());
  EXPECT_TRUE(got.value()->target.direct());
  ASSERT_NE(got.value()->oracle, nullptr);
  // Fetching a timestamp shows that the oracle works, which a non-null pointer alone would not.
  auto ts = df::block_on(got.value()->oracle->get_timestamp(1));
  EXPECT_TRUE(ts.ok());
}

TEST_F(ConnectorTest, AnUnreachableLeaderIsReachedThroughAFollowerWhenForwarding) {
  // The leader advertises a URL nothing listens on.
  plaxpb::GetMembersResponse r = answer();
  const std::string dead = "http://127.0.0.1:1";
  r.mutable_leader()->clear_client_urls();
  r.mutable_leader()->add_client_urls(dead);
  *r.mutable_members(0) = r.leader();
  // The fakes must advertise the dead URL too. Otherwise the members answer loaded during the
  // reconnection would name the live leader and no forwarding would be needed.
  set_everywhere(r);
  auto got = df::block_on(connector().reconnect_plax(r, true, true, true, false));
  ASSERT_TRUE(got.ok()) << got.error().debug();
  ASSERT_TRUE(got.value());
  EXPECT_EQ(got.value()->target.leader(), dead);
  // The follower is given as a bare endpoint, while leader() keeps its scheme.
  EXPECT_EQ(got.value()->target.via(), fakes_[1]->endpoint());
  auto forwarded = fakes_[1]->calls();
  ASSERT_FALSE(forwarded.empty());
  bool saw_header = false;
  for (const auto& call : forwarded) {
    // One call with the header is enough, since fake 1 also receives plain GetMembers calls that
    // carry none.
    for (const auto& [k, v] : call.metadata) saw_header |= (k == "plax-forwarded-host" && v == dead);
  }
  EXPECT_TRUE(saw_header);
}

TEST_F(ConnectorTest, ValidateEndpoints) {
  Config dup;
  // The repeat comes third, so both distinct endpoints are asked before it is found.
  dup.endpoints = {fakes_[0]->endpoint(), fakes_[1]->endpoint(), fakes_[0]->endpoint()};
  auto twice = df::block_on(connector().validate_endpoints(dup, false));
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(other_text(twice.error()), "duplicate PLAX endpoint " + fakes_[0]->endpoint());
  EXPECT_EQ(asked_all(), "1 1 0");  // the second entry was never asked

  plaxpb::GetMembersResponse zero = answer();
  zero.clear_header();
  fakes_[1]->set_members_response(zero);
  plaxpb::GetMembersResponse seven = answer();
  seven.mutable_header()->set_cluster_id(7);
  fakes_[2]->set_members_response(seven);
  Config mismatch;
  mismatch.endpoints = {fakes_[1]->endpoint(), fakes_[2]->endpoint()};
  auto differ = df::block_on(connector().validate_endpoints(mismatch, false));
  ASSERT_FALSE(differ.ok());
  // The first answer sets the wanted id even when it is 0. This is stricter than load_members,
  // where a previous id of 0 accepts any other.
  EXPECT_EQ(other_text(differ.error()), "PLAX response cluster_id mismatch, want 0, got 7");

  Config down;
  down.endpoints = {"127.0.0.1:1", "127.0.0.1:2"};
  auto none = df::block_on(connector().validate_endpoints(down, false));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(other_text(none.error()), "PLAX cluster failed to respond");

  testing::CaptureScope logs;
  Config good;
  good.endpoints = {fakes_[2]->endpoint(), fakes_[0]->endpoint()};
  // Undoes the id 7 set above, so that both endpoints agree. Fake 1 still answers without a header
  // and is left out of the list.
  fakes_[2]->set_members_response(answer());
  auto ok = df::block_on(connector().validate_endpoints(good, true));
  ASSERT_TRUE(ok.ok()) << ok.error().debug();
  // The leader is connected although the list starts with a follower.
  EXPECT_EQ(ok.value().target.leader(), fakes_[0]->url());
  auto line = logs.capture->with_message("all PLAX endpoints are consistent");
  ASSERT_EQ(line.size(), 1u);
  EXPECT_EQ(testing::field(line[0], "endpoints"),
            "[\"" + fakes_[2]->endpoint() + "\", \"" + fakes_[0]->endpoint() + "\"]");
}

}  // namespace
}  // namespace plax_client
