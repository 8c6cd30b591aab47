// CPU profiles of this test process: a busy thread started through the
// status server's thread wrapper must show up by function and thread name in
// what real readers (protoc, Go's pprof, xmllint) make of the output.
#include "status_server/profile/cpu_profile.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "status_server/profile/pprof_profile.pb.h"
#include "status_server/profile/sampler.h"
#include "status_server/profile/test_support.h"
#include "testing/runtime/eventually.h"
#include "testing/runtime/test_runtime.h"
#include "testing/temp_dir/temp_dir.h"
#include "quaro_util/sys/thread.h"
#include "status_server/profile/report.h"
#include "vorn_system/thread/thread.h"

namespace vorn::status_server::profile {
namespace {

std::atomic<bool> g_keep_spinning{false};
std::atomic<double> g_sink{0};

// The function the profile must name; kept out of line so it has a frame.
__attribute__((noinline)) void busy_spin_for_profile() {
  double x = 1.0;
  while (g_keep_spinning.load(std::memory_order_relaxed)) {
    for (int i = 0; i < 10000; ++i) x = std::sqrt(x * 1.0000001 + 1.0);
  }
  g_sink.store(x);
}

// A thread named as the pools name theirs, started through the wrapper so
// its name lands in the thread-name map.
class BusyThread {
 public:
  BusyThread() {
    g_keep_spinning.store(true);
    auto h = vorn::system::thread::StdThreadBuildWrapper::spawn_wrapper(
        thread_runtime::ThreadBuilder().with_name("busy_worker-3"), [] { busy_spin_for_profile(); });
    if (h.ok()) handle_ = std::move(h).value();
  }
  ~BusyThread() {
    g_keep_spinning.store(false);
    if (handle_.joinable()) handle_.join();
  }
  bool started() const { return handle_.joinable(); }

 private:
  thread_runtime::JoinHandle handle_;
};

StopFuture stop_after(std::chrono::milliseconds d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
  co_return base::Status();
}

// Stops once `go` is set: a profile that lasts as long as the test needs it.
StopFuture stop_when(std::shared_ptr<std::atomic<bool>> go) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
  while (!go->load()) {
    t.expires_after(std::chrono::milliseconds(5));
    co_await t.async_wait(boost::asio::use_awaitable);
  }
  co_return base::Status();
}

StopFuture stop_failing_after(std::chrono::milliseconds d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
  co_return base::Error("the status timer was cancelled");
}

itimerval profiling_timer() {
  itimerval v{};
  getitimer(ITIMER_PROF, &v);
  return v;
}

bool timer_off() {
  itimerval v = profiling_timer();
  return v.it_interval.tv_sec == 0 && v.it_interval.tv_usec == 0 && v.it_value.tv_sec == 0 && v.it_value.tv_usec == 0;
}

// Runs `cmd` and gives its exit code and standard output.
std::pair<int, std::string> run_command(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return {-1, ""};
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, out};
}

std::string artifact_dir() {
  std::filesystem::path p = std::filesystem::path(VORN_PROFILE_ARTIFACTS);
  std::filesystem::create_directories(p);
  return p.string();
}

