// The worker node process end to end on 127.0.0.1: a real etcd holding the
// meta-service election, the fake placement service relaying etcd's calls,
// the fake meta service answering heartbeats. Every wait is bounded.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/e2e/fault_driver.h"
#include "testing/etcd/child_process.h"
#include "testing/etcd/etcd.h"
#include "testing/fake_meta_service/fake_meta_service.h"
#include "testing/fake_plax/fake_plax.h"
#include "testing/import_file/import_file_builder.h"
#include "testing/local_stack/local_stack.h"
#include "testing/ports/ports.h"
#include "testing/runtime/eventually.h"
#include "testing/s3/s3rver.h"
#include "testing/temp_dir/temp_dir.h"
#include "vorn_grpc/generated/vorn.pb.h"

namespace vorn::testing {
namespace {

using namespace std::chrono_literals;

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string l; std::getline(ss, l);) out.push_back(l);
  return out;
}

// A listening socket on a free port (kept open while the holder lives).
struct HeldPort {
  int fd = -1;
  int port = 0;
  HeldPort() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 1);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
  }
  ~HeldPort() { release(); }
  void release() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Success when each of `lines` is in `text`, none before the one listed
// ahead of it; else the first that is missing or out of order, and the text.
::testing::AssertionResult in_order(const std::string& text, const std::vector<std::string>& lines) {
  size_t at = 0;
  for (const auto& s : lines) {
    const auto found = text.find(s, at);
    if (found == std::string::npos) {
      return ::testing::AssertionFailure() << "missing or out of order: " << s << "\n" << text;
    }
    at = found;
  }
  return ::testing::AssertionSuccess();
}

// The first line of `text` a sanitizer wrote, if any.
std::optional<std::string> sanitizer_report(const std::string& text) {
  for (const auto& l : lines_of(text)) {
    for (const char* mark : {"ERROR: AddressSanitizer", "runtime error:", "ERROR: LeakSanitizer",
                             "WARNING: ThreadSanitizer"}) {
      if (l.find(mark) != std::string::npos) return l;
    }
  }
  return std::nullopt;
}

// The object store a worker's config points at. By default nothing listens
// there: only a test that reads or writes objects starts a server.
struct S3Settings {
  std::string endpoint = "http://127.0.0.1:9";
  std::string access_key = "AK";
  std::string secret_key = "SK";
};

class WorkerProcessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir("worker-process");
    auto etcd = Etcd::start({dir_->path() / "etcd"});
    ASSERT_TRUE(etcd.ok()) << etcd.error().to_string();
    etcd_ = new Etcd(std::move(*etcd));
    auto meta = FakeMetaService::start();
    ASSERT_TRUE(meta.ok());
    meta_ = meta->release();
    FakePlaxOptions options;
    options.upstream = etcd_->endpoint();
    auto plax = FakePlax::start(options);
    ASSERT_TRUE(plax.ok()) << plax.error().to_string();
    plax_ = plax->release();
  }
  static void TearDownTestSuite() {
    delete plax_;
    delete meta_;
    delete etcd_;
    delete dir_;
  }

  void campaign() {
    const auto elect_log = dir_->path() / ("elect-" + std::to_string(++campaigns_) + ".log");
    auto c = ChildProcess::spawn({"etcdctl", "--endpoints=" + etcd_->endpoint(), "elect", "/vorn/metaservice/election",
                                  meta_->endpoint()},
                                 elect_log);
    ASSERT_TRUE(c.ok());
    campaign_.emplace(std::move(*c));
    // etcdctl prints the proposal once it holds the election (after the
    // campaign of an earlier test has resigned).
    ASSERT_TRUE(vorn::testing::eventually(
        [&] { return read_file(elect_log).find(meta_->endpoint()) != std::string::npos; }, 60s))
        << read_file(elect_log);
  }

  // A gRPC address for a worker that gets as far as listening. Not port 1:
  // other tests count on nobody listening there, and as root the worker
  // could take it.
  static std::string grpc_url() {
    HeldPort free;
    free.release();
    return "http://127.0.0.1:" + std::to_string(free.port);
  }

  std::filesystem::path write_config(const std::string& grpc_address, const std::string& status_addr,
                                     std::string plax_addr = "", const S3Settings& s3 = {}) {
    if (plax_addr.empty()) plax_addr = "http://" + plax_->endpoint();
    auto path = dir_->path() / ("worker-" + std::to_string(++configs_) + ".toml");
    std::ofstream out(path);
    out << "[s3]\nendpoint = \"" << s3.endpoint << "\"\naccess_key = \"" << s3.access_key << "\"\nsecret_key = \""
        << s3.secret_key << "\"\n"
        << "[frag_writer]\nlocal_data_path = \"" << (dir_->path() / "data").string() << "\"\n"
        << "index_num_threads = 1\nindex_mem_budget = \"64MiB\"\n"
        << "[server]\ngrpc_address = \"" << grpc_address << "\"\nstatus_addr = \"" << status_addr << "\"\n"
        << "heartbeat_interval = \"100ms\"\nplax_addr = \"" << plax_addr << "\"\n";
    return path;
  }

  // Starts the worker, behind `wrapper` when one is given (a command that
  // ends by executing its arguments, so the worker keeps its process id);
  // its output goes to `log_`.
  void start(const std::filesystem::path& config, const std::vector<std::string>& env = {},
             const std::filesystem::path& binary = WORKER_BIN, std::vector<std::string> wrapper = {}) {
    log_ = dir_->path() / ("worker-" + std::to_string(configs_) + ".log");
    wrapper.insert(wrapper.end(), {binary.string(), "--config", config.string()});
    auto c = ChildProcess::spawn(wrapper, log_, env);
    ASSERT_TRUE(c.ok());
    worker_.emplace(std::move(*c));
  }

  // The worker binary linked (or copied) into this test's own folder. The
  // node makes its "status_server" folder beside its executable: a test that
  // removes that folder to see it made must not take it from under the
  // other worker processes running at the same time.
  static std::filesystem::path private_binary() {
    const auto bin_dir = dir_->path() / "bin";
    const auto bin = bin_dir / std::filesystem::path(WORKER_BIN).filename();
    std::error_code ec;
    if (std::filesystem::exists(bin, ec)) return bin;
    std::filesystem::create_directories(bin_dir);
    std::filesystem::create_hard_link(WORKER_BIN, bin, ec);
    if (ec) std::filesystem::copy_file(WORKER_BIN, bin);
    return bin;
  }

  bool wait_for_line(const std::string& needle, std::chrono::milliseconds bound) {
    auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
      if (read_file(log_).find(needle) != std::string::npos) return true;
      if (!worker_->running()) return read_file(log_).find(needle) != std::string::npos;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  void expect_allocator(const std::vector<std::string>& env, const std::vector<std::string>& wrapper, int arenas,
                        int purging);

  std::optional<int> interrupt_and_wait() {
    ::kill(worker_->pid(), SIGINT);
    return worker_->wait(30s);
  }

  static TempDir* dir_;
  static Etcd* etcd_;
  static FakeMetaService* meta_;
  static FakePlax* plax_;
  static inline int configs_ = 0;  // one log file per start across the suite
  static inline int campaigns_ = 0;
  std::filesystem::path log_;
  std::optional<ChildProcess> campaign_;
  std::optional<ChildProcess> worker_;
};

TempDir* WorkerProcessTest::dir_ = nullptr;
Etcd* WorkerProcessTest::etcd_ = nullptr;
FakeMetaService* WorkerProcessTest::meta_ = nullptr;
FakePlax* WorkerProcessTest::plax_ = nullptr;

TEST_F(WorkerProcessTest, AMissingConfigEndsWithStatusOneAfterTheTwoFirstLines) {
  log_ = dir_->path() / "missing.log";
  auto c = ChildProcess::spawn({WORKER_BIN, "--config", (dir_->path() / "nope.toml").string()}, log_);
  ASSERT_TRUE(c.ok());
  worker_.emplace(std::move(*c));
  EXPECT_EQ(worker_->wait(20s), 1);
  auto lines = lines_of(read_file(log_));
  ASSERT_EQ(lines.size(), 3u) << read_file(log_);
  EXPECT_NE(lines[0].find("Build info="), std::string::npos);
  EXPECT_NE(lines[1].find("Config path="), std::string::npos);
  EXPECT_EQ(lines[2], "Error: No such file or directory (os error 2)");
}

