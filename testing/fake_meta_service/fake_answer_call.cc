#include "testing/fake_meta_service/fake_answer_call.h"

#include <mutex>
#include <optional>
#include <vector>

#include <grpcpp/alarm.h>
#include <grpcpp/support/byte_buffer.h>

#include "vorn_grpc/bytes/byte_buffer.h"

namespace vorn::testing {
namespace {

class FakeAnswerCall final : public ::grpc::ServerGenericBidiReactor {
 public:
  FakeAnswerCall(::grpc::GenericCallbackServerContext* context, AnswerFor answer_for)
      : context_(context), answer_for_(std::move(answer_for)) {
    StartRead(&request_);
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      Finish(::grpc::Status(::grpc::StatusCode::INTERNAL, "the call carried no request"));
      return;
    }
    answer_.emplace(answer_for_(vorn::grpc::from_byte_buffer(request_).value_or(std::string())));
    if (answer_->delay().count() <= 0) {
      send();
      return;
    }
    std::lock_guard lock(mu_);
    if (cancelled_) {
      // gRPC still needs a Finish to end the call.
      Finish(::grpc::Status(::grpc::StatusCode::CANCELLED, "cancelled"));
      return;
    }
    alarm_armed_ = true;
    alarm_.Set(std::chrono::system_clock::now() + answer_->delay(), [this](bool) { send(); });
  }

  void OnCancel() override {
    bool armed = false;
    {
      std::lock_guard lock(mu_);
      cancelled_ = true;
      armed = alarm_armed_;
    }
    // Outside the lock: the alarm's callback (send) may run right here.
    if (armed) alarm_.Cancel();
  }

  void OnWriteDone(bool) override {}
  void OnDone() override { delete this; }

 private:
  // Called exactly once per call that reached OnReadDone with a request; the
  // reactor may be gone once it returns.
  void send() {
    if (answer_->is_status()) {
      const auto& s = answer_->grpc_status();
      // Metadata must be added before Finish; gRPC sends it as trailers.
      for (const auto& [key, value] : s.metadata) context_->AddTrailingMetadata(key, value);
      // Code OK here is the scripted fault "OK without a message".
      Finish(::grpc::Status(static_cast<::grpc::StatusCode>(s.code), s.message));
      return;
    }
    ::grpc::Slice slice(answer_->bytes().data(), answer_->bytes().size());
    response_ = ::grpc::ByteBuffer(&slice, 1);
    StartWriteAndFinish(&response_, ::grpc::WriteOptions(), ::grpc::Status::OK);
  }

  ::grpc::GenericCallbackServerContext* context_;
  AnswerFor answer_for_;
  ::grpc::ByteBuffer request_;
  ::grpc::ByteBuffer response_;
  std::optional<FakeAnswer> answer_;
  std::mutex mu_;
  bool cancelled_ = false;
  bool alarm_armed_ = false;
  ::grpc::Alarm alarm_;
};

class RefusedCall final : public ::grpc::ServerGenericBidiReactor {
 public:
  explicit RefusedCall(const ::grpc::Status& status) { Finish(status); }
  void OnDone() override { delete this; }
};

}  // namespace

::grpc::ServerGenericBidiReactor* new_fake_answer_call(::grpc::GenericCallbackServerContext* context,
                                                      AnswerFor answer_for) {
  return new FakeAnswerCall(context, std::move(answer_for));
}

::grpc::ServerGenericBidiReactor* new_refused_call(const ::grpc::Status& status) { return new RefusedCall(status); }

}  // namespace vorn::testing
