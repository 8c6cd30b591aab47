// The whole node on one machine: its peers on 127.0.0.1 (etcd, s3rver, the
// fake placement service relaying etcd's calls, a stateful meta service) and
// the real worker process, for the local run command and for end-to-end and
// fault tests.
//
//   LocalStack           owns the peers; every child process is ended by its
//                        pid when the stack goes, and every wait is bounded.
//   MetaModel            what the meta service knows (shards, registered
//                        fragments with their watermarks, heartbeats); it
//                        outlives its gRPC fronts.
//   MetaFront            one gRPC front on the model, with its own campaign
//                        for the election key and its scripted faults.
//   WorkerProcess        a worker_node_server child on a config generated
//                        for the stack.
//
// Nothing here blocks a gRPC thread: the model answers under a short lock.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "testing/etcd/child_process.h"
#include "testing/fake_meta_service/fake_answer.h"
#include "vorn_grpc/client/meta_service_methods.h"
#include "vorn_grpc/generated/vorn.pb.h"

namespace vorn::testing {

class Etcd;
class S3rver;
class FakePlax;
class FakeMetaService;

inline constexpr const char* kElectionKey = "/vorn/metaservice/election";

// ---- ports ----

struct StackPorts {
  int s3 = 0;
  int plax = 0;
  int etcd_client = 0;
  int etcd_peer = 0;
  int meta = 0;
  int worker_grpc = 0;
  int worker_status = 0;
};

struct NamedPort {
  std::string name;  // "S3 server", "etcd", ...
  int port = 0;
};

// The sample configuration's ports (S3 9000, placement 2379, worker 8510 and
// 8511) plus fixed ones for etcd (23790, 23800) and the meta service (8520).
StackPorts demo_ports();
// Ports that were free a moment ago, all different.
base::Result<StackPorts> free_ports();
std::vector<NamedPort> named_ports(const StackPorts& ports);
// The first port someone else listens on (checked by binding 127.0.0.1).
std::optional<NamedPort> first_taken_port(const std::vector<NamedPort>& ports);
// "port 9000 (S3 server) is already in use: stop what holds it (`ss -ltnp`)".
std::string port_in_use_message(const NamedPort& port);

// ---- the meta model ----

enum class FragSource { kDelta, kBase, kCompaction, kImport };

struct RegisteredFragment {
  uint64_t shard_id = 0;  // 0 for base and import fragments (they name no shard)
  vorn::FragMeta meta;    // as the worker sent it
  std::string watermark;  // the registration's last_cdc_file (delta fragments)
  FragSource source = FragSource::kDelta;
  size_t front = 0;       // which front took it
  uint64_t order = 0;     // 0, 1, 2, ... over all registrations
};

// Called for every fragment the model takes for the first time (not for a
// repeat), on a gRPC thread under no model lock: quick, no blocking.
using FragmentListener = std::function<void(const RegisteredFragment&)>;

class MetaModel {
 public:
  MetaModel() = default;
  MetaModel(const MetaModel&) = delete;
  MetaModel& operator=(const MetaModel&) = delete;

  // The model hands `request`'s shard to every heartbeating node that does
  // not report it; `cdc_s3_last_file` becomes the last registered watermark.
  void add_shard(const vorn::AddShardRequest& request);
  void remove_shard(uint64_t shard_id);  // handed back no more (no removal order sent)
  void set_listener(FragmentListener listener);

  // Per shard: the fragments in registration order (compaction outputs
  // replace their inputs, at the first input's place).
  std::vector<RegisteredFragment> fragments(uint64_t shard_id) const;
  // Every fragment ever taken, in registration order (inputs of a
  // compaction included).
  std::vector<RegisteredFragment> registrations() const;
  // The last registered watermark of the shard; empty when none.
  std::string watermark(uint64_t shard_id) const;
  // How often a frag path already taken came again, per path.
  std::map<std::string, uint64_t> repeats() const;
  uint64_t repeat_count() const;
  // Heartbeats answered by the model (not the scripted faults), per front.
  uint64_t heartbeats(size_t front) const;
  // Fragments a front took first (repeats not counted); see RegisteredFragment::front.
  uint64_t registrations_at(size_t front) const;
  std::optional<vorn::WorkerNodeHeartbeatRequest> last_heartbeat() const;
  std::vector<vorn::FinishCompactFragRequest> finished_compactions() const;
  std::vector<vorn::FinishImportPartitionBuildRequest> finished_imports() const;
  // Blocks until `ready()` holds or `bound` passes; true in the first case.
  // `ready` runs under no model lock and may call the queries above.
  bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds bound) const;

