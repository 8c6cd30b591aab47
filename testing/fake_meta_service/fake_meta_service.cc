/*
 * Serves the fake over gRPC's generic callback interface. Service::CreateReactor maps the call's
 * path to a method and hands the call to a reactor, which passes the request body to Impl::receive
 * on a gRPC thread; that records it and picks the answer. Test threads script answers and read
 * recordings through FakeMetaService, and both sides meet under Impl::mu_. Impl outlives each
 * server run, so scripts and recordings survive stop() and restart(), while the Server and Service
 * pair is built anew by listen().
 */
#include "testing/fake_meta_service/fake_meta_service.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

#include <fmt/format.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include "testing/fake_meta_service/fake_answer_call.h"
#include "vorn_grpc/codec/decode.h"
#include "vorn_grpc/generated/vorn.pb.h"

namespace vorn::testing {
namespace {

constexpr size_t kMethods = vorn::grpc::kAllMetaMethods.size();

// The enum value is the slot in the per-method arrays, so the values must run from 0 to kMethods -
// 1.
size_t index_of(MetaMethod m) { return static_cast<size_t>(m); }

// Compares the whole path, so a near match or another service's method gives nullopt.
std::optional<MetaMethod> method_of_path(std::string_view path) {
  for (MetaMethod m : vorn::grpc::kAllMetaMethods) {
    if (vorn::grpc::meta_method_path(m) == path) return m;
  }
  return std::nullopt;
}

// An empty message of the method's request type, for receive() to decode into. A new method needs
// a case here, or receive() would dereference the null returned at the end.
std::unique_ptr<google::protobuf::Message> new_request(MetaMethod m) {
  switch (m) {
    case MetaMethod::kWorkerNodeHeartbeat:
      return std::make_unique<vorn::WorkerNodeHeartbeatRequest>();
    case MetaMethod::kAppendBaseFragMeta:
      return std::make_unique<vorn::AppendBaseFragMetaRequest>();
    case MetaMethod::kAppendDeltaFragMeta:
      return std::make_unique<vorn::AppendDeltaFragMetaRequest>();
    case MetaMethod::kFinishCompactFragments:
      return std::make_unique<vorn::FinishCompactFragRequest>();
    case MetaMethod::kFinishImportPartitionBuild:
      return std::make_unique<vorn::FinishImportPartitionBuildRequest>();
  }
  return nullptr;
}

}  // namespace

class FakeMetaService::Impl {
 public:
  // One per server run: gRPC ties a registered service to one server, and a
  // restart builds a new server.
  class Service final : public ::grpc::CallbackGenericService {
   public:
    explicit Service(Impl* impl) : impl_(impl) {}
    ::grpc::ServerGenericBidiReactor* CreateReactor(
        ::grpc::GenericCallbackServerContext* context) override;

   private:
    Impl* impl_;
  };

  // Builds and starts a server on 127.0.0.1:`port` (0: the system picks);
  // the port it listens on, or 0.
  int listen(int port) {
    // The service is declared before the server, so on an early return the server is destroyed
    // first, while its registered service still exists.
    auto service = std::make_unique<Service>(this);
    int bound = 0;
    ::grpc::ServerBuilder builder;
    builder.AddListeningPort(fmt::format("127.0.0.1:{}", port), ::grpc::InsecureServerCredentials(), &bound);
    builder.RegisterCallbackGenericService(service.get());
    std::unique_ptr<::grpc::Server> server = builder.BuildAndStart();
    // The members are set only after success, so a failed attempt leaves them as they were.
    if (!server || bound == 0) return 0;
    server_ = std::move(server);
    service_ = std::move(service);
    return bound;
  }

  // Records one request and picks its answer.
  FakeAnswer receive(MetaMethod method, std::string bytes) {
    // Decoding happens before the lock is taken, so a large body does not hold up other calls or
    // readers.
    ReceivedRequest r;
    r.method = method;
    r.bytes = std::move(bytes);
    std::unique_ptr<google::protobuf::Message> message = new_request(method);
    base::Status decoded = vorn::grpc::codec::decode_into(r.bytes, *message);
    if (decoded.ok()) {
      r.message = std::move(message);
    } else {
      r.decode_error = decoded.error().message();
    }

    Responder responder;
    std::optional<FakeAnswer> answer;
    {
      std::lock_guard lock(mu_);
      // The number is given under the same lock as the append, so received_ stays sorted by
      // arrival.
      r.arrival = next_arrival_++;
      received_.push_back(r);
      auto& script = scripts_[index_of(method)];
      // A request that did not decode leaves the script alone. With A scripted and B as default, a
      // bad request gets kInternal, the next good one A, and later ones B.
      if (!r.message) {
        answer = FakeAnswer::status(vorn::grpc::GrpcCode::kInternal,
                                    "failed to decode Protobuf message: " + r.decode_error);
      } else if (!script.empty()) {
        answer = std::move(script.front());
        script.pop_front();
      } else if (responders_[index_of(method)]) {
        // Copied, so that set_responder may replace it while this call still runs the old one. An
        // empty function counts as no responder and falls through to the default.
        responder = responders_[index_of(method)];
      } else {
        answer = defaults_[index_of(method)];
      }
    }
    // Waiters wake once the request is recorded, which may be before its answer has been computed
    // or sent.
    arrived_.notify_all();
    // Outside the lock, so that a responder may read the recordings.
    if (!answer) answer = responder(*r.message);
    return std::move(*answer);
  }

