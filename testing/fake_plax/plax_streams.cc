// The stream calls of the fake placement service: Tso and the idle streams.
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/alarm.h>

#include "plax_proto/plaxpb.pb.h"
#include "testing/fake_plax/fake_plax_impl.h"
#include "testing/fake_plax/plax_codec.h"
#include "testing/fake_plax/tso_clock.h"

namespace vorn::testing {

using Clock = std::chrono::steady_clock;

// Every decision is taken under `mu_` and every gRPC operation started after
// it is released. Invariants: at most one read and one write in flight;
// Finish only with no write in flight, and nothing is started after it. The
// object lives until gRPC's OnDone, every pending alarm and every borrower
// from the open-stream list have let go (`refs_`).
class StreamCall final : public ::grpc::ServerGenericBidiReactor {
 public:
  StreamCall(FakePlax::Impl* impl, PlaxCallKind kind, ::grpc::GenericCallbackServerContext* context)
      : impl_(impl), kind_(kind), context_(context), path_(context->method()) {
    impl_->record_call(*context);
    number_ = impl_->stream_opened(path_, this);
    IdleStreamBehaviour behaviour;
    if (kind_ != PlaxCallKind::kTso) {
      std::lock_guard lock(impl_->mu);
      if (auto it = impl_->idle_behaviour.find(path_); it != impl_->idle_behaviour.end()) behaviour = it->second;
    }
    if (behaviour.end) {
      kill(*behaviour.end);
      return;
    }
    if (behaviour.read) StartRead(&in_);
  }

  void ref() { refs_.fetch_add(1); }
  void unref() {
    if (refs_.fetch_sub(1) == 1) delete this;
  }
  const std::string& path() const { return path_; }

  void kill(const vorn::grpc::GrpcStatus& status) {
    {
      std::lock_guard lock(mu_);
      if (finish_queued_) return;
      out_.clear();
      queue_finish(status);
    }
    pump();
  }

  // Starts the next write or the Finish when its time has come.
  void pump() {
    enum { kNothing, kWrite, kFinish, kAlarm } action = kNothing;
    Clock::time_point alarm_at;
    ::grpc::Alarm* alarm = nullptr;
    ::grpc::Status finish_status;
    {
      std::lock_guard lock(mu_);
      if (finished_ || writing_ || out_.empty()) return;
      Out& head = out_.front();
      if (head.what == Out::kFinish) {
        finished_ = true;
        finish_status = head.status;
        out_.clear();
        action = kFinish;
      } else if (head.what == Out::kTso && tso_held()) {
        return;
      } else if (head.ready_at > Clock::now()) {
        if (alarm_armed_) return;
        alarm_armed_ = true;
        alarm_at = head.ready_at;
        // A fresh alarm each time: the last one may still be running its callback.
        alarms_.push_back(std::make_unique<::grpc::Alarm>());
        alarm = alarms_.back().get();
        action = kAlarm;
      } else {
        buffer_ = plax_codec::to_buffer(head.what == Out::kTso ? tso_answer(head) : head.bytes);
        out_.pop_front();
        writing_ = true;
        action = kWrite;
      }
    }
    switch (action) {
      case kNothing:
        break;
      case kWrite:
        StartWrite(&buffer_);
        break;
      case kFinish:
        Finish(finish_status);
        break;
      case kAlarm: {
        ref();
        const auto wait = alarm_at - Clock::now();
        alarm->Set(std::chrono::system_clock::now() + wait, [this](bool) {
          {
            std::lock_guard lock(mu_);
            alarm_armed_ = false;
          }
          pump();
          unref();
        });
        break;
      }
    }
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      half_closed();
      return;
    }
    const std::string bytes = plax_codec::from_buffer(in_);
    bool read_more = true;
    if (kind_ == PlaxCallKind::kTso) {
      read_more = tso_request(bytes);
    } else {
      impl_->stream_message(path_, StreamMessage{number_, bytes});
    }
    if (read_more) StartRead(&in_);  // first, so the next request overlaps this answer's write
    pump();
  }

  void OnWriteDone(bool ok) override {
    {
      std::lock_guard lock(mu_);
      writing_ = false;
      if (!ok && !finish_queued_) {
        out_.clear();  // the client is gone; OnCancel follows, but Finish is still owed
        queue_finish({vorn::grpc::GrpcCode::kCancelled, "the client went away", {}});
      }
    }
    pump();
  }

  void OnCancel() override {
    ::grpc::Alarm* armed = nullptr;
    {
      std::lock_guard lock(mu_);
      if (alarm_armed_) armed = alarms_.back().get();
      if (!finish_queued_) {
        out_.clear();
        queue_finish({vorn::grpc::GrpcCode::kCancelled, "cancelled", {}});
      }
    }
    // Outside the lock: a cancelled alarm may run its callback right here.
    if (armed != nullptr) armed->Cancel();
    pump();
  }

  void OnDone() override {
    impl_->stream_closed(path_, number_);
    unref();
  }

 private:
  struct Out {
    enum { kTso, kBytes, kFinish } what = kBytes;
    Clock::time_point ready_at;
    uint32_t count = 0;
    TsoAction::Kind tso_kind = TsoAction::Kind::kAnswer;
    int count_delta = 0;
    plaxpb::Error error;
    std::string bytes;
    ::grpc::Status status;
  };