// A budget that leaves each indexing thread less than the index writer takes
// ends the start at load: status 1, the positioned report as the last words,
// and the data folder (wiped by a start that got further) untouched.
TEST_F(WorkerProcessTest, ABudgetPerIndexingThreadTheEngineRefusesEndsTheStartWithStatusOne) {
  const auto data = dir_->path() / "budget-data";
  std::filesystem::create_directories(data);
  std::ofstream(data / "kept") << "x";
  const auto config = dir_->path() / "budget.toml";
  std::ofstream(config) << "[s3]\naccess_key = \"AK\"\nsecret_key = \"SK\"\n"
                        << "[frag_writer]\nlocal_data_path = \"" << data.string() << "\"\n"
                        << "index_num_threads = 9\nindex_mem_budget = \"128MiB\"\n"
                        << "[server]\nheartbeat_interval = \"100ms\"\n";
  log_ = dir_->path() / "budget.log";
  auto c = ChildProcess::spawn({WORKER_BIN, "--config", config.string()}, log_);
  ASSERT_TRUE(c.ok());
  worker_.emplace(std::move(*c));
  EXPECT_EQ(worker_->wait(20s), 1);
  const auto lines = lines_of(read_file(log_));
  ASSERT_EQ(lines.size(), 7u) << read_file(log_);
  EXPECT_NE(lines[1].find("Config path="), std::string::npos);
  EXPECT_EQ(lines[2], "Error: TOML parse error at line 7, column 20");
  EXPECT_EQ(lines[3], "  |");
  EXPECT_EQ(lines[4], "7 | index_mem_budget = \"128MiB\"");
  EXPECT_EQ(lines[5], "  |" + std::string(20, ' ') + "^^^^^^^^");
  EXPECT_EQ(lines[6],
            "invalid value: `index_mem_budget` = 134217728 bytes over `index_num_threads` = 9 is 14913080 bytes per "
            "indexing thread, expected at least 15000000 bytes per thread, the index writer's limit");
  EXPECT_TRUE(std::filesystem::exists(data / "kept"));
}

TEST_F(WorkerProcessTest, RunsHeartbeatsAndStopsInOrderOnSigint) {
  campaign();
  HeldPort free_port;
  free_port.release();
  const std::string addr = "http://127.0.0.1:" + std::to_string(free_port.port);
  auto before = meta_->requests(vorn::grpc::MetaMethod::kWorkerNodeHeartbeat).size();
  // The status folder beside the executable is made afresh, open to the
  // node's user only for writing.
  const auto binary = private_binary();
  const auto status_dir = binary.parent_path() / "status_server";
  std::filesystem::remove_all(status_dir);
  const auto config = write_config(addr, "http://127.0.0.1:0");
  const mode_t mask = ::umask(0);  // the child inherits it: 0755 must not depend on it
  start(config, {}, binary);
  ::umask(mask);
  ASSERT_TRUE(wait_for_line("Running...", 60s)) << read_file(log_);
  EXPECT_EQ(std::filesystem::status(status_dir).permissions(), std::filesystem::perms(0755));
  ASSERT_TRUE(meta_->wait_for_requests(vorn::grpc::MetaMethod::kWorkerNodeHeartbeat, before + 2, 10s));
  auto hb = meta_->decoded_requests<vorn::WorkerNodeHeartbeatRequest>(vorn::grpc::MetaMethod::kWorkerNodeHeartbeat);
  EXPECT_EQ(hb.back().addr(), addr);
  EXPECT_EQ(interrupt_and_wait(), 0) << read_file(log_);
  const std::string text = read_file(log_);
  std::vector<std::string> order = {"StatusServer: start_serve",  "Running...",
                                    "Stopping...",                "WorkerServer is stopping...",
                                    "Grpc server stopped successfully", "StatusService stopped successfully",
                                    "Stopping worker service " + addr, "Shutting down 0 shard writers=[]",
                                    "Stopping worker service heartbeat " + addr, "Stop heartbeat to meta service " + addr,
                                    "Stopping worker service finished " + addr};
  EXPECT_TRUE(in_order(text, order));
}

TEST_F(WorkerProcessTest, APortInUseStillRunsAndTheStopNamesTheBindError) {
  campaign();
  HeldPort held;
  start(write_config("http://127.0.0.1:" + std::to_string(held.port), ""));
  ASSERT_TRUE(wait_for_line("Running...", 60s)) << read_file(log_);
  EXPECT_EQ(interrupt_and_wait(), 0) << read_file(log_);
  EXPECT_NE(read_file(log_).find("Grpc server stopped with err="), std::string::npos) << read_file(log_);
  EXPECT_NE(read_file(log_).find("StatusService stopped successfully"), std::string::npos);
}