  std::mutex mu_;
  std::condition_variable arrived_;
  std::array<std::deque<FakeAnswer>, kMethods> scripts_;
  std::array<Responder, kMethods> responders_;
  // FakeAnswer has no default constructor, so each slot needs its own initializer; the list must
  // grow along with kMethods.
  std::array<FakeAnswer, kMethods> defaults_{
      FakeAnswer::success(), FakeAnswer::success(), FakeAnswer::success(),
      FakeAnswer::success(), FakeAnswer::success()};
  std::vector<ReceivedRequest> received_;
  uint64_t next_arrival_ = 0;
  // Declared before the server, so that the server goes first.
  std::unique_ptr<Service> service_;
  std::unique_ptr<::grpc::Server> server_;
  bool stopped_ = false;
};

::grpc::ServerGenericBidiReactor* FakeMetaService::Impl::Service::CreateReactor(
    ::grpc::GenericCallbackServerContext* context) {
  // An unknown path is refused before receive(), so it is not recorded and takes no arrival
  // number.
  auto method = method_of_path(context->method());
  if (!method) {
    return new_refused_call(::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED,
                                           fmt::format("unknown method {}", context->method())));
  }
  // The callback captures the Impl, not this Service, which lasts for one server run only.
  Impl* impl = impl_;
  return new_fake_answer_call(context, [impl, m = *method](std::string bytes) { return impl->receive(m, std::move(bytes)); });
}

base::Result<std::unique_ptr<FakeMetaService>> FakeMetaService::start(int wanted_port) {
  auto impl = std::make_unique<Impl>();
  const int port = impl->listen(wanted_port);
  if (port == 0) {
    return base::Error(base::ErrorKind::kIo,
                       fmt::format("the fake meta service could not listen on 127.0.0.1:{}", wanted_port));
  }
  return std::unique_ptr<FakeMetaService>(new FakeMetaService(std::move(impl), port));
}

FakeMetaService::FakeMetaService(std::unique_ptr<Impl> impl, int port)
    : impl_(std::move(impl)), port_(port) {}

// The server must be down before impl_ is destroyed, since running calls use it.
FakeMetaService::~FakeMetaService() { stop(); }

void FakeMetaService::stop() {
  {
    // The lock covers the flag only. Holding it through the shutdown would block calls that are
    // still inside receive(), and the shutdown waits for them.
    std::lock_guard lock(impl_->mu_);
    if (impl_->stopped_) return;
    impl_->stopped_ = true;
  }
  impl_->server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  impl_->server_->Wait();
  // The listener goes with the server; the port stays held until restart().
  impl_->server_.reset();
  // Only after the server is gone, which refers to the registered service until then.
  impl_->service_.reset();
  hold_ = PortHold::take(port_);
}

base::Status FakeMetaService::restart() {
  stop();
  // The hold occupies the port, so it must be let go before listen() can bind it.
  hold_.release();
  // On failure stopped_ stays true, so a later stop() returns early instead of using the null
  // server_, and restart() can be tried again.
  if (impl_->listen(port_) != port_) {
    return base::Error(base::ErrorKind::kIo,
                       fmt::format("the fake meta service could not listen again on 127.0.0.1:{}", port_));
  }
  std::lock_guard lock(impl_->mu_);
  impl_->stopped_ = false;
  return {};
}

std::string FakeMetaService::endpoint() const { return fmt::format("127.0.0.1:{}", port_); }

void FakeMetaService::push_answer(MetaMethod method, FakeAnswer answer) {
  std::lock_guard lock(impl_->mu_);
  impl_->scripts_[index_of(method)].push_back(std::move(answer));
}

void FakeMetaService::set_default_answer(MetaMethod method, FakeAnswer answer) {
  std::lock_guard lock(impl_->mu_);
  impl_->defaults_[index_of(method)] = std::move(answer);
}

void FakeMetaService::set_responder(MetaMethod method, Responder responder) {
  std::lock_guard lock(impl_->mu_);
  impl_->responders_[index_of(method)] = std::move(responder);
}

std::vector<ReceivedRequest> FakeMetaService::requests(MetaMethod method) const {
  std::lock_guard lock(impl_->mu_);
  std::vector<ReceivedRequest> out;
  for (const auto& r : impl_->received_) {
    // The copy shares the decoded message with the recording through its shared_ptr; the bytes are
    // duplicated.
    if (r.method == method) out.push_back(r);
  }
  return out;
}

std::vector<ReceivedRequest> FakeMetaService::all_requests() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->received_;
}

bool FakeMetaService::wait_for_requests(MetaMethod method, size_t count,
                                        std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu_);
  // The predicate is checked before the first wait and counts from the service's start,
  // undecodable requests included. Requests that arrived before the call therefore count, and a
  // count of 0 returns true at once.
  return impl_->arrived_.wait_for(lock, timeout, [&] {
    size_t n = 0;
    for (const auto& r : impl_->received_) n += r.method == method ? 1 : 0;
    return n >= count;
  });
}

}  // namespace vorn::testing
