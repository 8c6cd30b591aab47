// Where one shard's pipeline spends its time: each stage's busy time and the
// time it waits on the stage before or after it, summed over the shard's
// life. A stage adds its own spans as they end (two clock reads per object,
// per decode job, per run of records, per run handed to the engine), so it
// stays on in every build; the fragment writer logs the sums at debug level
// after each cut (target kStageTimesTarget), which is how a bench tells what
// sets the pace.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

#include <fmt/format.h>

namespace vorn::shard::utils::metrics {

inline constexpr const char* kStageTimesTarget = "vorn_shard::writer::stages";

class StageTimes {
 public:
  enum Stage : int {
    kFetch,              // GET, body read and UTF-8 check of each object
    kFetchWaitsHandling, // a fetched object waiting for room ahead of the handling
    kDecode,             // decode jobs on the blocking pool, summed over jobs
    kReaderBusy,         // the reader's task: cutting lines, starting jobs, sending
    kReaderWaitsFetch,   // ... waiting for the next object
    kReaderWaitsDecode,  // ... waiting for the next decode job to end
    kReaderWaitsWriter,  // ... waiting for room in the channel to the writer
    kWriterBusy,         // the fragment writer's task, engine intake aside
    kWriterWaitsReader,  // ... waiting for the next entry from the reader
    kEngineIntake,       // ... handing runs and deletes to the engine's workers
    kWriterCuts,         // ... cutting: the previous finalize, the next writer, the hand-over
    kFinalize,           // finalizes on the blocking pool
    kStageCount,
  };

  void add(Stage stage, std::chrono::nanoseconds d) {
    if (d.count() > 0) ns_[stage].fetch_add(static_cast<uint64_t>(d.count()), std::memory_order_relaxed);
  }
  uint64_t ns(Stage stage) const { return ns_[stage].load(std::memory_order_relaxed); }

  static const char* name(Stage stage) {
    static constexpr const char* kNames[kStageCount] = {
        "fetch",         "fetch_waits_handling", "decode",      "reader_busy",   "reader_waits_fetch",
        "reader_waits_decode", "reader_waits_writer", "writer_busy", "writer_waits_reader",
        "engine_intake", "writer_cuts",           "finalize"};
    return kNames[stage];
  }

  // "span=1500.2 fetch=12.3 fetch_waits_handling=0.0 ..." in milliseconds;
  // the span runs from the construction on.
  std::string text() const {
    const auto span = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - created_);
    std::string out = fmt::format("span={:.1f}", static_cast<double>(span.count()) / 1e6);
    for (int s = 0; s < kStageCount; ++s) {
      out += ' ';
      out += fmt::format("{}={:.1f}", name(static_cast<Stage>(s)), static_cast<double>(ns(static_cast<Stage>(s))) / 1e6);
    }
    return out;
  }

 private:
  const std::chrono::steady_clock::time_point created_ = std::chrono::steady_clock::now();
  std::atomic<uint64_t> ns_[kStageCount] = {};
};

// Adds the time from its construction to its end (or to `stop()`) to one
// stage, less what the stages in `less` gained meanwhile (the waits and the
// other stages a task passes through inside the span, which count apart;
// at most kMaxLess of them); `stages` may be null.
class StageSpan {
 public:
  StageSpan(StageTimes* stages, StageTimes::Stage stage, std::initializer_list<StageTimes::Stage> less = {})
      : stages_(stages), stage_(stage) {
    if (!stages_) return;
    for (StageTimes::Stage s : less) {
      if (less_count_ < kMaxLess) less_[less_count_++] = {s, stages_->ns(s)};
    }
    start_ = Clock::now();
  }
  StageSpan(const StageSpan&) = delete;
  StageSpan& operator=(const StageSpan&) = delete;
  ~StageSpan() { stop(); }
  // The span so far, before the subtraction (zero once stopped or with no
  // stages).
  std::chrono::nanoseconds stop() {
    if (!stages_) return std::chrono::nanoseconds::zero();
    const auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start_);
    uint64_t apart = 0;
    for (size_t i = 0; i < less_count_; ++i) apart += stages_->ns(less_[i].stage) - less_[i].at_start;
    stages_->add(stage_, d - std::chrono::nanoseconds(apart));
    stages_ = nullptr;
    return d;
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kMaxLess = 3;
  struct Less {
    StageTimes::Stage stage;
    uint64_t at_start;
  };
  StageTimes* stages_;
  StageTimes::Stage stage_;
  Clock::time_point start_{};
  Less less_[kMaxLess] = {};
  size_t less_count_ = 0;
};

}  // namespace vorn::shard::utils::metrics