TEST(CpuProfile, BusyThreadInPprofAsProtocAndPprofReadIt) {
  BusyThread busy;
  ASSERT_TRUE(busy.started());
  vorn::testing::TestRuntime rt;
  auto got = test::run(rt, start_one_cpu_profile(stop_after(std::chrono::seconds(2)), 99, true));
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->ok()) << got->error().to_string();
  EXPECT_TRUE(timer_off());
  EXPECT_FALSE(profile_mutex().is_locked());
  const std::string& bytes = **got;

  pprof::Profile p;
  ASSERT_TRUE(p.ParseFromString(bytes)) << "uncompressed protobuf";
  ASSERT_GT(p.sample_size(), 0);
  auto str = [&](int64_t i) { return p.string_table(static_cast<int>(i)); };
  bool busy_label = false;
  for (const auto& s : p.sample()) {
    for (const auto& l : s.label()) {
      if (str(l.key()) == "thread" && str(l.str()) == "busy-worker") busy_label = true;
    }
  }
  EXPECT_TRUE(busy_label) << "the thread name, normalised, labels its samples";
  bool busy_function = false;
  for (const auto& f : p.function()) {
    if (str(f.name()).find("busy_spin_for_profile") != std::string::npos) busy_function = true;
  }
  EXPECT_TRUE(busy_function);
  bool build_id = false;
  for (const auto& m : p.mapping()) {
    if (!str(m.build_id()).empty()) build_id = true;
  }
  EXPECT_TRUE(build_id) << "mappings carry their files' build ids";

  // No sample was taken while its thread ran inside a blocklisted library.
  std::vector<AddressRange> blocked = blocked_ranges_now(default_blocklist());
  ASSERT_FALSE(blocked.empty()) << "libc is loaded, so something is blocked";
  std::map<uint64_t, uint64_t> address_of;
  for (const auto& l : p.location()) address_of[l.id()] = l.address();
  for (const auto& s : p.sample()) {
    ASSERT_GT(s.location_id_size(), 0);
    uint64_t leaf = address_of[s.location_id(0)];
    for (const AddressRange& r : blocked) {
      EXPECT_FALSE(leaf >= r.start && leaf < r.end) << std::hex << "leaf 0x" << leaf << " in a blocked library";
    }
  }

  std::string file = artifact_dir() + "/busy.pb";
  vorn::testing::write_file(file, bytes);
  auto [decode_rc, decoded] = run_command(std::string(VORN_PROTOC_PATH) + " --proto_path=" + VORN_PROTO_ROOT +
                                          " --decode=vorn.status_server.pprof.Profile"
                                          " status_server/profile/pprof_profile.proto < " + file);
  EXPECT_EQ(decode_rc, 0);
  EXPECT_NE(decoded.find("busy_spin_for_profile"), std::string::npos);

  const std::string pprof_bin = VORN_GO_PPROF_PATH;
  if (pprof_bin.empty() || !std::filesystem::exists(pprof_bin)) GTEST_SKIP() << "Go's pprof was not built";
  auto [top_rc, top] = run_command(pprof_bin + " -top " + file + " 2>&1");
  EXPECT_EQ(top_rc, 0) << top;
  EXPECT_NE(top.find("busy_spin_for_profile"), std::string::npos) << top;
  auto [tags_rc, tags] = run_command(pprof_bin + " -tags " + file + " 2>&1");
  EXPECT_EQ(tags_rc, 0) << tags;
  EXPECT_NE(tags.find("busy-worker"), std::string::npos) << tags;
}

TEST(CpuProfile, FlameGraphIsWellFormedSvgNamingTheFunction) {
  BusyThread busy;
  ASSERT_TRUE(busy.started());
  vorn::testing::TestRuntime rt;
  auto got = test::run(rt, start_one_cpu_profile(stop_after(std::chrono::milliseconds(1500)), 99, false));
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->ok()) << got->error().to_string();
  const std::string& svg = **got;
  EXPECT_EQ(svg.rfind("<?xml", 0), 0u);
  EXPECT_NE(svg.find("busy_spin_for_profile"), std::string::npos);
  EXPECT_NE(svg.find(">busy-worker"), std::string::npos) << "a tower rooted at the thread name";
  std::string file = artifact_dir() + "/busy.svg";
  vorn::testing::write_file(file, svg);
  const std::string xmllint = VORN_XMLLINT_PATH;
  if (xmllint.empty()) GTEST_SKIP() << "xmllint is not installed";
  auto [rc, out] = run_command(xmllint + " --noout " + file + " 2>&1");
  EXPECT_EQ(rc, 0) << out;
}

TEST(CpuProfile, IdleProfileGivesAnEmptyFlameGraph) {
  // At 1 per second of CPU time an idle process reaches no sample in 300 ms.
  vorn::testing::TestRuntime rt;
  auto got = test::run(rt, start_one_cpu_profile(stop_after(std::chrono::milliseconds(300)), 1, false));
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->ok()) << got->error().to_string();
  EXPECT_EQ(**got, "");
  EXPECT_TRUE(timer_off());
}