  // Orders to a worker at `worker` ("127.0.0.1:port"), through a
  // WorkerService client; the status the worker answered.
  // Compaction of every current fragment of the shard (`kind` Full by default).
  base::Result<vorn::ErrorCode> compact(const std::string& worker, uint64_t shard_id,
                                        vorn::CompactKind kind = vorn::Full);
  base::Result<vorn::ErrorCode> import_write(const std::string& worker, const vorn::ImportWriteRequest& request);
  base::Result<vorn::ErrorCode> add_shard_rpc(const std::string& worker, const vorn::AddShardRequest& request);

  // The model's own answer to one decoded request arriving at `front`.
  FakeAnswer answer(size_t front, vorn::grpc::MetaMethod method, const google::protobuf::Message& request);

 private:
  struct Shard {
    vorn::AddShardRequest request;
    std::vector<RegisteredFragment> fragments;
    std::string watermark;
    bool handed = true;
  };
  void take_fragment(std::unique_lock<std::mutex>& lock, RegisteredFragment f,
                     std::vector<RegisteredFragment>& taken);

  mutable std::mutex mu_;
  std::map<uint64_t, Shard> shards_;
  std::vector<RegisteredFragment> registrations_;
  std::map<std::string, uint64_t> repeats_;
  std::map<std::string, bool> paths_;
  std::map<size_t, uint64_t> heartbeats_;
  std::optional<vorn::WorkerNodeHeartbeatRequest> last_heartbeat_;
  std::vector<vorn::FinishCompactFragRequest> compactions_;
  std::vector<vorn::FinishImportPartitionBuildRequest> imports_;
  FragmentListener listener_;
  uint64_t next_order_ = 0;
  uint64_t compaction_seq_ = 0;
};

// One scripted fault of a front: the call gets `answer`; with `apply` the
// model takes the request first (an answer lost after the work was done).
struct MetaFault {
  FakeAnswer answer;
  bool apply = false;
};

class MetaFront {
 public:
  // Serves `model` on 127.0.0.1:`port` (0: a free one) as front `id`.
  static base::Result<std::unique_ptr<MetaFront>> start(std::shared_ptr<MetaModel> model, size_t id, int port,
                                                        std::string etcd_endpoint, std::filesystem::path dir);
  ~MetaFront();
  MetaFront(const MetaFront&) = delete;
  MetaFront& operator=(const MetaFront&) = delete;

  void stop();                // the port is free once this returns; the model stays
  base::Status restart();     // on the same port
  int port() const;
  std::string endpoint() const;  // "127.0.0.1:<port>", the election value
  size_t id() const { return id_; }

  // Campaigns for the election key with `etcdctl elect` (value: endpoint()),
  // waiting at most `bound` until etcd names this front the leader.
  base::Status campaign(std::chrono::milliseconds bound = std::chrono::seconds(10));
  // Ends the campaign (etcdctl resigns on SIGTERM). Idempotent.
  void resign();
  bool campaigning();

  // The next calls of `method` get these faults, in order, before the model
  // answers again.
  void push_fault(vorn::grpc::MetaMethod method, MetaFault fault);
  // The raw fake under the front (recordings of every request).
  FakeMetaService& service() { return *service_; }

 private:
  MetaFront() = default;
  std::shared_ptr<MetaModel> model_;
  size_t id_ = 0;
  std::string etcd_endpoint_;
  std::filesystem::path dir_;
  std::unique_ptr<FakeMetaService> service_;
  std::optional<ChildProcess> campaign_;
  std::mutex mu_;
  std::map<vorn::grpc::MetaMethod, std::vector<MetaFault>> faults_;
};

// ---- the worker process ----

struct WorkerOptions {
  std::filesystem::path binary;  // worker_node_server
  std::filesystem::path dir;     // config, log and data go below it
  std::string s3_endpoint;       // "http://127.0.0.1:9000"
  std::string plax_url;          // "http://127.0.0.1:2379"
  // The S3 keys the worker signs with (s3rver's own by default; others make
  // every S3 call fail, which a test of secret-free logs may want).
  std::string access_key = "S3RVER";
  std::string secret_key = "S3RVER";
  int grpc_port = 0;
  int status_port = 0;           // 0: no status server
  int index_num_threads = 1;
  std::string index_mem_budget = "64MiB";
  std::string index_flush_interval = "3s";
  std::string index_flush_size_limit = "32MiB";
  std::string heartbeat_interval = "1s";
  std::string cdc_s3_flush_interval = "1s";
};

// The TOML a worker runs on with `options`.
std::string worker_config(const WorkerOptions& options);

class WorkerProcess {
 public:
  explicit WorkerProcess(WorkerOptions options) : options_(std::move(options)) {}
  ~WorkerProcess() { kill(); }
  WorkerProcess(const WorkerProcess&) = delete;
  WorkerProcess& operator=(const WorkerProcess&) = delete;

