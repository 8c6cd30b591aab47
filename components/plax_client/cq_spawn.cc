#include "plax_client/cq_spawn.h"

#include <atomic>
#include <mutex>
#include <optional>

#include <grpc/support/time.h>
#include <grpcpp/alarm.h>

#include "dwirl/pool/local.h"
#include "plax_proto/grpc/blocking_check.h"
#include "vorn_system/async/runtime_thread.h"

namespace plax_client::util {

namespace df = dwirl::future;

namespace {

// True on a polling thread of an environment (the one kind of executor that
// is neither an Asio run loop nor a dwirl worker).
bool on_polling_thread() {
  return plax_proto::grpc::inside_executor() && !vorn::system::async::on_runtime_thread() &&
         dwirl::pool::Local::current() == nullptr;
}

// Shared by the alarm's pending completion and every waker; freed with the
// last share.
class Spawned final : public plax_proto::grpc::CqTag {
 public:
  Spawned(plax_proto::grpc::CqHold hold, df::Task<void> task) : hold_(std::move(hold)), task_(std::move(task)) {}

  void ref() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void unref() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  // Asks for a poll on a polling thread; a wake during a poll makes that
  // poll go round once more instead. A wake that comes on a polling thread
  // (a write's completion) polls at once: an alarm, even an immediate one,
  // waits for gRPC's next timer check, about a millisecond a message.
  void schedule() {
    const bool inline_poll = on_polling_thread();
    {
      std::lock_guard lock(mu_);
      if (done_) return;
      if (polling_) {
        repoll_ = true;
        return;
      }
      if (scheduled_) return;
      if (inline_poll) {
        polling_ = true;
      } else {
        scheduled_ = true;
        ref();  // the alarm's
        alarm_.Set(hold_.cq(), gpr_now(GPR_CLOCK_MONOTONIC), static_cast<plax_proto::grpc::CqTag*>(this));
        return;
      }
    }
    ref();  // kept while this poll runs
    run();
    unref();
  }

  void complete(bool) override {
    {
      std::lock_guard lock(mu_);
      scheduled_ = false;
      polling_ = true;
    }
    run();
    unref();  // the alarm's
  }

 private:
  ~Spawned() = default;

  void run() {
    const df::Waker waker = make_waker();
    df::Context cx(waker);
    for (;;) {
      std::optional<df::Task<void>> finished;
      bool again = false;
      {
        auto p = task_->poll(cx);
        std::lock_guard lock(mu_);
        if (p.is_ready()) {
          done_ = true;
          polling_ = false;
          finished = std::move(task_);
          task_.reset();
        } else if (repoll_) {
          repoll_ = false;
          again = true;
        } else {
          polling_ = false;
        }
      }
      if (finished) {
        // The task's frame goes outside the lock; the hold goes with the
        // last share (never while the alarm is pending).
        finished.reset();
        return;
      }
      if (!again) return;
    }
  }

  df::Waker make_waker() {
    ref();
    return df::Waker::from_raw(df::RawWaker{this, &kVTable});
  }

  static df::RawWaker clone(const void* p) {
    auto* s = static_cast<Spawned*>(const_cast<void*>(p));
    s->ref();
    return df::RawWaker{p, &kVTable};
  }
  static void wake_by_ref(const void* p) { static_cast<Spawned*>(const_cast<void*>(p))->schedule(); }
  static void wake(const void* p) {
    auto* s = static_cast<Spawned*>(const_cast<void*>(p));
    s->schedule();
    s->unref();
  }
  static void drop(const void* p) { static_cast<Spawned*>(const_cast<void*>(p))->unref(); }
  static constexpr df::RawWakerVTable kVTable{clone, wake, wake_by_ref, drop};

  std::atomic<size_t> refs_{1};
  std::mutex mu_;
  bool scheduled_ = false;
  bool polling_ = false;
  bool repoll_ = false;
  bool done_ = false;
  plax_proto::grpc::CqHold hold_;
  std::optional<df::Task<void>> task_;
  ::grpc::Alarm alarm_;
};

}  // namespace

vorn::base::Result<void, plax_proto::grpc::GrpcError> spawn_on_queue(plax_proto::grpc::CompletionQueue& cq,
                                                                     df::Task<void> task) {
  auto hold = cq.hold();
  if (!hold.ok()) return std::move(hold).error();
  auto* s = new Spawned(std::move(hold).value(), std::move(task));
  s->schedule();
  s->unref();  // the alarm keeps it until the first poll
  return {};
}

}  // namespace plax_client::util
