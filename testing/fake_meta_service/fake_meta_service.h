// An in-process stand-in for the meta service, for tests of the worker's
// outgoing calls. It listens on 127.0.0.1 on a port of the system's choosing,
// speaks the five methods of `vorn.MetaService` (any other path gets status
// 12), records every request it receives, and answers each call from a
// per-method script:
//   1. the next scripted answer (`push_answer`), in order, each used once;
//   2. otherwise the method's responder (`set_responder`), if any;
//   3. otherwise the method's default answer (initially Success).
// A request that does not decode is still recorded and gets status 13, as
// the real service would answer it.
//
// Answers are sent from gRPC's own threads; nothing here blocks them (delays
// use gRPC alarms). All members are thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/message.h>

#include "base/result.h"
#include "testing/fake_meta_service/fake_answer.h"
#include "testing/ports/ports.h"
#include "vorn_grpc/client/meta_service_methods.h"

namespace vorn::testing {

using vorn::grpc::MetaMethod;

struct ReceivedRequest {
  MetaMethod method;
  uint64_t arrival = 0;  // 0, 1, 2, ... over all methods, in arrival order
  std::string bytes;     // the request body as received
  // The body decoded as the method's request message; null when it did not
  // decode, and then `decode_error` says why.
  std::shared_ptr<const google::protobuf::Message> message;
  std::string decode_error;
};

class FakeMetaService {
 public:
  // Computes the answer to one decoded request. Runs on a gRPC thread: it
  // must be quick and must not block or call back into this service.
  using Responder = std::function<FakeAnswer(const google::protobuf::Message& request)>;

  // Starts serving on 127.0.0.1:`port` (0: a port of the system's choosing).
  static base::Result<std::unique_ptr<FakeMetaService>> start(int port = 0);
  // Stops (see `stop`).
  ~FakeMetaService();
  FakeMetaService(const FakeMetaService&) = delete;
  FakeMetaService& operator=(const FakeMetaService&) = delete;

  // Stops listening; calls still waiting for a delayed answer are cancelled
  // after a grace of one second. Idempotent; recordings stay readable. The
  // port stays held (PortHold) until restart() or the service goes.
  void stop();
  // Stops if need be, then serves again on the same port with the same
  // scripts, responders and recordings (arrival numbers go on), as a meta
  // service restarted in place. Clients reconnect by themselves.
  base::Status restart();

  int port() const { return port_; }
  // "127.0.0.1:<port>", the form the worker's configuration takes.
  std::string endpoint() const;

  // Appends `answer` to `method`'s script.
  void push_answer(MetaMethod method, FakeAnswer answer);
  // Replaces the answer used when the script is empty and no responder is set.
  void set_default_answer(MetaMethod method, FakeAnswer answer);
  // Sets (or, with an empty function, clears) `method`'s responder.
  void set_responder(MetaMethod method, Responder responder);

  // Copies of the requests received so far, in arrival order.
  std::vector<ReceivedRequest> requests(MetaMethod method) const;
  std::vector<ReceivedRequest> all_requests() const;
  // The decoded requests of `method` that decoded; `Req` must be the method's
  // request message type.
  template <typename Req>
  std::vector<Req> decoded_requests(MetaMethod method) const {
    std::vector<Req> out;
    for (const auto& r : requests(method)) {
      if (auto* m = dynamic_cast<const Req*>(r.message.get())) out.push_back(*m);
    }
    return out;
  }

  // Blocks the calling thread until `method` has received at least `count`
  // requests or `timeout` passes; true in the first case. Never call it from
  // a thread the calls under test need (a runtime thread).
  bool wait_for_requests(MetaMethod method, size_t count,
                         std::chrono::milliseconds timeout) const;

 private:
  class Impl;
  explicit FakeMetaService(std::unique_ptr<Impl> impl, int port);

  std::unique_ptr<Impl> impl_;
  int port_;
  PortHold hold_;  // while stopped
};

}  // namespace vorn::testing
