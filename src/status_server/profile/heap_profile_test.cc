/*
 * Runs the heap profiling code against temporary folders, fake perl programs and the installed
 * jeprof script. ScopedEnv steers the code through TMPDIR and PATH, which belong to the whole
 * process, so those tests must not run beside others in the same process. The periodic tests start
 * a run through Periodic, feed its ticks by hand over a channel, and end it by deactivation, by a
 * failing tick or by closing the channel. They check log lines, the contents of the store folder
 * and the release of the profiling permit.
 */
#include "status_server/profile/heap_profile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/thread_pool.hpp>

#include "status_server/profile/alloc_controls.h"
#include "status_server/profile/child_process.h"
#include "status_server/profile/cpu_profile.h"
#include "status_server/profile/jeprof_script.h"
#include "status_server/profile/test_support.h"
#include "testing/log_capture/log_capture.h"
#include "testing/runtime/eventually.h"
#include "testing/runtime/test_runtime.h"
#include "testing/temp_dir/temp_dir.h"
#include "vorn_system/async/channel.h"

namespace vorn::status_server::profile {
namespace {

namespace fs = std::filesystem;
using vorn::testing::LogCapture;
using vorn::testing::TempDir;

bool has_line(const LogCapture& logs, const std::string& line) {
  // One copy is searched, so begin and end belong to the same container even while other threads
  // keep logging.
  auto all = logs.lines();
  return std::find(all.begin(), all.end(), line) != all.end();
}

// The line may come from a runtime thread a little after what the test saw.
bool wait_for_line(const LogCapture& logs, const std::string& line) {
  return vorn::testing::eventually([&] { return has_line(logs, line); });
}

std::vector<fs::path> entries(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
  return out;
}

// Points PATH (and TMPDIR) somewhere else for one test, and back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    const char* old = std::getenv(name);
    // Copied before setenv runs, since the pointer from getenv may not survive the change.
    if (old != nullptr) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // A variable that was absent is removed again rather than left as an empty string.
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass literals.
  const char* name_;
  std::optional<std::string> old_;
};

void write_script(const fs::path& p, const std::string& body) {
  vorn::testing::write_file(p, body);
  // The execute permission matters: the search for perl passes over files without it.
  fs::permissions(p, fs::perms::owner_all);
}

TEST(JeprofScript, IsTheInstalledScriptWhole) {
  std::string installed = vorn::testing::read_file(VORN_JEPROF_PATH);
  ASSERT_FALSE(installed.empty());
  // Sizes are compared first and the content through a plain bool, so a mismatch does not print
  // two whole scripts.
  EXPECT_EQ(jeprof_script().size(), installed.size());
  EXPECT_TRUE(jeprof_script() == installed);
  EXPECT_EQ(jeprof_script().substr(0, 2), "#!");
}

TEST(OneShotHeapDump, RawDumpIsEmptyAndLeavesNoTempFile) {
  TempDir tmp("heap-dump");
  // Declared after tmp, so TMPDIR is restored before the folder it names is removed.
  ScopedEnv env("TMPDIR", tmp.path().string());
  LogCapture logs;
  auto got = dump_one_heap_profile(false, "--raw");
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_EQ(*got, "") << "the allocator writes nothing into the dump";
  EXPECT_TRUE(entries(tmp.path()).empty());
  EXPECT_TRUE(has_line(logs, "dump_one_heap_profile, use_jeprof false output_format --raw"));
}

TEST(OneShotHeapDump, RunsOnTheBlockingPool) {
  TempDir tmp("heap-dump");
  ScopedEnv env("TMPDIR", tmp.path().string());
  vorn::testing::TestRuntime rt;
  boost::asio::thread_pool pool(1);
  auto got = test::run(rt, dump_one_heap_profile_on(pool.get_executor(), false, "--raw"));
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->ok());
  EXPECT_EQ(**got, "");
  EXPECT_TRUE(entries(tmp.path()).empty());
  pool.join();
}