TEST(CpuProfile, SecondProfileIsRefusedWhileOneRunsAndWorksAfter) {
  vorn::testing::TestRuntime rt;
  boost::asio::cancellation_signal sig;
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto first = test::spawn(rt, start_one_cpu_profile(stop_when(release), 99, true), sig);
  ASSERT_TRUE(vorn::testing::eventually([] { return profile_mutex().is_locked(); }));
  // The second one's stop is an hour away: an answer within the bound is a refusal.
  auto second = test::run(rt, start_one_cpu_profile(stop_after(std::chrono::hours(1)), 99, true), std::chrono::seconds(30));
  release->store(true);
  ASSERT_TRUE(second.has_value()) << "refused at once, not after its stop";
  ASSERT_FALSE(second->ok());
  EXPECT_EQ(second->error().to_string(), "Already in Profiling");
  auto done = vorn::testing::TestRuntime::wait(std::move(first), std::chrono::seconds(10));
  ASSERT_TRUE(done.has_value() && done->has_value());
  EXPECT_TRUE((*done)->ok());
  auto third = test::run(rt, start_one_cpu_profile(stop_after(std::chrono::milliseconds(50)), 99, true));
  ASSERT_TRUE(third.has_value());
  EXPECT_TRUE(third->ok());
}

TEST(CpuProfile, StopErrorWinsAndFreesThePermit) {
  vorn::testing::TestRuntime rt;
  auto got = test::run(rt, start_one_cpu_profile(stop_failing_after(std::chrono::milliseconds(100)), 99, true));
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->ok());
  EXPECT_EQ(got->error().to_string(), "the status timer was cancelled");
  EXPECT_TRUE(timer_off());
  EXPECT_FALSE(profile_mutex().is_locked());
}

TEST(CpuProfile, FrequencyBelowOneIsRefusedBeforeTheSamplerStarts) {
  vorn::testing::TestRuntime rt;
  for (int f : {0, -1, -2147483647 - 1}) {
    auto got = test::run(rt, start_one_cpu_profile(stop_after(std::chrono::milliseconds(1)), f, true));
    ASSERT_TRUE(got.has_value());
    ASSERT_FALSE(got->ok());
    EXPECT_EQ(got->error().to_string(), "CpuSampler::start fail, err=frequency must be at least 1, got " +
                                            std::to_string(f));
    EXPECT_TRUE(timer_off());
    EXPECT_FALSE(profile_mutex().is_locked());
  }
}

