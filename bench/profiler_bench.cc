// The CPU profiler on fixed workloads, each figure printed beside its aim:
//   overhead on a 2-thread compute loop at 99 Hz (aim < 1%) and 999 Hz (< 5%),
//     as extra CPU time of the loop threads (robust to other load on the
//     machine) and as extra wall time;
//   one SIGPROF delivery with a 32-deep stack, handler included (< 5 us);
//   report with symbols of 10,000 samples over 2,000 distinct code addresses
//   of this program, pprof-encoded (< 1 s);
//   flame graph of 2,000 stacks (< 200 ms).
//
//   build/<dir>/bench/profiler_bench
#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "status_server/profile/flamegraph.h"
#include "status_server/profile/pprof.h"
#include "status_server/profile/report.h"
#include "status_server/profile/sampler.h"
#include "status_server/profile/symbolizer.h"
#include "status_server/profile/thread_name.h"

namespace {

using namespace vorn::status_server::profile;
using Clock = std::chrono::steady_clock;

double thread_cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::atomic<double> g_sink{0};

__attribute__((noinline)) double compute(long iterations) {
  double x = 1.0;
  for (long i = 0; i < iterations; ++i) x = std::sqrt(x * 1.0000001 + 1.0);
  return x;
}

struct LoopTimes {
  double wall = 0;
  double cpu = 0;  // sum over both threads
};

// Two threads, each a fixed number of iterations.
LoopTimes two_thread_loop(long iterations) {
  std::atomic<double> cpu{0};
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      double c0 = thread_cpu_seconds();
      g_sink.store(compute(iterations));
      double used = thread_cpu_seconds() - c0;
      double cur = cpu.load();
      while (!cpu.compare_exchange_weak(cur, cur + used)) {
      }
    });
  }
  for (auto& th : threads) th.join();
  return LoopTimes{std::chrono::duration<double>(Clock::now() - start).count(), cpu.load()};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void overhead() {
  // About one second of CPU per thread on this machine class.
  const long iterations = 150'000'000;
  two_thread_loop(iterations / 10);  // warm up
  std::vector<double> base_cpu, base_wall, cpu99, wall99, cpu999, wall999;
  uint64_t samples99 = 0, samples999 = 0;
  for (int round = 0; round < 5; ++round) {
    LoopTimes b = two_thread_loop(iterations);
    base_cpu.push_back(b.cpu);
    base_wall.push_back(b.wall);
    for (int f : {99, 999}) {
      auto s = CpuSampler::start(f, default_blocklist());
      if (!s.ok()) {
        fmt::print("sampler failed: {}\n", s.error().to_string());
        return;
      }
      LoopTimes p = two_thread_loop(iterations);
      uint64_t n = 0;
      (*s)->for_each_sample([&](const RawSample&) { ++n; });
      (*s)->stop();
      (f == 99 ? cpu99 : cpu999).push_back(p.cpu);
      (f == 99 ? wall99 : wall999).push_back(p.wall);
      (f == 99 ? samples99 : samples999) += n;
    }
  }
  double bc = median(base_cpu), bw = median(base_wall);
  auto pct = [](double with, double without) { return 100.0 * (with - without) / without; };
  fmt::print("loop: 2 threads, median of 5, baseline cpu {:.3f} s wall {:.3f} s\n", bc, bw);
  fmt::print("overhead at  99 Hz: cpu {:+.2f}% wall {:+.2f}%  (aim < 1%)   samples/run {}\n", pct(median(cpu99), bc),
             pct(median(wall99), bw), samples99 / 5);
  fmt::print("overhead at 999 Hz: cpu {:+.2f}% wall {:+.2f}%  (aim < 5%)   samples/run {}\n", pct(median(cpu999), bc),
             pct(median(wall999), bw), samples999 / 5);
}

__attribute__((noinline)) void deliver_at_depth(int depth, int signals, double* per_signal_us) {
  if (depth > 0) {
    deliver_at_depth(depth - 1, signals, per_signal_us);
    g_sink.store(g_sink.load() + 1);  // keeps the recursion from becoming a loop
    return;
  }
  auto start = Clock::now();
  for (int i = 0; i < signals; ++i) pthread_kill(pthread_self(), SIGPROF);
  *per_signal_us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / signals;
}

void empty_handler(int) {}

