// Inside the fake placement service: the state its call reactors share.
// Only fake_plax.cc and plax_streams.cc include this.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/server.h>

#include "testing/fake_plax/fake_plax.h"
#include "testing/fake_plax/plax_paths.h"
#include "testing/fake_plax/relay.h"

namespace vorn::testing {

class StreamCall;

class FakePlax::Impl final : public ::grpc::CallbackGenericService {
 public:
  explicit Impl(FakePlaxOptions o) : options(std::move(o)) {}

  ::grpc::ServerGenericBidiReactor* CreateReactor(::grpc::GenericCallbackServerContext* context) override;

  // Records the call (with a unary call's request body) and counts it.
  PlaxCall record_call(const ::grpc::GenericCallbackServerContext& context, std::string request = {});
  // The answer of a unary call: script, responder, default.
  FakeAnswer unary_answer(const PlaxCall& call);
  // Records a Tso request; returns the action for it.
  TsoAction tso_request(TsoRecord record);
  void tso_answer_sent(const plaxpb::TsoResponse& answer);
  void stream_message(const std::string& path, StreamMessage message);
  // Registers an open stream; returns its number.
  uint64_t stream_opened(const std::string& path, StreamCall* stream);
  void stream_closed(const std::string& path, uint64_t number);
  // Calls `f` on every open stream of `path` (every Tso stream when the path
  // is kTsoPath), outside the lock; returns how many.
  size_t for_each_stream(std::string_view path, const std::function<void(StreamCall&)>& f);

  const FakePlaxOptions options;
  int port = 0;
  std::unique_ptr<Relay> relay;
  std::unique_ptr<::grpc::Server> server;

  mutable std::mutex mu;
  mutable std::condition_variable changed;  // notified on every recording
  std::map<std::string, std::deque<FakeAnswer>, std::less<>> scripts;
  std::map<std::string, Responder, std::less<>> responders;
  std::map<std::string, FakeAnswer, std::less<>> defaults;
  std::deque<TsoAction> tso_actions;
  bool tso_held = false;
  // Deques: a long benchmark records millions, and growing never copies them.
  std::deque<TsoRecord> tso_records;
  std::deque<plaxpb::TsoResponse> tso_sent;
  std::map<std::string, IdleStreamBehaviour, std::less<>> idle_behaviour;
  std::map<std::string, std::vector<StreamMessage>, std::less<>> messages;
  std::map<std::string, uint64_t, std::less<>> call_counts;
  std::map<std::string, uint64_t, std::less<>> opened;
  std::map<std::string, uint64_t, std::less<>> open_now;
  std::vector<PlaxCall> calls;
  std::map<uint64_t, std::pair<std::string, StreamCall*>> streams;  // open ones, by number
  uint64_t next_arrival = 0;
  uint64_t next_stream = 1;
  bool stopped = false;
};

// One call of a stream path (Tso or an idle stream).
::grpc::ServerGenericBidiReactor* new_stream_call(FakePlax::Impl* impl, PlaxCallKind kind,
                                                  ::grpc::GenericCallbackServerContext* context);

// Ends the stream with `status` once its write in flight is done. Thread-safe.
void kill_stream(StreamCall& stream, const vorn::grpc::GrpcStatus& status);
// Sends the answers the stream holds back, now that they are released.
void pump_stream(StreamCall& stream);

}  // namespace vorn::testing