TEST(CpuProfile, AbandonedProfileStopsTheTimerAndFreesThePermit) {
  vorn::testing::TestRuntime rt;
  boost::asio::cancellation_signal sig;
  auto running = test::spawn(rt, start_one_cpu_profile(stop_after(std::chrono::hours(1)), 99, true), sig);
  // The profile's start may take its time on a busy machine; 20 s at most.
  for (int i = 0; i < 4000 && timer_off(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(timer_off()) << "the profile did not start";
  EXPECT_TRUE(profile_mutex().is_locked());
  rt.cancel(sig);
  ASSERT_EQ(running.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_THROW(running.get(), boost::system::system_error) << "the abandoned request never gets an answer";
  EXPECT_TRUE(timer_off());
  EXPECT_FALSE(profile_mutex().is_locked());
}

TEST(ThreadNames, FromEitherNameMapThenTheKernel) {
  struct Seen {
    std::atomic<uint32_t> tid{0};
    std::atomic<bool> release{false};
  };
  auto park = [](Seen* s) {
    s->tid.store(thread_runtime::os_thread_id());
    while (!s->release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  Seen status_side, placement_side, raw;
  auto a = vorn::system::thread::StdThreadBuildWrapper::spawn_wrapper(
      thread_runtime::ThreadBuilder().with_name("a-status-server-thread-with-a-long-name"), [&] { park(&status_side); });
  auto b = quaro_util::sys::thread::StdThreadBuildWrapper::spawn_wrapper(
      thread_runtime::ThreadBuilder().with_name("tso-worker"), [&] { park(&placement_side); });
  std::thread c([&] {
    pthread_setname_np(pthread_self(), "raw-thread");
    park(&raw);
  });
  ASSERT_TRUE(a.ok() && b.ok());
  for (int i = 0; i < 10'000 && (status_side.tid == 0 || placement_side.tid == 0 || raw.tid == 0); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(thread_name_of(status_side.tid, {}), "a-status-server-thread-with-a-long-name") << "the full name";
  EXPECT_EQ(thread_name_of(placement_side.tid, {}), "tso-worker");
  EXPECT_EQ(thread_name_of(raw.tid, {}), "raw-thread");
  EXPECT_EQ(thread_name_of(0x7ffffff0, {{0x7ffffff0, "gone-0"}}), "gone-0") << "a name seen at start";
  EXPECT_EQ(thread_name_of(0x7ffffff1, {}), "thread-2147483633");
  status_side.release = placement_side.release = raw.release = true;
  a->join();
  b->join();
  c.join();
}

TEST(CpuSampler, PeriodOfTheIntervalTimer) {
  struct Case {
    int frequency;
    long sec;
    long usec;
  };
  // 1 per second cannot go in as 1,000,000 us: setitimer refuses that.
  const Case cases[] = {{1, 1, 0}, {2, 0, 500000}, {99, 0, 10101}, {999, 0, 1001}, {1000000, 0, 1}};
  for (const Case& c : cases) {
    auto s = CpuSampler::start(c.frequency, default_blocklist());
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    itimerval v = profiling_timer();
    EXPECT_EQ(v.it_interval.tv_sec, c.sec) << c.frequency;
    EXPECT_EQ(v.it_interval.tv_usec, c.usec) << c.frequency;
    auto second = CpuSampler::start(99, default_blocklist());
    EXPECT_FALSE(second.ok()) << "one sampler per process";
    s->reset();
    EXPECT_TRUE(timer_off());
  }
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// The loaded object that holds `address`.
const link_map* object_holding(const void* address) {
  Dl_info info{};
  link_map* object = nullptr;
  if (dladdr1(address, &info, reinterpret_cast<void**>(&object), RTLD_DL_LINKMAP) == 0) return nullptr;
  return object;
}

// The first object after `after` in the process's lookup order that
// defines `symbol` itself: where a lookup of the next definition (as
// RTLD_NEXT from `after`) binds it.
const link_map* next_definer(const link_map* after, const char* symbol) {
  for (const link_map* object = after->l_next; object != nullptr; object = object->l_next) {
    void* handle = dlopen(object->l_name, RTLD_LAZY | RTLD_NOLOAD);
    if (handle == nullptr) continue;  // the vDSO has no file to open
    void* found = dlsym(handle, symbol);
    dlclose(handle);
    // dlsym on a handle also searches the object's dependencies.
    if (found != nullptr && object_holding(found) == object) return object;
  }
  return nullptr;
}

// The sampler's unwinder library also exports the C++ runtime's exception
// entry points, and its versions make a system call per frame. The process
// must bind throws to the compiler runtime's unwinder, whatever links it.
// AddressSanitizer's runtime defines the entry point first, and passes each
// throw on to the next definition in the lookup order: that one must be the
// compiler runtime's.
TEST(Unwinder, ThrowsStayWithTheCompilerRuntime) {
  constexpr const char* kRaise = "_Unwind_RaiseException";
  void* raise = dlsym(RTLD_DEFAULT, kRaise);
  ASSERT_NE(raise, nullptr);
  const link_map* binder = object_holding(raise);
  ASSERT_NE(binder, nullptr);
  if (kAddressSanitizer) {
    const std::string interposer = binder->l_name;
    // g++ links the runtime as a library of its own, clang into the program
    // (whose entry has no name).
    EXPECT_TRUE(interposer.find("libasan") != std::string::npos || interposer.empty()) << interposer;
    binder = next_definer(binder, kRaise);
    ASSERT_NE(binder, nullptr) << "nothing after " << interposer << " defines " << kRaise;
  }
  EXPECT_NE(std::string(binder->l_name).find("libgcc_s"), std::string::npos) << binder->l_name;
}

}  // namespace
}  // namespace vorn::status_server::profile
