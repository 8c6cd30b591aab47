// An in-process stand-in for the placement and timestamp service, for tests
// of the worker's placement client and for the local stack. It listens on
// 127.0.0.1 (port 0 or a given one, plain or with the test's TLS
// credentials) and serves:
//   - GetMembers and every other unary path of `plaxpb.PLAX`, from a
//     per-path script: the next pushed answer, else the path's responder,
//     else its default (GetMembers: this member alone, and leader; any other
//     path: a response holding only the header with the cluster id);
//   - the Tso stream, from a clock that never goes back, with scripted faults;
//   - the idle streams RegionHeartbeat, ReportBuckets and AcquireTokenBuckets,
//     which record what arrives and answer nothing (ReportBuckets answers once
//     after the client half-closes, as the real service does);
//   - an unknown method of `plaxpb.PLAX` or `resource_manager.ResourceManager`
//     gets UNIMPLEMENTED; every other path is relayed byte for byte to the
//     upstream (etcd), or gets UNIMPLEMENTED when there is none.
// It sends an answer a real service would not (OK without a message, a wrong
// count, a timestamp going back) only when a test scripts it.
//
// Answers are sent from gRPC's threads; delays use gRPC alarms and nothing
// blocks those threads. Every member is thread-safe and every wait bounded.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/message.h>
#include <grpcpp/security/server_credentials.h>

#include "base/result.h"
#include "plax_proto/plaxpb.pb.h"
#include "testing/fake_meta_service/fake_answer.h"

namespace vorn::testing {

inline constexpr std::string_view kGetMembersPath = "/plaxpb.PLAX/GetMembers";
inline constexpr std::string_view kTsoPath = "/plaxpb.PLAX/Tso";
inline constexpr std::string_view kRegionHeartbeatPath = "/plaxpb.PLAX/RegionHeartbeat";
inline constexpr std::string_view kReportBucketsPath = "/plaxpb.PLAX/ReportBuckets";
inline constexpr std::string_view kAcquireTokenBucketsPath = "/resource_manager.ResourceManager/AcquireTokenBuckets";
// The metadata key that names the leader on a call forwarded by a follower.
inline constexpr std::string_view kForwardedHostKey = "plax-forwarded-host";

struct FakePlaxOptions {
  // 127.0.0.1 unless a test (or the binary's flag) asks for another address.
  std::string host = "127.0.0.1";
  int port = 0;  // 0: a free port
  uint64_t cluster_id = 1;
  // Null: plaintext.
  std::shared_ptr<::grpc::ServerCredentials> credentials{};
  // "host:port" of the server every non-placement path is relayed to; empty:
  // those paths get UNIMPLEMENTED.
  std::string upstream{};
};

// One call as it arrived (relayed ones included).
struct PlaxCall {
  std::string path;
  uint64_t arrival = 0;       // 0, 1, 2, ... over all paths
  vorn::grpc::Metadata metadata;  // the client's initial metadata, gRPC's own headers left out
  std::string request;        // a unary call's request body; empty for streams
};

// One message that arrived on a stream.
struct StreamMessage {
  uint64_t stream = 0;  // streams are numbered 1, 2, ... in opening order
  std::string bytes;
};

// What the fake does with one Tso request (the next one to arrive, on any
// Tso stream). Answers of a stream are sent in order: a delayed answer holds
// back the ones behind it.
struct TsoAction {
  enum class Kind {
    kAnswer,        // the right answer
    kWrongCount,    // the answer claims `count` + `count_delta` timestamps
    kNoTimestamp,   // the answer has no timestamp
    kExtraAnswer,   // the right answer, then one nobody asked for
    kHeaderError,   // the right answer with `error` in its header
    kGoingBack,     // the right count with a timestamp one second behind the clock
    kEnd,           // no answer: the stream ends with `status` (OK or not)
    kStopReading,   // the right answer, then the fake reads no more requests
  };
  Kind kind = Kind::kAnswer;
  std::chrono::milliseconds delay{0};  // counted from the request's arrival
  int count_delta = 1;
  plaxpb::Error error{};
  vorn::grpc::GrpcStatus status{};
};

// How new RegionHeartbeat, ReportBuckets and AcquireTokenBuckets streams behave.
struct IdleStreamBehaviour {
  bool read = true;  // false: never reads, so the client's writes back up
  // Set: every new stream of the path ends at once with this status.
  std::optional<vorn::grpc::GrpcStatus> end{};
};

// The answer carrying `message`'s bytes, encoded the way the fake encodes.
FakeAnswer plax_answer(const google::protobuf::Message& message);

class FakePlax {
 public:
  // Computes the answer to one unary call. Runs on a gRPC thread: quick, no
  // blocking, no calls back into this fake.
  using Responder = std::function<FakeAnswer(const PlaxCall& call)>;

