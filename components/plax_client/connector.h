// Finds and connects the PLAX leader. Stateless: two shared handles (the gRPC
// environment and the security manager), made afresh for every validation
// or reconnection. Every attempt dials a new channel and drops it on failure.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/result.h"
#include "dwirl/future/task.h"
#include "plax_client/config.h"
#include "plax_client/error.h"
#include "plax_client/target_info.h"
#include "plax_client/timestamp_oracle.h"
#include "plax_proto/grpc/environment.h"
#include "plax_proto/grpc/plax_client.h"
#include "plax_proto/plaxpb.pb.h"
#include "security/security.h"

namespace plax_client {

using Stub = plaxpb_grpc::PlaxClient;

// Pauses of the leader retry; tests shorten them.
struct ConnectorTiming {
  std::chrono::milliseconds get_members_timeout{2000};
  std::chrono::milliseconds leader_retry_pause{1000};
  std::chrono::milliseconds leader_retry_deadline{10000};
  int leader_retries = 5;
};

// One new connection: a stub on the leader's (or follower's) channel, where
// it points, the membership answer it was chosen from and its oracle.
struct Connection {
  Stub stub;
  TargetInfo target;
  plaxpb::GetMembersResponse members;
  std::shared_ptr<TimestampOracle> oracle;  // null when none was asked for
};

struct StubAndMembers {
  Stub stub;
  plaxpb::GetMembersResponse members;
};

struct MemberConnection {
  Stub stub;
  std::string url;
  plaxpb::GetMembersResponse members;
};

// What a member attempt gives: the connection, or nothing and whether every
// URL failed with UNAVAILABLE or DEADLINE_EXCEEDED (a non-empty list only).
template <typename T>
struct Attempt {
  std::optional<T> connected;
  bool network_failed = false;
};

struct StubAndUrl {
  Stub stub;
  std::string url;
};

struct StubAndTarget {
  Stub stub;
  TargetInfo target;
};

// The members answer's cluster id: 0 without a header.
uint64_t cluster_id_of(const plaxpb::GetMembersResponse& members);

class PlaxConnector {
 public:
  PlaxConnector(std::shared_ptr<plax_proto::grpc::Environment> env,
                std::shared_ptr<security::SecurityManager> security_manager,
                ConnectorTiming timing = {})
      : env_(std::move(env)), security_manager_(std::move(security_manager)), timing_(timing) {}

  // One GetMembers exchange with `addr` on a fresh channel (no header, 2 s);
  // the answer's header is not judged here.
  dwirl::future::Task<vorn::base::Result<StubAndMembers, Error>> connect(std::string addr) const;

  // `connect` over the member's URLs in order until one answers.
  dwirl::future::Task<Attempt<MemberConnection>> connect_member(plaxpb::Member member) const;

  // The first answer that carries a leader, asking the members of `previous`
  // other than its leader first and that leader last.
  dwirl::future::Task<vorn::base::Result<plaxpb::GetMembersResponse, Error>> load_members(
      plaxpb::GetMembersResponse previous) const;

  // The leader, tried again after network failures: at most 1 + retries
  // attempts, while no more than the deadline has passed.
  dwirl::future::Task<Attempt<StubAndUrl>> reconnect_leader(plaxpb::Member leader) const;

  // A follower that forwards to the leader.
  dwirl::future::Task<vorn::base::Result<StubAndTarget, Error>> try_forward(
      google::protobuf::RepeatedPtrField<plaxpb::Member> members, plaxpb::Member leader) const;

  // Nothing (no change) or a new connection.
  dwirl::future::Task<vorn::base::Result<std::optional<Connection>, Error>> reconnect_plax(
      plaxpb::GetMembersResponse previous, bool directly_connected, bool force,
      bool enable_forwarding, bool create_oracle) const;

  // Asks every configured endpoint, checks they agree, then connects the
  // leader (forced).
  dwirl::future::Task<vorn::base::Result<Connection, Error>> validate_endpoints(
      Config config, bool create_oracle) const;

 private:
  std::shared_ptr<plax_proto::grpc::Environment> env_;
  std::shared_ptr<security::SecurityManager> security_manager_;
  ConnectorTiming timing_;
};

}  // namespace plax_client
