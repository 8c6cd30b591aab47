/*
 * Serves any method path over gRPC's generic callback API, records what arrives and replies with
 * canned answers. Each RPC gets its own reactor, which copies the answer stored for its path,
 * appends a recording and then moves from callback to callback until OnDone. Reactors and test
 * threads share the answers and recordings under one mutex, and every change to a recording wakes
 * the threads blocked in wait_for.
 */
#include "plax_proto/grpc/test_server.h"

#include <functional>
#include <stdexcept>

#include <grpcpp/create_channel.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include "vorn_grpc/bytes/byte_buffer.h"

namespace plax_proto::grpc::testing {

struct TestServer::Impl final : ::grpc::CallbackGenericService,
                                std::enable_shared_from_this<TestServer::Impl> {
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::map<std::string, Answer> answers;
  // Only ever appended to, so an index handed to a reactor keeps naming the same call.
  std::vector<RecordedCall> calls;

  // Updates call `index` under the lock and tells the waiters.
  void update(size_t index, const std::function<void(RecordedCall&)>& f) {
    {
      // The lock ends before the notification, so a woken waiter does not run straight into a
      // mutex that is still held.
      std::lock_guard lock(mu);
      f(calls[index]);
    }
    changed.notify_all();
  }

  ::grpc::ServerGenericBidiReactor* CreateReactor(
      ::grpc::GenericCallbackServerContext* context) override;
};

namespace {

// Allocated with new for one RPC and deleted by itself in OnDone, the last callback gRPC makes.
class Reactor final : public ::grpc::ServerGenericBidiReactor {
 public:
  Reactor(std::shared_ptr<TestServer::Impl> impl, ::grpc::GenericCallbackServerContext* context)
      : impl_(std::move(impl)) {
    RecordedCall call;
    call.path = context->method();
    // The metadata views point into gRPC's own memory, so keys and values are copied into strings
    // that outlive the call.
    for (const auto& [k, v] : context->client_metadata()) {
      call.metadata.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    }
    {
      // Lookup, index and append happen under one lock, so two calls arriving together cannot take
      // the same index. With two calls already recorded, the next gets index 2.
      std::lock_guard lock(impl_->mu);
      auto it = impl_->answers.find(call.path);
      if (it != impl_->answers.end()) answer_ = it->second;
      index_ = impl_->calls.size();
      impl_->calls.push_back(std::move(call));
    }
    impl_->changed.notify_all();
    StartRead(&request_);
  }

  void OnReadDone(bool ok) override {
    if (ok) {
      auto bytes = vorn::grpc::from_byte_buffer(request_).value_or("");
      impl_->update(index_, [&](RecordedCall& c) { c.requests.push_back(bytes); });
      // An echo does not read again here: reply_ has to stay untouched until its write completes,
      // so OnWriteDone starts the next read.
      if (answer_.kind == Answer::Kind::kEchoUntilDone) {
        reply_ = vorn::grpc::to_byte_buffer(answer_.body);
        StartWrite(&reply_);
      } else {
        StartRead(&request_);
      }
      return;
    }
    // The client's end of writes (a unary call sends it with its request).
    switch (answer_.kind) {
      case Answer::Kind::kReply:
        reply_ = vorn::grpc::to_byte_buffer(answer_.body);
        // The body and the status go out as one operation, which ends in OnDone without passing
        // through OnWriteDone.
        if (claim_finish()) StartWriteAndFinish(&reply_, ::grpc::WriteOptions(), ::grpc::Status::OK);
        return;
      case Answer::Kind::kReplyThenStatus:
        reply_ = vorn::grpc::to_byte_buffer(answer_.body);
        if (claim_finish()) {
          StartWriteAndFinish(&reply_, ::grpc::WriteOptions(),
                              ::grpc::Status(static_cast<::grpc::StatusCode>(answer_.code),
                                             answer_.message));
        }
        return;
      case Answer::Kind::kStatus:
        finish(::grpc::Status(static_cast<::grpc::StatusCode>(answer_.code), answer_.message));
        return;
      case Answer::Kind::kOkNoMessage:
      case Answer::Kind::kEchoUntilDone:
        finish(::grpc::Status::OK);
        return;
      // The call stays open until the client cancels or its deadline passes; OnCancel then
      // finishes it.
      case Answer::Kind::kNever:
        return;
    }
  }

  void OnWriteDone(bool ok) override {
    if (ok) {
      StartRead(&request_);
    } else {
      finish(::grpc::Status::OK);
    }
  }

  // Can arrive while another callback is about to finish the call, or after it has; the claim
  // inside finish makes the late attempt do nothing.
  void OnCancel() override {
    impl_->update(index_, [](RecordedCall& c) { c.cancelled = true; });
    finish(::grpc::Status(::grpc::StatusCode::CANCELLED, "cancelled"));
  }

  void OnDone() override {
    impl_->update(index_, [](RecordedCall& c) { c.done = true; });
    delete this;
  }

 private:
  // gRPC takes exactly one Finish per call.
  bool claim_finish() {
    // The exchange returns the old value, so the first caller gets true and every later one false.
    std::lock_guard lock(mu_);
    return !std::exchange(finished_, true);
  }
  void finish(const ::grpc::Status& status) {
    if (claim_finish()) Finish(status);
  }

  std::shared_ptr<TestServer::Impl> impl_;
  size_t index_ = 0;
  Answer answer_;
  ::grpc::ByteBuffer request_;
  ::grpc::ByteBuffer reply_;
  std::mutex mu_;
  bool finished_ = false;
};

}  // namespace

::grpc::ServerGenericBidiReactor* TestServer::Impl::CreateReactor(
    ::grpc::GenericCallbackServerContext* context) {
  // Each reactor keeps the recordings alive until gRPC is done with it.
  return new Reactor(shared_from_this(), context);
}

// A shared pointer is required because CreateReactor calls shared_from_this.
TestServer::TestServer() : impl_(std::make_shared<Impl>()) {
  ::grpc::ServerBuilder builder;
  // Port 0 lets the system pick a free port, which is written to port_ once the server starts; it
  // stays 0 if binding failed.
  builder.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port_);
  builder.RegisterCallbackGenericService(impl_.get());
  server_ = builder.BuildAndStart();
  if (!server_ || port_ == 0) throw std::runtime_error("test server did not start");
}

TestServer::~TestServer() {
  // Calls still open after five seconds are cancelled, so an unanswered call cannot block the Wait
  // below forever.
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
  server_->Wait();
}

std::shared_ptr<::grpc::Channel> TestServer::channel() const {
  ::grpc::ChannelArguments args;
  // A fresh connection per channel: tests must not share a subchannel.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return ::grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port_),
                                     ::grpc::InsecureChannelCredentials(), args);
}

// Affects only calls that arrive later; running ones keep their copy.
void TestServer::answer(const std::string& path, Answer answer) {
  std::lock_guard lock(impl_->mu);
  impl_->answers[path] = std::move(answer);
}

std::vector<RecordedCall> TestServer::calls() const {
  std::lock_guard lock(impl_->mu);
  return impl_->calls;
}

// Returns the predicate's last result, so false means ten seconds passed without a match. The
// predicate runs with the mutex held and must not call answer() or calls(), which lock it too.
bool TestServer::wait_for(const std::function<bool(const std::vector<RecordedCall>&)>& pred) const {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, std::chrono::seconds(10), [&] { return pred(impl_->calls); });
}

}  // namespace plax_proto::grpc::testing