TEST_F(WorkerProcessTest, AStatusAddressWithoutSchemeEndsTheStart) {
  campaign();
  start(write_config(grpc_url(), "127.0.0.1:8511"));
  EXPECT_EQ(worker_->wait(60s), 1);
  EXPECT_NE(read_file(log_).find("Error: Invalid status server address format, expected 'http://<address>'=127.0.0.1:8511"),
            std::string::npos)
      << read_file(log_);
}

TEST_F(WorkerProcessTest, AGrpcAddressWithoutSchemeListensOnTheFixedPortAndHeartbeatsCarryTheText) {
  campaign();
  auto before = meta_->requests(vorn::grpc::MetaMethod::kWorkerNodeHeartbeat).size();
  start(write_config("127.0.0.1:9000", ""));
  ASSERT_TRUE(wait_for_line("Running...", 60s)) << read_file(log_);
  ASSERT_TRUE(meta_->wait_for_requests(vorn::grpc::MetaMethod::kWorkerNodeHeartbeat, before + 1, 10s));
  auto hb = meta_->decoded_requests<vorn::WorkerNodeHeartbeatRequest>(vorn::grpc::MetaMethod::kWorkerNodeHeartbeat);
  EXPECT_EQ(hb.back().addr(), "127.0.0.1:9000");
  const std::string text = read_file(log_);
  EXPECT_NE(text.find("Starting worker service grpc server at 127.0.0.1:8510"), std::string::npos) << text;
  EXPECT_NE(text.find("does not begin with \"http://\""), std::string::npos) << text;
  EXPECT_EQ(interrupt_and_wait(), 0);
}

// The client's connection attempt is eager: a closed etcd port ends the
// start with the transport's reason at once, before any leader term.
TEST_F(WorkerProcessTest, AClosedEtcdPortEndsTheStartWithTheClientsError) {
  HeldPort closed;
  closed.release();
  const std::string etcd = "127.0.0.1:" + std::to_string(closed.port);
  const auto began = std::chrono::steady_clock::now();
  start(write_config(grpc_url(), "", "http://" + etcd));
  EXPECT_EQ(worker_->wait(60s), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 15s);
  const std::string text = read_file(log_);
  EXPECT_NE(text.find("Error: failed to connect to etcd at " + etcd + ": "), std::string::npos) << text;
  EXPECT_NE(text.find("Connection refused"), std::string::npos) << text;
  EXPECT_EQ(text.find("Starting leader term"), std::string::npos) << text;
}

// The folder comes before the address is read: a host name instead of an IP
// address still leaves "status_server" behind, then ends the start.
TEST_F(WorkerProcessTest, AStatusAddressWithAHostNameLeavesTheFolderAndEndsTheStart) {
  campaign();
  const auto binary = private_binary();
  const auto status_dir = binary.parent_path() / "status_server";
  std::filesystem::remove_all(status_dir);
  start(write_config(grpc_url(), "http://localhost:8511"), {}, binary);
  EXPECT_EQ(worker_->wait(60s), 1);
  const std::string text = read_file(log_);
  EXPECT_NE(text.find("Error: invalid socket address syntax"), std::string::npos) << text;
  EXPECT_TRUE(std::filesystem::is_directory(status_dir));
}

// A heap profile's jeprof child gets its three pipes and none of the node's
// sockets (a listener held by it would outlive the status server's stop).
// The "perl" here is a stand-in that lives long enough to be looked at.
TEST_F(WorkerProcessTest, AJeprofChildHoldsNoSocket) {
  campaign();
  const auto bin = dir_->path() / "fake-perl";
  std::filesystem::create_directories(bin);
  {
    std::ofstream perl(bin / "perl");
    perl << "#!/bin/sh\ncat >/dev/null\nsleep 4\necho profile\n";
  }
  std::filesystem::permissions(bin / "perl", std::filesystem::perms(0755));
  HeldPort status_port;
  status_port.release();
  const std::string status = "127.0.0.1:" + std::to_string(status_port.port);
  const char* path = std::getenv("PATH");
  start(write_config(grpc_url(), "http://" + status),
        {"PATH=" + bin.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin")});
  ASSERT_TRUE(wait_for_line("Running...", 60s)) << read_file(log_);
  auto curl = ChildProcess::spawn({"curl", "-s", "-o", "/dev/null", "--max-time", "30",
                                   "http://" + status + "/debug/pprof/heap?jeprof=true"},
                                  dir_->path() / "curl.log");
  ASSERT_TRUE(curl.ok());
  // The worker's child named perl, found through its parent.
  auto child_of_worker = [&]() -> std::optional<pid_t> {
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string stat = read_file(e.path() / "stat");
      auto close = stat.rfind(')');
      if (close == std::string::npos || stat.find("(perl)") == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 2));
      std::string state;
      pid_t ppid = 0;
      rest >> state >> ppid;
      if (ppid == worker_->pid()) return static_cast<pid_t>(std::stol(name));
    }
    return std::nullopt;
  };
  std::optional<pid_t> perl;
  for (int i = 0; i < 500 && !perl; ++i) {
    perl = child_of_worker();
    if (!perl) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(perl.has_value()) << read_file(log_);
  std::vector<std::string> links;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(*perl) + "/fd", ec)) {
    links.push_back(std::filesystem::read_symlink(e.path(), ec).string());
  }
  ASSERT_GE(links.size(), 3u);
  for (const auto& l : links) EXPECT_EQ(l.rfind("socket:", 0), std::string::npos) << l;
  EXPECT_EQ(curl->wait(40s), 0);
  EXPECT_EQ(interrupt_and_wait(), 0) << read_file(log_);
}

