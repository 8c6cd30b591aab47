// The local stack against the real worker process, on free ports below a
// temporary folder. Every child is ended by its pid and every wait bounded.
#include "testing/local_stack/local_stack.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/etcd/child_process.h"
#include "testing/temp_dir/temp_dir.h"

namespace vorn::testing {
namespace {

using namespace std::chrono_literals;

// A listener on `port` (0: a free one), held while the object lives.
struct Listener {
  int fd = -1;
  // Stays 0 unless bind, listen and getsockname all succeed, so `port > 0` is the test that the
  // listener really holds something.
  int port = 0;
  explicit Listener(int wanted = 0) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(wanted));
    socklen_t n = sizeof a;
    // With `wanted` 0 the kernel picks the port at bind, and getsockname reads that choice back
    // into `a`.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0) {
      port = ntohs(a.sin_port);
    }
  }
  ~Listener() { ::close(fd); }
};

// Flag and value pairs without a program name: callers insert the binary and their own flags at
// the front before running them.
std::vector<std::string> port_args(const StackPorts& p) {
  return {"--s3-port",      std::to_string(p.s3),          "--plax-port",         std::to_string(p.plax),
          "--etcd-port",    std::to_string(p.etcd_client), "--etcd-peer-port",    std::to_string(p.etcd_peer),
          "--meta-port",    std::to_string(p.meta),        "--worker-grpc-port",  std::to_string(p.worker_grpc),
          "--worker-status-port", std::to_string(p.worker_status)};
}

// Every process below `pid` (children, grandchildren, ...), from /proc.
std::set<pid_t> descendants(pid_t pid) {
  // Walks the process tree with a work list, scanning /proc once per process found. Parent links
  // are the only trace, so call it while `pid` still runs: orphans get another parent and can't be
  // reached from here.
  std::set<pid_t> out;
  std::vector<pid_t> todo = {pid};
  while (!todo.empty()) {
    const pid_t parent = todo.back();
    todo.pop_back();
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      const std::string name = e.path().filename().string();
      // Entries such as "self" or "meminfo" are no processes, and std::stoi below would throw on
      // them.
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      // A process may end between the listing and this read; the text is then empty, no ')' is
      // found and the entry is skipped.
      std::ifstream stat(e.path() / "stat");
      std::string text((std::istreambuf_iterator<char>(stat)), {});
      // The last ')' is taken because a command name may itself hold spaces and parentheses. In
      // "42 (sh) S 7 1" it sits at index 6, the state at 8 and the parent's pid, 7, at 10, which
      // is close + 4.
      const size_t close = text.rfind(')');
      if (close == std::string::npos || close + 4 >= text.size()) continue;
      // After "pid (comm) " come the state and the parent's pid.
      const pid_t ppid = static_cast<pid_t>(std::atoi(text.c_str() + close + 4));
      const pid_t child = static_cast<pid_t>(std::stoi(name));
      // Queues a pid only on its first insertion, so none is expanded twice and the loop ends.
      if (ppid == parent && out.insert(child).second) todo.push_back(child);
    }
  }
  return out;
}

// Signal 0 delivers nothing and only checks that the pid exists. EPERM still means a live process,
// so only ESRCH counts as gone; a zombie not yet reaped counts as alive.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