TEST(OneShotHeapDump, RealJeprofOnTheEmptyDumpFailsWithBothStreams) {
  TempDir tmp("heap-dump");
  ScopedEnv env("TMPDIR", tmp.path().string());
  LogCapture logs;
  auto got = dump_one_heap_profile(true, "--text");
  ASSERT_FALSE(got.ok()) << "jeprof refuses an empty profile";
  const std::string text = got.error().to_string();
  EXPECT_EQ(text.rfind("jeprof stderr=\"", 0), 0u) << text;
  EXPECT_NE(text.find("\" stdout=\""), std::string::npos) << text;
  EXPECT_TRUE(entries(tmp.path()).empty());
  bool logged = false;
  for (const auto& l : logs.lines()) {
    // The six random characters of the file name are unknown, so only the text around them is
    // compared. The ending shows that the dump was still there when jeprof was about to start.
    if (l.rfind("using jeprof to process " + tmp.path().string() + "/.tmp", 0) == 0 && l.ends_with(" exist true")) {
      logged = true;
    }
  }
  EXPECT_TRUE(logged);
}

TEST(OneShotHeapDump, NoPerlOnTheSearchPath) {
  TempDir tmp("heap-dump");
  TempDir empty_bin("no-perl");
  // A relative entry holding a perl must not count either.
  fs::create_directories(empty_bin.path() / "rel");
  write_script(empty_bin.path() / "rel" / "perl", "#!/bin/sh\nexit 0\n");
  // Relative to the current directory, so this entry would really lead to a perl if it were
  // followed.
  std::string rel = fs::relative(empty_bin.path() / "rel").string();
  ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  // The list holds three kinds of entry: empty ones, the relative folder with a perl, and an
  // absolute folder whose top level has none.
  ScopedEnv path("PATH", ":" + rel + "::" + empty_bin.path().string());
  auto got = dump_one_heap_profile(true, "--svg");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().to_string(), "spawn jeprof fail, err=No such file or directory (os error 2)");
  EXPECT_TRUE(entries(tmp.path()).empty());
}

TEST(OneShotHeapDump, PerlThatExitsAtOnceIsAnErrorNotASignal) {
  TempDir tmp("heap-dump");
  TempDir bin("fake-perl");
  ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  ScopedEnv path("PATH", bin.path().string());
  struct Case {
    const char* script;
    const char* want_prefix;
  };
  // The script is larger than a pipe's buffer, so a child that never reads
  // makes the write fail with a broken pipe in every case.
  const Case cases[] = {
      {"#!/bin/sh\necho gone >&2\nexit 3\n", "jeprof stderr=\"gone\\n\" stdout=\"\""},
      {"#!/bin/sh\nkill -9 $$\n", "jeprof stderr=\"\" stdout=\"\""},
      {"#!/bin/sh\nprintf 'ok'\nexit 0\n", "jeprof, err=write to the child's input after "},
  };
  // The first two children fail, so their captured streams are reported even though the write to
  // them broke as well. The third exits with 0, and only then does the write error become the
  // result.
  for (const Case& c : cases) {
    write_script(bin.path() / "perl", c.script);
    auto got = jeprof_heap_profile((tmp.path() / "none.heap").string(), "--raw");
    ASSERT_FALSE(got.ok()) << c.script;
    EXPECT_EQ(got.error().to_string().rfind(c.want_prefix, 0), 0u) << got.error().to_string();
  }
  // Still here: no SIGPIPE ended the process.
  SUCCEED();
}

TEST(OneShotHeapDump, PerlOutputIsTheResultWhenItSucceeds) {
  TempDir tmp("heap-dump");
  TempDir bin("fake-perl");
  // The fake's own tools come from the system folders behind it.
  ScopedEnv path("PATH", bin.path().string() + ":/usr/bin:/bin");
  // A perl that reads the whole script and prints its arguments and size.
  write_script(bin.path() / "perl", "#!/bin/sh\nn=$(wc -c)\necho \"$1 $2 $4 $5 $n\"\n");
  // The fake leaves out $3, the path of the running test program, which depends on where it was
  // built.
  auto got = jeprof_heap_profile("/x/y.heap", "--collapsed");
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  // The byte count at the end shows that the whole script arrived on standard input.
  EXPECT_EQ(*got, "/dev/stdin --show_bytes /x/y.heap --collapsed " + std::to_string(jeprof_script().size()) + "\n");
}