// Starts the worker (in `env`, behind `wrapper`) and checks the allocator's
// arenas and purging threads.
void WorkerProcessTest::expect_allocator(const std::vector<std::string>& env, const std::vector<std::string>& wrapper,
                                         int arenas, int purging) {
  HeldPort status_port;
  status_port.release();
  start(write_config(grpc_url(), "http://127.0.0.1:" + std::to_string(status_port.port)), env, WORKER_BIN, wrapper);
  ASSERT_TRUE(wait_for_line("Running...", 60s)) << read_file(log_);
  auto metrics = e2e::http_get_local(status_port.port, "/metrics", 10s);
  ASSERT_TRUE(metrics.ok()) << metrics.error().to_string();
  // The arenas asked for, and the one of allocations of 8 MiB and more.
  EXPECT_NE(metrics->find("\nvorn_allocator_arena_count " + std::to_string(arenas + 1) + "\n"), std::string::npos)
      << *metrics;
  // One thread gives freed pages back, unless a start-up option says none.
  auto purging_threads = [&] {
    int n = 0;
    std::error_code ec;
    for (const auto& t :
         std::filesystem::directory_iterator("/proc/" + std::to_string(worker_->pid()) + "/task", ec)) {
      if (read_file(t.path() / "comm").starts_with("jemalloc_bg_thd")) ++n;
    }
    return n;
  };
  EXPECT_TRUE(eventually([&] { return purging_threads() == purging; }, 30s)) << purging_threads();
  EXPECT_EQ(interrupt_and_wait(), 0) << read_file(log_);
}

// The allocator runs on the settings compiled into the worker (few arenas,
// one purging thread, which main starts), and MALLOC_CONF changes any of them
// option by option, the purging thread included.
TEST_F(WorkerProcessTest, TheAllocatorRunsOnTheWorkersSettingsUnlessTheEnvironmentChangesThem) {
#ifndef WORKER_LINKS_JEMALLOC
  GTEST_SKIP() << "this build links no allocator into the worker (a sanitizer build, or none installed)";
#endif
  campaign();
  struct Case {
    std::vector<std::string> env;
    int arenas;
    int purging;
  };
  for (const Case& c : {Case{{}, 4, 1}, Case{{"MALLOC_CONF=narenas:6"}, 6, 1},
                        Case{{"MALLOC_CONF=narenas:6,background_thread:false"}, 6, 0}}) {
    SCOPED_TRACE(c.arenas);
    ASSERT_NO_FATAL_FAILURE(expect_allocator(c.env, {}, c.arenas, c.purging));
  }
}

// jemalloc also takes its options from the name the /etc/malloc.conf link
// points to, and main leaves the purging thread off when that says so. The
// worker sees the link in a mount namespace of its own, over an /etc whose
// changes go to a scratch folder: the machine's /etc is not touched.
TEST_F(WorkerProcessTest, ThePurgingThreadStaysOffWhenEtcMallocConfTurnsItOff) {
#ifndef WORKER_LINKS_JEMALLOC
  GTEST_SKIP() << "this build links no allocator into the worker (a sanitizer build, or none installed)";
#endif
  int overlays = 0;
  auto behind_link = [&](const std::string& target) {
    const auto root = dir_->path() / ("etc-overlay-" + std::to_string(++overlays));
    std::filesystem::create_directories(root / "upper");
    std::filesystem::create_directories(root / "work");
    return std::vector<std::string>{
        "unshare", "--user", "--map-root-user", "--mount", "sh", "-c",
        "mount -t overlay overlay -o lowerdir=/etc,upperdir=" + (root / "upper").string() +
            ",workdir=" + (root / "work").string() + " /etc && ln -s '" + target +
            "' /etc/malloc.conf && exec \"$@\"",
        "etc-malloc-conf"};
  };
  auto probe = behind_link("probe");
  probe.insert(probe.end(), {"readlink", "/etc/malloc.conf"});
  auto probed = run_command(probe, dir_->path());
  ASSERT_TRUE(probed.ok()) << probed.error().to_string();
  if (probed->exit_code != 0 || probed->output != "probe\n") {
    GTEST_SKIP() << "no user and mount namespace with an overlay here: " << probed->output;
  }
  campaign();
  expect_allocator({}, behind_link("narenas:6,background_thread:false"), 6, 0);
}