TEST(LocalStackPorts, ATakenPortIsNamedWithItsRole) {
  // Held before free_ports() runs, so its port is in use while the free ones are picked.
  Listener held;
  ASSERT_GT(held.port, 0);
  auto free = free_ports();
  ASSERT_TRUE(free.ok());
  struct Case {
    // A pointer to member lets the loop redirect one port per round.
    int StackPorts::*field;
    const char* name;
  };
  for (const Case& c : {Case{&StackPorts::s3, "S3 server"}, Case{&StackPorts::plax, "placement service"},
                        Case{&StackPorts::etcd_client, "etcd"}, Case{&StackPorts::meta, "meta service"},
                        Case{&StackPorts::worker_grpc, "worker gRPC"}, Case{&StackPorts::worker_status, "worker status"}}) {
    // A fresh copy each round leaves exactly one port taken, so the name reported can only belong
    // to the field under test.
    StackPorts p = *free;
    p.*(c.field) = held.port;
    auto taken = first_taken_port(named_ports(p));
    ASSERT_TRUE(taken.has_value()) << c.name;
    EXPECT_EQ(port_in_use_message(*taken),
              "port " + std::to_string(held.port) + " (" + c.name + ") is already in use: stop what holds it (`ss -ltnp`)");
  }
  EXPECT_FALSE(first_taken_port(named_ports(*free)).has_value());
  EXPECT_EQ(port_in_use_message({"S3 server", 9000}),
            "port 9000 (S3 server) is already in use: stop what holds it (`ss -ltnp`)");
}

// The program with a dummy listener on one of its ports: the message, exit
// status 2, quickly, and nothing started.
TEST(LocalStackProgram, ADummyListenerEndsItWithStatusTwo) {
  TempDir dir("local-stack-taken");
  auto p = free_ports();
  ASSERT_TRUE(p.ok());
  Listener held;
  p->meta = held.port;
  auto args = port_args(*p);
  args.insert(args.begin(), {STACK_BIN, "--demo", "--dir", (dir / "stack").string()});
  const auto started = std::chrono::steady_clock::now();
  auto out = run_command(args, dir.path(), 10s);
  ASSERT_TRUE(out.ok());
  EXPECT_FALSE(out->timed_out);
  // Status 2 is kept for a taken port; other start failures end the program with 1.
  EXPECT_EQ(out->exit_code, 2) << out->output;
  // Compares the whole output, so a further line printed before the exit would fail the test too.
  EXPECT_EQ(out->output, "port " + std::to_string(held.port) +
                             " (meta service) is already in use: stop what holds it (`ss -ltnp`)\n");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  // The port check returns before the stack is started, so the folder passed with --dir must not
  // have been created.
  EXPECT_FALSE(std::filesystem::exists(dir / "stack"));
}