  // Writes the config and starts the worker (its output appended to log()).
  base::Status start();
  // SIGINT, then at most `bound` for the orderly stop; the exit code, or
  // nullopt when it still runs (then kill() it).
  std::optional<int> interrupt_and_wait(std::chrono::milliseconds bound = std::chrono::seconds(60));
  // SIGKILL and reap. Idempotent.
  void kill();
  bool running();
  pid_t pid() const;
  // True once `needle` shows in the log (false when the worker ended first
  // without it, or `bound` passed).
  bool wait_for_line(const std::string& needle, std::chrono::milliseconds bound);
  std::string log_text() const;

  std::filesystem::path log() const { return options_.dir / "worker.log"; }
  std::filesystem::path config_path() const { return options_.dir / "worker.toml"; }
  std::string grpc_address() const;  // "127.0.0.1:<port>", as heartbeats carry it
  const WorkerOptions& options() const { return options_; }

 private:
  WorkerOptions options_;
  std::optional<ChildProcess> child_;
};

// ---- the stack ----

struct LocalStackOptions {
  std::filesystem::path dir;  // required; etcd, s3rver data and logs go below it
  std::optional<StackPorts> ports;  // nullopt: free ones (demo_ports() for the demo)
  std::vector<std::string> buckets = {"cdc", "frags"};
  std::filesystem::path worker_binary;  // for worker_options()
  // s3rver logs every request into s3rver().log_file().
  bool s3_log_requests = false;
};

class LocalStack {
 public:
  // Checks every port first (a taken one: an error whose message is
  // port_in_use_message), then starts etcd, s3rver, the fake placement
  // service relaying to etcd, the model and front 0, and campaigns for front 0.
  // A failure stops what had started.
  static base::Result<std::unique_ptr<LocalStack>> start(LocalStackOptions options);
  ~LocalStack();  // stop()
  LocalStack(const LocalStack&) = delete;
  LocalStack& operator=(const LocalStack&) = delete;

  // Stops every front, the placement fake, s3rver and etcd, in that order.
  void stop();

  const StackPorts& ports() const { return ports_; }
  const std::filesystem::path& dir() const { return options_.dir; }
  // s3rver's data folder, below dir().
  std::filesystem::path s3_data_dir() const { return options_.dir / "s3"; }
  Etcd& etcd() { return *etcd_; }
  S3rver& s3rver() { return *s3rver_; }
  std::string s3_endpoint() const;  // "http://127.0.0.1:<port>"
  std::string plax_url() const;     // "http://127.0.0.1:<port>"
  std::shared_ptr<MetaModel> model() { return model_; }

  // The placement fake (in process): stopped and restarted on its port.
  FakePlax* plax() { return plax_.get(); }
  void stop_plax();
  base::Status restart_plax();

  MetaFront& front(size_t i) { return *fronts_.at(i); }
  size_t front_count() const { return fronts_.size(); }
  // Another front on the same model, on a free port, not campaigning yet.
  base::Result<MetaFront*> add_front();

  // The peers' own logs (etcd's, each campaign's), for greps over every log.
  std::vector<std::filesystem::path> log_files() const;

  // Puts one object into the stack's s3rver, placed whole (place_object):
  // the demo and tests write objects while a worker reads them.
  base::Status put_object(const std::string& bucket, const std::string& key, const std::string& body);
  base::Result<std::string> get_object(const std::string& bucket, const std::string& key);

  // A worker fitted to the stack: its S3 and placement addresses and the
  // stack's worker ports; `name` is its folder below dir().
  WorkerOptions worker_options(const std::string& name = "worker") const;

 private:
  explicit LocalStack(LocalStackOptions options);

  LocalStackOptions options_;
  StackPorts ports_;
  std::unique_ptr<Etcd> etcd_;
  std::unique_ptr<S3rver> s3rver_;
  std::unique_ptr<FakePlax> plax_;
  std::shared_ptr<MetaModel> model_;
  std::vector<std::unique_ptr<MetaFront>> fronts_;
  struct Io;
  std::unique_ptr<Io> io_;  // the runtime and S3 client of get_object
};

// A table of two columns, `id` (LongLong, primary key) and `body`
// (Varchar, indexed), and a shard [start_key, end_key) over it reading CDC
// objects from `cdc_bucket`/`cdc_prefix` and uploading to `frag_bucket`/`frag_prefix`.
vorn::AddShardRequest text_shard(uint64_t shard_id, std::string start_key, std::string end_key,
                                 std::string cdc_bucket, std::string cdc_prefix, std::string frag_bucket,
                                 std::string frag_prefix);
// The key of CDC object `seq` below `prefix` ("p/" gives "p/CDC000...0007.json").
std::string cdc_object_key(const std::string& prefix, uint64_t seq);
// One CDC line for the text table: an INSERT (or "UPDATE"/"DELETE") of
// handle `handle` with `id` and `body`, committed at `commit_ts`.
std::string cdc_line(const std::string& type, const std::string& handle, int64_t id, const std::string& body,
                     uint64_t commit_ts);

}  // namespace vorn::testing