vorn::AddShardRequest shard_request(uint64_t id) {
  vorn::AddShardRequest r;
  r.mutable_shard()->set_shard_id(id);
  r.mutable_shard()->set_start_key("a");
  r.mutable_shard()->set_end_key("z");
  r.mutable_shard()->set_epoch(2);
  auto* table = r.mutable_table_info();
  table->set_is_clustered(true);
  auto* pk = table->add_columns();
  pk->set_column_id(1);
  pk->set_type(8);  // LongLong
  pk->set_is_primary_key(true);
  r.mutable_index_info()->set_table_id(7);
  r.mutable_index_info()->set_index_id(8);
  auto* text = r.mutable_index_info()->add_columns();
  text->set_column_id(2);
  text->set_type(15);  // Varchar
  r.mutable_cdc_location()->set_bucket("cdc");
  r.mutable_cdc_location()->set_prefix("t_7");
  r.mutable_upload_location()->set_bucket("up");
  r.mutable_upload_location()->set_prefix("frags");
  return r;
}

// The shard writer manager itself, steered by heartbeat answers: an added
// shard is reported by the next heartbeats, and a removal shuts its writer
// down and drops it from the report.
TEST_F(WorkerProcessTest, AShardAddedByAHeartbeatIsReportedAndARemovalShutsItsWriterDown) {
  campaign();
  using vorn::grpc::MetaMethod;
  vorn::WorkerNodeHeartbeatResponse add;
  *add.add_to_add_shards() = shard_request(31);
  meta_->push_answer(MetaMethod::kWorkerNodeHeartbeat, FakeAnswer::response(add));
  start(write_config(grpc_url(), ""));
  ASSERT_TRUE(wait_for_line("heartbeat: Successfully add shard_id=31 to shard_writer_manager", 60s)) << read_file(log_);
  auto listed = [&] {
    auto hb = meta_->decoded_requests<vorn::WorkerNodeHeartbeatRequest>(MetaMethod::kWorkerNodeHeartbeat);
    return !hb.empty() && hb.back().shards_size() == 1 && hb.back().shards(0).shard_id() == 31 &&
           hb.back().shards(0).seq() == 0;
  };
  ASSERT_TRUE(vorn::testing::eventually(listed, 60s));

  vorn::WorkerNodeHeartbeatResponse remove;
  remove.add_to_remove_shards(31);
  meta_->push_answer(MetaMethod::kWorkerNodeHeartbeat, FakeAnswer::response(remove));
  ASSERT_TRUE(wait_for_line("heartbeat: remove shard=31, epoch=2, seq=0", 20s)) << read_file(log_);
  ASSERT_TRUE(wait_for_line("t_7/i_8/s_31 remove_shard", 20s)) << read_file(log_);
  auto gone = [&] {
    auto hb = meta_->decoded_requests<vorn::WorkerNodeHeartbeatRequest>(MetaMethod::kWorkerNodeHeartbeat);
    return !hb.empty() && hb.back().shards_size() == 0;
  };
  EXPECT_TRUE(vorn::testing::eventually(gone, 60s));
  EXPECT_EQ(interrupt_and_wait(), 0) << read_file(log_);
  EXPECT_NE(read_file(log_).find("Shutting down 0 shard writers=[]"), std::string::npos);
}

