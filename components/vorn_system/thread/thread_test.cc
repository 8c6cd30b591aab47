/*
 * Checks that this component's thread facility and timer keep their state apart from the
 * quaro_util copies. One test starts a named thread and inspects both registries from inside it;
 * the other triggers the global timer from a tagged thread and then searches the registries for
 * it. Both look at process-wide state, so the second needs to be the first user of this timer in
 * the process.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <spdlog/sinks/ostream_sink.h>
#include <sstream>

#include "base/log.h"
#include "quaro_util/sys/thread.h"
#include "vorn_system/thread/thread.h"
#include "vorn_system/timer/global_timer.h"

namespace vorn::system::thread {
namespace {

using namespace std::chrono_literals;

TEST(VornThreadCopy, OwnRegistryAndDebugMessage) {
  std::ostringstream captured;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured);
  base::log::set_sink(sink);
  base::log::set_target_level("vorn_system::system_mod::thread", spdlog::level::debug);
  uint32_t tid = 0;
  bool in_vorn = false, in_quaro = false;
  std::optional<std::string> tag;
  auto h = StdThreadBuildWrapper::spawn_wrapper(ThreadBuilder{}.with_name("status::http-1"), [&] {
    tid = thread_runtime::os_thread_id();
    // Sampled inside the body because the entry is gone once the thread has ended, as the check
    // after the join confirms.
    in_vorn = Facility::thread_name_map_snapshot().contains(tid);
    in_quaro = quaro_util::sys::thread::Facility::thread_name_map_snapshot().contains(tid);
    tag = get_tag_from_thread_name();
  });
  ASSERT_TRUE(h.ok());
  // The body writes to locals by reference, so they are read only after the join.
  h->join();
  // The sink writes into the local `captured`, so it is detached before that stream goes out of
  // scope.
  base::log::set_sink(nullptr);
  base::log::set_target_level("vorn_system::system_mod::thread", spdlog::level::info);
  EXPECT_TRUE(in_vorn);
  EXPECT_FALSE(in_quaro);  // each copy keeps its own state
  EXPECT_EQ(tag, "http-1");
  EXPECT_FALSE(Facility::thread_name_map_snapshot().contains(tid));
  EXPECT_NE(captured.str().find(fmt::format("tid {} thread name is status::http-1", tid)),
            std::string::npos)
      << captured.str();
}

TEST(VornTimer, FirstUseFromTaggedThreadNamesTimerAfterTag) {
  const timer::TimerHandle* handle = nullptr;
  // The timer takes its tag from the thread that first asks for it: "status::server::web" has the
  // tag "web", which gives "timer::web".
  auto h = thread_runtime::spawn(thread_runtime::ThreadBuilder{}.with_name("status::server::web"),
                                 [&] { handle = &timer::global_timer_handle(); });
  ASSERT_TRUE(h.ok());
  h->join();
  // The pointer outlives the helper thread because it refers to a function-local static.
  ASSERT_NE(handle, nullptr);
  int found = 0;
  for (const auto& [tid, name] : Facility::thread_name_map_snapshot()) {
    if (name.starts_with("timer")) {
      EXPECT_EQ(name, "timer::web");
      ++found;
    }
  }
  EXPECT_EQ(found, 1);
  // The quaro_util copy has not started a timer in this process.
  for (const auto& [tid, name] : quaro_util::sys::thread::Facility::thread_name_map_snapshot()) {
    EXPECT_FALSE(name.starts_with("timer")) << name;
  }
  auto deadline = std::chrono::steady_clock::now() + 5ms;
  auto d = handle->delay(deadline);
  ASSERT_TRUE(d.ok());
  // The 5 s are only a limit for a timer that never fires; the delay itself is due after 5 ms.
  ASSERT_TRUE(d->wait_for(5s));
  EXPECT_GE(std::chrono::steady_clock::now(), deadline);
}

}  // namespace
}  // namespace vorn::system::thread