void handler_cost() {
  // The signal is raised on this thread, so it interrupts pthread_kill inside
  // the C library, which the blocklist would drop before unwinding: the
  // measurement runs without a blocklist, so every signal unwinds fully.
  // Frequency 1: the timer itself fires about never during the loop.
  struct sigaction plain {}, old {};
  plain.sa_handler = empty_handler;
  sigemptyset(&plain.sa_mask);
  sigaction(SIGPROF, &plain, &old);
  double delivery = 0;
  deliver_at_depth(32, 20000, &delivery);
  sigaction(SIGPROF, &old, nullptr);

  auto s = CpuSampler::start(1, {});
  if (!s.ok()) return;
  double with = 0;
  deliver_at_depth(32, 20000, &with);
  uint64_t recorded = 0;
  size_t depth_sum = 0;
  (*s)->for_each_sample([&](const RawSample& r) {
    ++recorded;
    depth_sum += r.depth;
  });
  (*s)->stop();
  fmt::print("SIGPROF handler: {:.2f} us per sample (aim < 5 us); delivery with an empty handler {:.2f} us, "
             "with ours {:.2f} us; {} recorded, mean depth {:.1f}\n",
             with - delivery, delivery, with, recorded,
             recorded ? static_cast<double>(depth_sum) / static_cast<double>(recorded) : 0.0);
}

struct TextRange {
  uintptr_t start = 0;
  uintptr_t end = 0;
};

int find_main_text(dl_phdr_info* info, size_t, void* data) {
  auto* out = static_cast<TextRange*>(data);
  if (out->end != 0) return 0;
  // The first object is the program itself.
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X)) {
      out->start = info->dlpi_addr + ph.p_vaddr;
      out->end = out->start + ph.p_memsz;
      return 1;
    }
  }
  return 0;
}

void report_with_symbols() {
  TextRange text;
  dl_iterate_phdr(find_main_text, &text);
  const size_t kPcs = 2000, kSamples = 10000, kDepth = 20;
  std::vector<uintptr_t> pcs(kPcs);
  for (size_t i = 0; i < kPcs; ++i) pcs[i] = text.start + (text.end - text.start) / kPcs * i + 1;
  std::mt19937 rng(7);
  std::vector<std::vector<uintptr_t>> stacks(kSamples);
  std::vector<StackSample> samples(kSamples);
  for (size_t i = 0; i < kSamples; ++i) {
    stacks[i].resize(kDepth);
    stacks[i][0] = pcs[i % kPcs];  // every address is a leaf somewhere
    for (size_t d = 1; d < kDepth; ++d) stacks[i][d] = pcs[rng() % kPcs];
    samples[i] = StackSample{static_cast<uint32_t>(1000 + i % 8), std::span<const uintptr_t>(stacks[i])};
  }
  auto start = Clock::now();
  auto symbols = Symbolizer::for_current_process();
  if (!symbols.ok()) return;
  CpuReport report = build_report(
      samples, **symbols, [](uint32_t tid) { return fmt::format("worker-{}", tid % 4); },
      [](std::string n) { return extract_thread_name(n); });
  report.frequency = 99;
  auto bytes = encode_pprof(report);
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  size_t named = 0;
  for (const auto& l : report.locations) named += l.frames.empty() ? 0 : 1;
  fmt::print("report of {} samples, {} locations ({} with symbols), pprof {} bytes: {:.0f} ms (aim < 1000 ms)\n",
             kSamples, report.locations.size(), named, bytes.ok() ? bytes->size() : 0, ms);
}

void flamegraph() {
  // 2,000 stacks 24 deep over a call tree that fans out by 3 per level, as
  // the stacks of one process share their outer frames.
  const size_t kStacks = 2000, kDepth = 24;
  std::mt19937 rng(11);
  std::vector<FoldedStack> stacks(kStacks);
  for (size_t i = 0; i < kStacks; ++i) {
    stacks[i].count = 1 + static_cast<int64_t>(rng() % 50);
    stacks[i].frames.push_back(fmt::format("thread-{}", i % 6));
    uint32_t node = 0;
    for (size_t d = 0; d < kDepth; ++d) {
      node = node * 3 + static_cast<uint32_t>(rng() % 3);
      stacks[i].frames.push_back(fmt::format("vorn::module_{}::function_{}(int, std::string const&)", d, node % 9973));
    }
  }
  auto start = Clock::now();
  std::string svg = render_flamegraph(stacks);
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  fmt::print("flame graph of {} stacks, {} bytes: {:.1f} ms (aim < 200 ms)\n", kStacks, svg.size(), ms);
}

}  // namespace

int main() {
  overhead();
  handler_cost();
  report_with_symbols();
  flamegraph();
  return 0;
}