// The gRPC stop has no time limit: an AddShard still waiting for the meta
// service when SIGINT comes is finished and answered, however long it takes.
TEST_F(WorkerProcessTest, AnAddShardInProgressAtSigintGetsItsAnswer) {
  campaign();
  HeldPort grpc_port;
  grpc_port.release();
  const std::string worker = "127.0.0.1:" + std::to_string(grpc_port.port);
  start(write_config("http://" + worker, ""));
  ASSERT_TRUE(wait_for_line("Running...", 60s)) << read_file(log_);
  // "Running..." comes before the gRPC server has bound its port (a port in
  // use still runs the node): the call below needs the listener.
  ASSERT_TRUE(vorn::testing::wait_for_port(grpc_port.port, 60s)) << read_file(log_);
  // Whatever happens below, the suite's meta service comes back.
  struct Away {
    FakeMetaService* meta;
    bool back = false;
    ~Away() {
      if (!back) (void)meta->restart();
    }
  } away{meta_};
  meta_->stop();
  auto added = std::async(std::launch::async, [&] {
    MetaModel caller;
    return caller.add_shard_rpc(worker, shard_request(41));
  });
  // The registration is in its meta-service connect, retrying.
  ASSERT_TRUE(wait_for_line("Failed to connect to server at http://" + meta_->endpoint(), 30s)) << read_file(log_);
  ::kill(worker_->pid(), SIGINT);
  ASSERT_TRUE(wait_for_line("Stopping...", 20s)) << read_file(log_);
  // Longer than any grace a stop with a time limit would give the call.
  std::this_thread::sleep_for(8s);
  away.back = true;
  ASSERT_TRUE(meta_->restart().ok());
  auto answer = added.get();
  ASSERT_TRUE(answer.ok()) << answer.error().to_string() << "\n" << read_file(log_);
  EXPECT_EQ(*answer, vorn::ErrorCode::Success);
  EXPECT_EQ(worker_->wait(60s), 0) << read_file(log_);
  const std::string text = read_file(log_);
  const auto stopping = text.find("Stopping...");
  const auto added_at = text.find("rpc: Successfully add shard_id=41 to shard_writer_manager");
  ASSERT_NE(added_at, std::string::npos) << text;
  EXPECT_LT(stopping, added_at) << text;
  EXPECT_NE(text.find("Grpc server stopped successfully", added_at), std::string::npos) << text;
  EXPECT_NE(text.find("Shutting down 1 shard writers=[41]"), std::string::npos) << text;
}

// An import file of `rows` rows of made-up prose for the sample table's
// full-text index (body and title): words of a short list, every eighth a
// numbered one, so that the terms keep growing as a real column's do.
std::string prose_import_file(int64_t rows) {
  namespace tf = import_file;
  static constexpr const char* kWords[] = {
      "river",  "stone",  "cloud",   "ember",   "maple",  "quartz", "harbor", "lantern", "meadow", "copper",
      "willow", "falcon", "granite", "thistle", "orchid", "cinder", "tundra", "velvet",  "marble", "saffron",
      "the",    "of",     "and",     "under",   "across", "beside", "slowly", "bright",  "quiet",  "winter",
      "walked", "found",  "carried", "built",   "waited", "spoke",  "turned", "rested",  "a",      "old"};
  const tf::TableSpec table = tf::sample_table();
  tf::ImportFileBuilder file;
  file.description(tf::table_json(table)).doc_version(3);
  std::mt19937_64 rng(7);
  auto words = [&](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
      if (i > 0) out += ' ';
      if (i % 8 == 7) {
        out += "n" + std::to_string(rng() % 2'000'000);
      } else {
        out += kWords[rng() % std::size(kWords)];
      }
    }
    return out;
  };
  for (int64_t id = 1; id <= rows; ++id) {
    file.record(tf::record_key(table.id, tf::datum_int(id)), tf::row_v2({{2, words(80)}, {3, words(6)}}));
  }
  return file.bytes();
}