  static base::Result<std::unique_ptr<FakePlax>> start(FakePlaxOptions options = {});
  ~FakePlax();  // stops
  FakePlax(const FakePlax&) = delete;
  FakePlax& operator=(const FakePlax&) = delete;

  // Stops listening; open streams and delayed answers end at once
  // (CANCELLED). Idempotent; recordings and counters stay readable. The port
  // is free again once this returns.
  void stop();

  int port() const { return port_; }
  uint64_t cluster_id() const;
  // "<host>:<port>" ("127.0.0.1" for a wildcard host).
  std::string endpoint() const;
  std::string url() const;  // "http://" + endpoint(), as members advertise it
  // This instance as a member: name "plax-<port>", member_id = port,
  // client_urls and peer_urls [url()].
  plaxpb::Member self_member() const;

  // Unary paths (GetMembers or any other unary path of plaxpb.PLAX).
  void push_answer(std::string_view path, FakeAnswer answer);
  void set_responder(std::string_view path, Responder responder);  // empty clears
  void set_default_answer(std::string_view path, FakeAnswer answer);
  // GetMembers' default answer as a message, to change and set back.
  plaxpb::GetMembersResponse members_response() const;
  void set_members_response(const plaxpb::GetMembersResponse& response);

  // Tso.
  void push_tso_action(TsoAction action);
  // While held, Tso answers wait (in order) instead of being sent.
  void hold_tso_answers();
  void release_tso_answers();
  struct TsoRecord {
    uint64_t stream = 0;
    std::string bytes;
    std::optional<plaxpb::TsoRequest> request;  // empty when the bytes did not decode
  };
  std::vector<TsoRecord> tso_requests() const;
  std::vector<plaxpb::TsoResponse> tso_answers() const;  // as sent, in sending order

  // Idle streams.
  void set_idle_stream_behaviour(std::string_view path, IdleStreamBehaviour behaviour);
  std::vector<StreamMessage> stream_messages(std::string_view path) const;

  // Ends every open stream of `path` (Tso or an idle stream) with `status`;
  // returns how many it ended.
  size_t kill_streams(std::string_view path, const vorn::grpc::GrpcStatus& status);
  uint64_t call_count(std::string_view path) const;
  uint64_t streams_opened(std::string_view path) const;
  uint64_t streams_open(std::string_view path) const;
  std::vector<PlaxCall> calls() const;

  // Blocks until `ready()` holds or `bound` passes; true in the first case.
  // `ready` runs under no lock of the fake and may read it.
  bool wait_until(const std::function<bool()>& ready,
                  std::chrono::milliseconds bound = std::chrono::seconds(10)) const;

  class Impl;

 private:
  FakePlax(std::shared_ptr<Impl> impl, int port) : impl_(std::move(impl)), port_(port) {}
  std::shared_ptr<Impl> impl_;
  int port_;
};

// Starts `n` fakes that advertise each other: each one's GetMembers answer
// lists all `n` members in order, with member `leader` as the leader.
base::Result<std::vector<std::unique_ptr<FakePlax>>> start_plax_cluster(size_t n, const FakePlaxOptions& options = {},
                                                                       size_t leader = 0);

}  // namespace vorn::testing