TEST(SearchPath, SkipsEmptyAndRelativeEntries) {
  TempDir a("path-a");
  TempDir b("path-b");
  write_script(a.path() / "perl", "#!/bin/sh\n");
  write_script(b.path() / "perl", "#!/bin/sh\n");
  vorn::testing::write_file(b.path() / "notexec", "x");
  std::string rel_a = fs::relative(a.path()).string();
  struct Case {
    std::string search_path;
    std::string name;
    std::string want;  // empty: not found
  };
  // Both folders hold a perl that can be run. The first row therefore shows a relative match being
  // passed over, the second that the earliest absolute entry wins, and the last that a file
  // without execute permission is not found.
  const Case cases[] = {
      {rel_a + ":" + b.path().string(), "perl", (b.path() / "perl").string()},
      {"::" + a.path().string() + ":" + b.path().string(), "perl", (a.path() / "perl").string()},
      {"", "perl", ""},
      {":.:" + rel_a, "perl", ""},
      {b.path().string(), "notexec", ""},
  };
  for (const Case& c : cases) {
    auto got = find_in_search_path(c.name, c.search_path);
    if (c.want.empty()) {
      EXPECT_FALSE(got.ok()) << c.search_path;
    } else {
      ASSERT_TRUE(got.ok()) << c.search_path;
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(AllocatorControls, ReportSuccessAndLogTheirLines) {
  LogCapture logs;
  EXPECT_TRUE(set_prof_active(false).ok());
  EXPECT_TRUE(has_line(logs, "set_prof_active: already set"));
  EXPECT_TRUE(set_prof_active(true).ok());
  EXPECT_TRUE(has_line(logs, "activate_prof"));
  jeprof_purge_arena();
  auto lines = logs.lines();
  auto first = std::find(lines.begin(), lines.end(), "jeprof_purge_arena purge 0 arenas");
  ASSERT_NE(first, lines.end());
  EXPECT_NE(std::find(first, lines.end(), "jeprof_purge_arena purge 0 arenas done"), lines.end());
  TempDir dir("heap-dump");
  EXPECT_TRUE(dump_prof((dir / "000001.heap").string()).ok());
  // The length of 8 is given because a string built from the bare literal would end at the zero
  // byte.
  auto nul = dump_prof(std::string("/tmp/a\0b", 8));
  ASSERT_FALSE(nul.ok());
  EXPECT_NE(nul.error().to_string().find("contain an internal 0 byte"), std::string::npos) << nul.error().to_string();
}

StopFuture stop_now() { co_return base::Status(); }

// Ticks the test hands in one by one.
boost::asio::awaitable<std::optional<base::Status>> next_tick(std::shared_ptr<system::async::Receiver<base::Status>> rx) {
  // Once the sender is gone recv yields nothing, which is how a ticker says that it has ended.
  std::optional<base::Status> item = co_await rx->recv();
  co_return item;
}

// A periodic run driven by the test: ticks feeds it, task holds its outcome, and notified is
// fulfilled when it has started.
struct Periodic {
  // Optional so that a test can reset it, which closes the channel and ends the ticker.
  std::optional<system::async::Sender<base::Status>> ticks;
  std::future<std::optional<base::Status>> task;
  std::shared_ptr<std::promise<void>> notified = std::make_shared<std::promise<void>>();
  boost::asio::cancellation_signal sig;

  Periodic(vorn::testing::TestRuntime& rt, const std::string& store) {
    auto [tx, rx] = system::async::channel<base::Status>(16);
    ticks.emplace(std::move(tx));
    // The ticker is a std::function and so must be copyable; the shared pointer lets its copies
    // draw from one receiver.
    auto shared_rx = std::make_shared<system::async::Receiver<base::Status>>(std::move(rx));
    // The lambda is not a coroutine itself. It passes the pointer by value to next_tick, whose
    // frame keeps the receiver alive across the wait.
    HeapTicker ticker = [shared_rx] { return next_tick(shared_rx); };
    auto n = notified;
    task = test::spawn(rt, activate_heap_profile(ticker, store, [n] { n->set_value(); }), sig);
  }
  // To be called once per object, because a promise hands out its future a single time and throws
  // at a second request.
  bool started() { return notified->get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready; }
};

std::vector<fs::path> heap_folders(const fs::path& store) {
  std::vector<fs::path> out;
  for (const auto& e : entries(store)) {
    if (e.filename().string().rfind("heap-", 0) == 0) out.push_back(e);
  }
  return out;
}

std::string local_time_text(time_t t) {
  tm local{};
  localtime_r(&t, &local);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(buf, n);
}

void set_mtime(const fs::path& p, time_t t) {
  timespec times[2] = {{t, 0}, {t, 0}};
  // ASSERT_EQ returns from this helper alone; the calling test is marked failed but goes on.
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

TEST(PeriodicHeapProfile, RunsListsIsExclusiveAndEndsOnDeactivation) {
  TempDir store("status-store");
  vorn::testing::TestRuntime rt;
  LogCapture logs;
  EXPECT_TRUE(list_heap_profiles()->empty()) << "nothing runs yet";

  Periodic p(rt, store.path().string());
  ASSERT_TRUE(p.started());
  auto folders = heap_folders(store.path());
  ASSERT_EQ(folders.size(), 1u);
  const fs::path folder = folders[0];
  EXPECT_EQ(folder.filename().string().size(), 11u) << "heap- and 6 characters";
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(wait_for_line(logs, "periodical heap profiling is started, has_active false"));

  // Each tick dumps the next number.
  ASSERT_TRUE(p.ticks->try_send(base::Status()).ok());
  ASSERT_TRUE(p.ticks->try_send(base::Status()).ok());
  // The loop dumps one tick at a time in order, so once the second line is there the first must be
  // too.
  EXPECT_TRUE(wait_for_line(logs, "a heap profile is dumped to " + folder.string() + "/000002.heap"));
  EXPECT_TRUE(has_line(logs, "a heap profile is dumped to " + folder.string() + "/000001.heap"));
  EXPECT_TRUE(has_line(logs, "a heap profile is dumped to " + folder.string() + "/000002.heap"));
  EXPECT_TRUE(list_heap_profiles()->empty()) << "the allocator wrote no dump file";

  // Files put there are listed newest first; notes.txt is not a dump.
  time_t t0 = time(nullptr) - 100;
  vorn::testing::write_file(folder / "000001.heap", "");
  vorn::testing::write_file(folder / "000002.heap", "");
  vorn::testing::write_file(folder / "notes.txt", "");
  set_mtime(folder / "000001.heap", t0);
  set_mtime(folder / "000002.heap", t0 + 2);
  // The newest time of all goes to notes.txt, so it would head the list if the .heap filter let it
  // through.
  set_mtime(folder / "notes.txt", t0 + 4);
  auto listed = list_heap_profiles();
  ASSERT_TRUE(listed.ok());
  std::vector<std::pair<std::string, std::string>> want = {
      {(folder / "000002.heap").string(), local_time_text(t0 + 2)},
      {(folder / "000001.heap").string(), local_time_text(t0)},
  };
  EXPECT_EQ(*listed, want);
  EXPECT_TRUE(has_line(logs, "list_heap_profiles gets 2 items"));

  // A second periodic profiling and a CPU profile are refused; the refused
  // activation's own folder is gone again.
  auto second = test::run(rt, activate_heap_profile([] { return next_tick(nullptr); }, store.path().string(), [] {}));
  // The null receiver behind this ticker is not touched: a Boost.Asio coroutine starts when it is
  // awaited, and a refused run never awaits its stop future.
  ASSERT_TRUE(second.has_value());
  ASSERT_FALSE(second->ok());
  EXPECT_EQ(second->error().to_string(), "Already in Profiling");
  EXPECT_EQ(heap_folders(store.path()), std::vector<fs::path>{folder});
  auto cpu = test::run(rt, start_one_cpu_profile(stop_now(), 99, true));
  ASSERT_TRUE(cpu.has_value());
  ASSERT_FALSE(cpu->ok());
  EXPECT_EQ(cpu->error().to_string(), "Already in Profiling");

  // A link planted in the folder is removed, never followed.
  TempDir outside("outside");
  vorn::testing::write_file(outside.path() / "keep.heap", "precious");
  fs::create_directory_symlink(outside.path(), folder / "planted");
  EXPECT_TRUE(deactivate_heap_profile());
  EXPECT_FALSE(deactivate_heap_profile());
  // The folder is deleted inside the call, by the slot's reset, so no wait is needed before
  // looking.
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(vorn::testing::read_file(outside.path() / "keep.heap"), "precious");
  // When the task has ended its finish step has run, so the log lines below can be checked without
  // waiting.
  auto done = vorn::testing::TestRuntime::wait(std::move(p.task), std::chrono::seconds(10));
  ASSERT_TRUE(done.has_value() && done->has_value());
  EXPECT_TRUE((*done)->ok()) << (*done)->error().to_string();
  EXPECT_TRUE(list_heap_profiles()->empty());
  EXPECT_TRUE(has_line(logs, "periodical heap profiling is canceled, active false"));
  EXPECT_TRUE(has_line(logs, "disable prof.active after periodical heap profiling"));
  EXPECT_TRUE(has_line(logs, "deactivate_prof"));
  EXPECT_FALSE(profile_mutex().is_locked());
  EXPECT_TRUE(heap_folders(store.path()).empty());
}

TEST(PeriodicHeapProfile, TickerFailureEndsItWithTheErrorAndCleansUp) {
  TempDir store("status-store");
  vorn::testing::TestRuntime rt;
  LogCapture logs;
  Periodic p(rt, store.path().string());
  ASSERT_TRUE(p.started());
  ASSERT_TRUE(p.ticks->try_send(base::Status()).ok());
  // The dump loop passes a failed tick on unchanged, so its text becomes the result of the whole
  // run.
  ASSERT_TRUE(p.ticks->try_send(base::Error("the status timer was cancelled")).ok());
  auto done = vorn::testing::TestRuntime::wait(std::move(p.task), std::chrono::seconds(10));
  ASSERT_TRUE(done.has_value() && done->has_value());
  ASSERT_FALSE((*done)->ok());
  EXPECT_EQ((*done)->error().to_string(), "the status timer was cancelled");
  EXPECT_TRUE(has_line(logs, "the heap profiling dump loop shouldn't break, res=Err(\"the status timer was cancelled\")"));
  EXPECT_TRUE(heap_folders(store.path()).empty());
  EXPECT_FALSE(profile_mutex().is_locked());
  EXPECT_FALSE(deactivate_heap_profile()) << "the finish step emptied the slot";
}

TEST(PeriodicHeapProfile, EndedTickerIsASuccessfulEnd) {
  TempDir store("status-store");
  vorn::testing::TestRuntime rt;
  LogCapture logs;
  Periodic p(rt, store.path().string());
  ASSERT_TRUE(p.started());
  p.ticks.reset();  // the ticker ends
  auto done = vorn::testing::TestRuntime::wait(std::move(p.task), std::chrono::seconds(10));
  ASSERT_TRUE(done.has_value() && done->has_value());
  // An ended ticker counts as success, yet the log still warns, because every end of the dump loop
  // other than a cancel does.
  EXPECT_TRUE((*done)->ok());
  EXPECT_TRUE(has_line(logs, "the heap profiling dump loop shouldn't break, res=Ok(())"));
  EXPECT_TRUE(heap_folders(store.path()).empty());
}

TEST(PeriodicHeapProfile, MissingStoreFolderFailsBeforeStarting) {
  vorn::testing::TestRuntime rt;
  auto got = test::run(rt, activate_heap_profile([] { return next_tick(nullptr); }, "/nonexistent/status", [] {}));
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->ok());
  // Only a taken name is retried, so the missing folder fails on the first attempt, before the
  // guard asks for the permit.
  EXPECT_EQ(got->error().to_string(), "create temp directory, err=No such file or directory (os error 2)");
  EXPECT_FALSE(profile_mutex().is_locked());
}

}  // namespace
}  // namespace vorn::status_server::profile