// SIGINT while an import's rows are being indexed: the node still stops in
// order and ends with status 0. The import is no part of the orderly stop:
// its blocking jobs and its report to the meta service end while the process
// tears down, which is where a late answer or job could touch what is gone.
TEST_F(WorkerProcessTest, ASigintWhileAnImportIsIndexingStopsInOrder) {
  campaign();
  const std::string bucket = "imports";
  const auto s3_dir = dir_->path() / "s3-import";
  auto s3 = S3rver::start(s3_dir.string(), {bucket});
  ASSERT_TRUE(s3.ok()) << s3.error().to_string();
  // Rows enough to fill the engine's buffer (the config's 64 MiB) several
  // times, so that indexing is still under way when its first flush is
  // logged, on many cores too.
  constexpr int64_t kRows = 200'000;
  ASSERT_TRUE(place_object(s3_dir.string(), bucket, "import/prose.imp", prose_import_file(kRows)).ok());
  HeldPort grpc_port;
  grpc_port.release();
  const std::string worker = "127.0.0.1:" + std::to_string(grpc_port.port);
  const std::string addr = "http://" + worker;
  // The engine's info lines show its buffer filling with the import's rows.
  start(write_config(addr, "", "", {s3->endpoint(), S3rver::kAccessKey, S3rver::kSecretKey}),
        {"VORN_LOG=fulmex=info"});
  ASSERT_TRUE(wait_for_line("Running...", 60s)) << read_file(log_);
  ASSERT_TRUE(vorn::testing::wait_for_port(grpc_port.port, 60s)) << read_file(log_);
  vorn::ImportWriteRequest import;
  import.set_task_id(71);
  import.set_table_id(import_file::sample_table().id);
  import.set_index_id(7);  // the sample table's full-text index
  import.set_file_location("s3://" + bucket + "/import/prose.imp");
  import.set_frag_prefix("s3://" + bucket + "/imported");
  MetaModel caller;
  auto accepted = caller.import_write(worker, import);
  ASSERT_TRUE(accepted.ok()) << accepted.error().to_string();
  ASSERT_EQ(*accepted, vorn::ErrorCode::Success) << read_file(log_);
  ASSERT_TRUE(wait_for_line("ImportWriter - open file=import/prose.imp from S3", 30s)) << read_file(log_);
  ASSERT_TRUE(wait_for_line("Buffer limit reached, flushing segment", 120s)) << read_file(log_);
  ::kill(worker_->pid(), SIGINT);
  EXPECT_EQ(worker_->wait(90s), 0) << read_file(log_);
  const std::string text = read_file(log_);
  EXPECT_TRUE(in_order(text, {"Stopping...", "WorkerServer is stopping...", "Grpc server stopped successfully",
                              "StatusService stopped successfully", "Stopping worker service " + addr,
                              "Stopping worker service heartbeat " + addr, "Stopping worker service finished " + addr}));
  EXPECT_EQ(sanitizer_report(text), std::nullopt) << text;
}

// The observer's start is retried for its full minute before the node gives
// up, so this one takes a little over 60 s.
TEST_F(WorkerProcessTest, NoLeaderEndsTheStartAfterTheTimeoutLine) {
  campaign_.reset();  // no campaign: the election has no leader
  std::this_thread::sleep_for(500ms);
  start(write_config(grpc_url(), ""));
  EXPECT_EQ(worker_->wait(120s), 1);
  const std::string text = read_file(log_);
  EXPECT_NE(text.find("start leader term timed out after 60s"), std::string::npos) << text;
  EXPECT_NE(text.find("Error: get meta service url failed"), std::string::npos) << text;
}

// The engine's warn cap yields to a level the user writes for it: with
// `fulmex=info` the index an added shard opens writes its info line into the
// node's log; under a plain `debug` the cap holds. The engine's line comes
// before the node logs the shard as added, so by then it is there or never.
TEST_F(WorkerProcessTest, AVornLogDirectiveForTheEngineLiftsItsWarnCap) {
  campaign();
  using vorn::grpc::MetaMethod;
  struct Case {
    const char* filter;
    bool engine_info;
  };
  const Case cases[] = {{"fulmex=info", true}, {"debug,fulmex=info", true}, {"debug", false}, {"", false}};
  uint64_t shard = 60;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("VORN_LOG=") + c.filter);
    ++shard;
    vorn::WorkerNodeHeartbeatResponse add;
    *add.add_to_add_shards() = shard_request(shard);
    meta_->push_answer(MetaMethod::kWorkerNodeHeartbeat, FakeAnswer::response(add));
    start(write_config(grpc_url(), ""), {std::string("VORN_LOG=") + c.filter});
    ASSERT_TRUE(wait_for_line("heartbeat: Successfully add shard_id=" + std::to_string(shard) + " to", 60s))
        << read_file(log_);
    EXPECT_EQ(interrupt_and_wait(), 0) << read_file(log_);
    const std::string text = read_file(log_);
    const std::string engine_line = " info fulmex::indexer::segment_updater: save metas\n";
    if (c.engine_info) {
      ASSERT_NE(text.find(engine_line), std::string::npos) << text;
      EXPECT_LT(text.find(engine_line), text.find("heartbeat: Successfully add shard_id=")) << text;
    } else {
      EXPECT_EQ(text.find(" fulmex::"), std::string::npos) << text;
    }
  }
}

}  // namespace
}  // namespace vorn::testing