  bool tso_held() const {
    std::lock_guard lock(impl_->mu);
    return impl_->tso_held;
  }

  // Precondition: mu_ held.
  void queue_finish(const vorn::grpc::GrpcStatus& status) {
    for (const auto& [key, value] : status.metadata) context_->AddTrailingMetadata(key, value);
    Out out;
    out.what = Out::kFinish;
    out.status = ::grpc::Status(static_cast<::grpc::StatusCode>(status.code), status.message);
    out_.push_back(std::move(out));
    finish_queued_ = true;
  }

  // Queues what answers one Tso request; false when no more requests are to be read.
  bool tso_request(const std::string& bytes) {
    FakePlax::TsoRecord record{number_, bytes, std::nullopt};
    plaxpb::TsoRequest request;
    base::Status decoded = plax_codec::decode(bytes, request);
    if (decoded.ok()) record.request = request;
    const TsoAction action = impl_->tso_request(std::move(record));
    std::lock_guard lock(mu_);
    if (finish_queued_) return false;
    if (!decoded.ok()) {
      queue_finish({vorn::grpc::GrpcCode::kInternal, "failed to decode TsoRequest: " + decoded.error().to_string(), {}});
      return false;
    }
    if (request.count() >= kFakeLogicalLimit) {
      queue_finish({vorn::grpc::GrpcCode::kInvalidArgument,
                    fmt::format("tso count {} is larger than one millisecond holds", request.count()), {}});
      return false;
    }
    if (action.kind == TsoAction::Kind::kEnd) {
      queue_finish(action.status);
      return false;
    }
    Out out;
    out.what = Out::kTso;
    out.ready_at = Clock::now() + action.delay;
    out.count = request.count();
    out.tso_kind = action.kind;
    out.count_delta = action.count_delta;
    out.error = action.error;
    out_.push_back(out);
    if (action.kind == TsoAction::Kind::kExtraAnswer) {
      out.tso_kind = TsoAction::Kind::kAnswer;
      out_.push_back(out);
    }
    return action.kind != TsoAction::Kind::kStopReading;
  }

  // The bytes of one Tso answer, its timestamps taken now so that answers
  // leave in timestamp order. Precondition: mu_ held.
  std::string tso_answer(const Out& out) {
    plaxpb::TsoResponse answer;
    answer.mutable_header()->set_cluster_id(impl_->options.cluster_id);
    if (out.tso_kind == TsoAction::Kind::kHeaderError) *answer.mutable_header()->mutable_error() = out.error;
    answer.set_count(out.tso_kind == TsoAction::Kind::kWrongCount
                         ? static_cast<uint32_t>(static_cast<int64_t>(out.count) + out.count_delta)
                         : out.count);
    if (out.tso_kind != TsoAction::Kind::kNoTimestamp) {
      FakeTimestamp ts = next_fake_timestamps(out.count);
      if (out.tso_kind == TsoAction::Kind::kGoingBack) ts.physical -= 1000;
      answer.mutable_timestamp()->set_physical(ts.physical);
      answer.mutable_timestamp()->set_logical(ts.logical);
    }
    impl_->tso_answer_sent(answer);
    return plax_codec::encode(answer);
  }

  void half_closed() {
    {
      std::lock_guard lock(mu_);
      if (!finish_queued_) {
        if (kind_ == PlaxCallKind::kClientStream) {
          plaxpb::ReportBucketsResponse answer;
          answer.mutable_header()->set_cluster_id(impl_->options.cluster_id);
          Out out;
          out.bytes = plax_codec::encode(answer);
          out_.push_back(std::move(out));
        }
        queue_finish({});  // after the answers still owed
      }
    }
    pump();
  }

  FakePlax::Impl* const impl_;
  const PlaxCallKind kind_;
  ::grpc::GenericCallbackServerContext* const context_;
  const std::string path_;
  uint64_t number_ = 0;
  std::atomic<int> refs_{1};  // gRPC's, until OnDone

  std::mutex mu_;
  std::deque<Out> out_;
  bool writing_ = false;
  bool finish_queued_ = false;
  bool finished_ = false;
  bool alarm_armed_ = false;
  ::grpc::ByteBuffer buffer_;  // the write in flight; set under mu_
  ::grpc::ByteBuffer in_;      // the read in flight
  std::vector<std::unique_ptr<::grpc::Alarm>> alarms_;  // every one armed so far
};

::grpc::ServerGenericBidiReactor* new_stream_call(FakePlax::Impl* impl, PlaxCallKind kind,
                                                  ::grpc::GenericCallbackServerContext* context) {
  return new StreamCall(impl, kind, context);
}

size_t FakePlax::Impl::for_each_stream(std::string_view path, const std::function<void(StreamCall&)>& f) {
  std::vector<StreamCall*> borrowed;
  {
    std::lock_guard lock(mu);
    for (auto& [number, entry] : streams) {
      if (entry.first == path) {
        entry.second->ref();
        borrowed.push_back(entry.second);
      }
    }
  }
  for (StreamCall* s : borrowed) {
    f(*s);
    s->unref();
  }
  return borrowed.size();
}

void kill_stream(StreamCall& stream, const vorn::grpc::GrpcStatus& status) { stream.kill(status); }

void pump_stream(StreamCall& stream) { stream.pump(); }

}  // namespace vorn::testing