// Started and stopped with SIGINT, the program leaves no child process and
// no listener on any of its ports.
TEST(LocalStackProgram, AfterItsStopNoChildAndNoListenerRemains) {
  TempDir dir("local-stack-stop");
  auto p = free_ports();
  ASSERT_TRUE(p.ok());
  auto args = port_args(*p);
  args.insert(args.begin(), {STACK_BIN, "--demo", "--dir", (dir / "stack").string()});
  const auto log = dir / "stack.log";
  auto child = ChildProcess::spawn(args, log);
  ASSERT_TRUE(child.ok());
  bool ready = false;
  // At most 600 rounds of 100ms, about 60s, cut short when the program exits early. The program
  // flushes stdout after the ready line, so it reaches the log without delay.
  for (int i = 0; i < 600 && !ready && child->running(); ++i) {
    ready = read_file(log).find("local stack ready") != std::string::npos;
    if (!ready) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(ready) << read_file(log);
  // Taken before the SIGINT, while the parent links still lead from the program to its children.
  const std::set<pid_t> children = descendants(child->pid());
  EXPECT_GE(children.size(), 3u) << "etcd, s3rver and the campaign";
  ::kill(child->pid(), SIGINT);
  // The handler only sets a flag; the main loop sees it within about 100ms, stops the stack and
  // returns 0. Death by the signal itself would not count as this orderly exit.
  EXPECT_EQ(child->wait(30s), 0) << read_file(log);
  for (pid_t c : children) EXPECT_FALSE(alive(c)) << "child " << c << " outlived the stack";
  EXPECT_FALSE(first_taken_port(named_ports(*p)).has_value());
  EXPECT_NE(read_file(log).find("local stack: stopped"), std::string::npos);
}

// The real worker on the stack: a shard handed by heartbeat, a CDC object,
// its rows in one registered fragment with the object as watermark; a
// compaction replaces the fragments by one; SIGINT stops the worker in order.
TEST(LocalStackWorker, RegistersFragmentsFromACdcObjectAndCompactsThem) {
  TempDir dir("local-stack-worker");
  LocalStackOptions options;
  options.dir = dir / "stack";
  options.worker_binary = WORKER_BIN;
  auto stack = LocalStack::start(options);
  ASSERT_TRUE(stack.ok()) << stack.error().to_string();
  auto& s = **stack;
  auto model = s.model();
  // Added before the worker starts, so the model can hand it out by heartbeat. The range fits the
  // handles used below: "a" <= "row1" < "z".
  model->add_shard(text_shard(7, "a", "z", "cdc", "t_1/s_7/", "frags", "t_1"));

  WorkerOptions wo = s.worker_options();
  // Shorter than the default 3s, so each object's rows become a fragment sooner.
  wo.index_flush_interval = "1s";
  WorkerProcess worker(wo);
  ASSERT_TRUE(worker.start().ok());
  ASSERT_TRUE(worker.wait_for_line("Running...", 60s)) << worker.log_text();

  // Writes rows `first` to `first + rows - 1` as one object. Commit timestamps grow with `seq`:
  // put(1, 1, 3) gives 101 to 103, put(2, 4, 2) gives 204 and 205.
  auto put = [&](uint64_t seq, int first, int rows) {
    std::string body;
    for (int i = first; i < first + rows; ++i) {
      body += cdc_line("INSERT", "row" + std::to_string(i), i, "text " + std::to_string(i), seq * 100 + i) + "\n";
    }
    ASSERT_TRUE(s.put_object("cdc", cdc_object_key("t_1/s_7/", seq), body).ok());
  };
  put(1, 1, 3);
  // Waiting here before the second put keeps the two objects in separate fragments, which the
  // counts and watermarks below rely on.
  ASSERT_TRUE(model->wait_until([&] { return !model->fragments(7).empty(); }, 60s)) << worker.log_text();
  auto frags = model->fragments(7);
  ASSERT_EQ(frags.size(), 1u);
  EXPECT_EQ(frags[0].meta.property().count(), 3u);
  EXPECT_EQ(frags[0].watermark, cdc_object_key("t_1/s_7/", 1));
  EXPECT_EQ(model->watermark(7), cdc_object_key("t_1/s_7/", 1));
  EXPECT_GT(model->heartbeats(0), 0u);

  put(2, 4, 2);
  ASSERT_TRUE(model->wait_until([&] { return model->fragments(7).size() == 2; }, 60s)) << worker.log_text();
  EXPECT_EQ(model->fragments(7)[1].watermark, cdc_object_key("t_1/s_7/", 2));
  // No fragment path was registered a second time.
  EXPECT_EQ(model->repeat_count(), 0u);

  // The answer only tells how the worker took the order; the result arrives later as a finished
  // compaction, hence the wait below.
  auto compacted = model->compact(worker.grpc_address(), 7);
  ASSERT_TRUE(compacted.ok()) << compacted.error().to_string();
  EXPECT_EQ(*compacted, vorn::Success);
  ASSERT_TRUE(model->wait_until([&] { return !model->finished_compactions().empty(); }, 60s)) << worker.log_text();
  frags = model->fragments(7);
  ASSERT_EQ(frags.size(), 1u);
  EXPECT_EQ(frags[0].source, FragSource::kCompaction);
  // 3 + 2 rows: the handles row1 to row5 are distinct inserts, so merging drops none.
  EXPECT_EQ(frags[0].meta.property().count(), 5u);

  // A worker still running after the bound yields nullopt, which does not equal 0 and fails here
  // as well.
  EXPECT_EQ(worker.interrupt_and_wait(60s), 0) << worker.log_text();
  EXPECT_NE(worker.log_text().find("Stopping worker service finished"), std::string::npos);
}

}  // namespace
}  // namespace vorn::testing
