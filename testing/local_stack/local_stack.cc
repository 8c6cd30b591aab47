/*
 * Runs a whole local environment for a worker process: etcd, s3rver, a fake placement service in
 * front of etcd, and fake meta services, reached over loopback ports. LocalStack::start brings
 * them up in the order they depend on each other, and stop takes them down with etcd last. Each
 * MetaFront answers the worker's requests from a queue of injected faults or else from one
 * MetaModel shared by the fronts, which records registered fragments under its mutex and offers
 * shards in heartbeat answers. WorkerProcess writes a config from its options and runs the binary,
 * while MetaModel's RPC helpers call the worker directly. The builders at the end make a shard
 * request and change lines for one small table.
 */
#include "testing/local_stack/local_stack.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>

#include "codec/base64.h"
#include "testing/etcd/etcd.h"
#include "testing/fake_meta_service/fake_meta_service.h"
#include "testing/fake_plax/fake_plax.h"
#include "testing/runtime/test_runtime.h"
#include "testing/s3/s3rver.h"
#include "testing/temp_dir/temp_dir.h"
#include "vorn_common/s3/client.h"
#include "vorn_common/s3/payload.h"
#include "vorn_grpc/bytes/byte_buffer.h"

namespace vorn::testing {

using base::Error;
using base::ErrorKind;
using base::Result;
using base::Status;
using vorn::grpc::MetaMethod;
using namespace std::chrono_literals;

// ---- ports ----

StackPorts demo_ports() { return StackPorts{9000, 2379, 23790, 23800, 8520, 8510, 8511}; }

// Binds seven loopback sockets and reads back the ports the kernel chose. The ports are held only
// until the sockets close here, so the caller should start its servers soon; LocalStack::start
// checks them once more before it starts anything.
Result<StackPorts> free_ports() {
  // Held open together, so that no two of them come out the same.
  std::vector<int> fds;
  std::vector<int> ports;
  for (int i = 0; i < 7; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) break;
    fds.push_back(fd);
    // Zeroing leaves sin_port at 0, which asks the kernel to pick a free port; getsockname then
    // tells which one it was.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
      break;
    }
    ports.push_back(ntohs(a.sin_port));
  }
  // Saved before the close calls, which may overwrite errno. A failure in the loop just breaks
  // out, and a count below seven is what marks it.
  const int err = errno;
  for (int fd : fds) ::close(fd);
  if (ports.size() != 7) return Error::from_errno(err).context("No free ports on 127.0.0.1");
  return StackPorts{ports[0], ports[1], ports[2], ports[3], ports[4], ports[5], ports[6]};
}

std::vector<NamedPort> named_ports(const StackPorts& p) {
  return {{"S3 server", p.s3},        {"placement service", p.plax}, {"etcd", p.etcd_client},
          {"etcd peer", p.etcd_peer}, {"meta service", p.meta},      {"worker gRPC", p.worker_grpc},
          {"worker status", p.worker_status}};
}

namespace {

// Tries to bind the port without listening on it. Only EADDRINUSE counts as taken; if the socket
// cannot be made or bind fails for another reason, the port is reported as not taken, and it is
// left to the real server to report the trouble when it starts.
bool port_taken(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  const int one = 1;
  // A TIME_WAIT left by our own last run holds nothing.
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == EADDRINUSE;
  ::close(fd);
  return taken;
}

}  // namespace

std::optional<NamedPort> first_taken_port(const std::vector<NamedPort>& ports) {
  for (const auto& p : ports) {
    // A port of 0 or less is not a fixed port and has nothing to check, as with a worker whose
    // status port is switched off.
    if (p.port > 0 && port_taken(p.port)) return p;
  }
  return std::nullopt;
}

std::string port_in_use_message(const NamedPort& p) {
  return fmt::format("port {} ({}) is already in use: stop what holds it (`ss -ltnp`)", p.port, p.name);
}

// ---- the meta model ----

void MetaModel::add_shard(const vorn::AddShardRequest& request) {
  std::lock_guard lock(mu_);
  auto& s = shards_[request.shard().shard_id()];
  s.request = request;
  s.handed = true;
  // Adding a shard again replaces its request but keeps its fragments and any watermark already
  // reached, so the shard goes on from there instead of rewinding to the request's starting file.
  if (s.watermark.empty()) s.watermark = request.cdc_s3_last_file();
}

// Only stops the shard from being offered in heartbeat answers. Its fragments and watermark stay
// readable, and a later add_shard takes them up again.
void MetaModel::remove_shard(uint64_t shard_id) {
  std::lock_guard lock(mu_);
  auto it = shards_.find(shard_id);
  if (it != shards_.end()) it->second.handed = false;
}

void MetaModel::set_listener(FragmentListener listener) {
  std::lock_guard lock(mu_);
  listener_ = std::move(listener);
}

std::vector<RegisteredFragment> MetaModel::fragments(uint64_t shard_id) const {
  std::lock_guard lock(mu_);
  auto it = shards_.find(shard_id);
  return it == shards_.end() ? std::vector<RegisteredFragment>{} : it->second.fragments;
}

// In the order they were taken, over all shards, fronts and sources. Unlike fragments(), this list
// keeps an entry after a compaction has replaced it.
std::vector<RegisteredFragment> MetaModel::registrations() const {
  std::lock_guard lock(mu_);
  return registrations_;
}

std::string MetaModel::watermark(uint64_t shard_id) const {
  std::lock_guard lock(mu_);
  auto it = shards_.find(shard_id);
  return it == shards_.end() ? std::string() : it->second.watermark;
}

std::map<std::string, uint64_t> MetaModel::repeats() const {
  std::lock_guard lock(mu_);
  return repeats_;
}

// The first registration of a path is not a repeat: a path sent three times adds 2 here.
uint64_t MetaModel::repeat_count() const {
  std::lock_guard lock(mu_);
  uint64_t n = 0;
  for (const auto& [_, c] : repeats_) n += c;
  return n;
}

uint64_t MetaModel::heartbeats(size_t front) const {
  std::lock_guard lock(mu_);
  auto it = heartbeats_.find(front);
  return it == heartbeats_.end() ? 0 : it->second;
}

// Counts the fragments taken through this front. A repeat is not added to the list, so it is
// counted neither here nor for the front that resent it.
uint64_t MetaModel::registrations_at(size_t front) const {
  std::lock_guard lock(mu_);
  uint64_t n = 0;
  for (const auto& r : registrations_) n += r.front == front ? 1 : 0;
  return n;
}

std::optional<vorn::WorkerNodeHeartbeatRequest> MetaModel::last_heartbeat() const {
  std::lock_guard lock(mu_);
  return last_heartbeat_;
}

std::vector<vorn::FinishCompactFragRequest> MetaModel::finished_compactions() const {
  std::lock_guard lock(mu_);
  return compactions_;
}

std::vector<vorn::FinishImportPartitionBuildRequest> MetaModel::finished_imports() const {
  std::lock_guard lock(mu_);
  return imports_;
}

// Polls without holding the model's mutex, so `ready` may call the model's own getters, which lock
// it. The condition is tested at least once even with a bound of zero, and once more at the
// deadline, so that a change during the last sleep still counts.
bool MetaModel::wait_until(const std::function<bool()>& ready, std::chrono::milliseconds bound) const {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= until) return ready();
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Takes `f` unless its path came before (then counts a repeat). Caller holds
// the lock; `taken` collects what the listener is told afterwards.
void MetaModel::take_fragment(std::unique_lock<std::mutex>&, RegisteredFragment f,
                              std::vector<RegisteredFragment>& taken) {
  const std::string& path = f.meta.frag_path();
  if (paths_.contains(path)) {
    ++repeats_[path];
    return;
  }
  paths_[path] = true;
  // Taken fragments and compaction outputs draw on the same counter, so the order compares across
  // sources. Repeats have returned by now and use up no number.
  f.order = next_order_++;
  registrations_.push_back(f);
  // Only delta fragments join a shard's list. Base and import fragments arrive with shard id 0 and
  // are kept just in the overall registrations.
  if (f.source == FragSource::kDelta) {
    // A shard the model was never given (added by a direct AddShard) is
    // recorded but never handed out: it has no request to hand.
    auto [it, fresh] = shards_.try_emplace(f.shard_id);
    if (fresh) it->second.handed = false;
    auto& s = it->second;
    s.fragments.push_back(f);
    // A fragment without a watermark leaves the shard's older one standing. Since repeats return
    // earlier, resending a known fragment does not move the watermark either.
    if (!f.watermark.empty()) s.watermark = f.watermark;
  }
  // The move comes last because `path` refers to the string inside `f`.
  taken.push_back(std::move(f));
}

// Applies one request to the model and builds the reply. Methods without a case here are answered
// with plain success and change nothing. Each case casts to the request type that belongs to its
// method; a mismatch throws std::bad_cast, so a new method needs the right type in its case.
FakeAnswer MetaModel::answer(size_t front, MetaMethod method, const google::protobuf::Message& request) {
  std::vector<RegisteredFragment> taken;
  FragmentListener listener;
  FakeAnswer out = FakeAnswer::success();
  {
    std::unique_lock lock(mu_);
    switch (method) {
      case MetaMethod::kWorkerNodeHeartbeat: {
        const auto& hb = dynamic_cast<const vorn::WorkerNodeHeartbeatRequest&>(request);
        ++heartbeats_[front];
        last_heartbeat_ = hb;
        // The worker is offered each handed shard it did not report. With shards 1 and 2 handed
        // and only 1 reported, the reply adds 2, and it does so on each heartbeat until the worker
        // reports it.
        std::set<uint64_t> reported;
        for (const auto& s : hb.shards()) reported.insert(s.shard_id());
        vorn::WorkerNodeHeartbeatResponse response;
        for (const auto& [id, s] : shards_) {
          if (!s.handed || reported.contains(id)) continue;
          vorn::AddShardRequest* add = response.add_to_add_shards();
          *add = s.request;
          // Overrides the file in the stored request, so that a worker which lost the shard, for
          // instance by a restart, is told to continue after the last registered change file and
          // not from the beginning.
          add->set_cdc_s3_last_file(s.watermark);
        }
        out = FakeAnswer::response(response);
        break;
      }
      case MetaMethod::kAppendDeltaFragMeta: {
        const auto& r = dynamic_cast<const vorn::AppendDeltaFragMetaRequest&>(request);
        for (const auto& m : r.frag_metas()) {
          take_fragment(lock, RegisteredFragment{r.shard_id(), m, r.last_cdc_file(), FragSource::kDelta, front, 0},
                        taken);
        }
        break;
      }
      case MetaMethod::kAppendBaseFragMeta: {
        const auto& r = dynamic_cast<const vorn::AppendBaseFragMetaRequest&>(request);
        for (const auto& m : r.frag_metas()) {
          take_fragment(lock, RegisteredFragment{0, m, {}, FragSource::kBase, front, 0}, taken);
        }
        break;
      }
      case MetaMethod::kFinishCompactFragments: {
        const auto& r = dynamic_cast<const vorn::FinishCompactFragRequest&>(request);
        compactions_.push_back(r);
        auto it = shards_.find(r.shard().shard_id());
        // For a shard the model does not know, the request is still kept in
        // finished_compactions(), but its outputs are not registered.
        if (it == shards_.end()) break;
        auto& frags = it->second.fragments;
        std::set<std::string> inputs;
        for (const auto& m : r.input_frags()) inputs.insert(m.frag_path());
        // The outputs go where the first input stood. With fragments a, b, c, d, inputs b and c
        // and output x, the loop finds position 1, the erase leaves a, d, and the insert gives a,
        // x, d. If no input is found, the position stays at the end and the outputs are appended.
        size_t at = frags.size();
        std::string watermark;
        for (size_t i = 0; i < frags.size(); ++i) {
          if (!inputs.contains(frags[i].meta.frag_path())) continue;
          at = std::min(at, i);
          // Overwritten at each match, so the outputs carry the watermark of the last input in
          // list order. The shard's own watermark is not touched by a compaction.
          watermark = frags[i].watermark;
        }
        std::erase_if(frags, [&](const RegisteredFragment& f) { return inputs.contains(f.meta.frag_path()); });
        at = std::min(at, frags.size());
        std::vector<RegisteredFragment> outputs;
        for (const auto& m : r.output_frags()) {
          // An output whose path is already known is counted as a repeat and not inserted, so a
          // compaction reported twice does not put its result in the shard twice.
          if (paths_.contains(m.frag_path())) {
            ++repeats_[m.frag_path()];
            continue;
          }
          paths_[m.frag_path()] = true;
          RegisteredFragment f{r.shard().shard_id(), m, watermark, FragSource::kCompaction, front, next_order_++};
          registrations_.push_back(f);
          outputs.push_back(f);
          taken.push_back(f);
        }
        frags.insert(frags.begin() + static_cast<std::ptrdiff_t>(at), outputs.begin(), outputs.end());
        break;
      }
      case MetaMethod::kFinishImportPartitionBuild: {
        const auto& r = dynamic_cast<const vorn::FinishImportPartitionBuildRequest&>(request);
        imports_.push_back(r);
        for (const auto& m : r.frag_metas()) {
          take_fragment(lock, RegisteredFragment{0, m, {}, FragSource::kImport, front, 0}, taken);
        }
        break;
      }
    }
    // Copied under the lock, as set_listener may replace it at any time. It is called below with
    // the lock released, because a listener that asks the model for something would otherwise
    // deadlock on the non-recursive mutex.
    listener = listener_;
  }
  if (listener) {
    for (const auto& f : taken) listener(f);
  }
  return out;
}

namespace {

// One WorkerService call, bounded; the response decoded into `Resp`.
template <typename Resp>
Result<vorn::ErrorCode> worker_call(const std::string& worker, const std::string& method,
                                    const google::protobuf::Message& request) {
  auto channel = ::grpc::CreateChannel(worker, ::grpc::InsecureChannelCredentials());
  ::grpc::GenericStub stub(channel);
  ::grpc::ClientContext context;
  // The deadline of 20 s is what normally ends a call that hangs. The 30 s wait below is a second
  // bound, in case the callback has still not come.
  context.set_deadline(std::chrono::system_clock::now() + 20s);
  const ::grpc::ByteBuffer body = vorn::grpc::to_byte_buffer(request.SerializeAsString());
  ::grpc::ByteBuffer reply;
  // Shared with the callback, so the promise lives until set_value has returned, even if this
  // function is already leaving.
  auto done = std::make_shared<std::promise<::grpc::Status>>();
  auto status_future = done->get_future();
  stub.UnaryCall(&context, "/vorn.WorkerService/" + method, ::grpc::StubOptions(), &body, &reply,
                 [done](::grpc::Status s) { done->set_value(std::move(s)); });
  if (status_future.wait_for(30s) != std::future_status::ready) {
    context.TryCancel();
    // After the cancel the callback must still be awaited: the call uses the context, the request
    // body and the reply buffer, which all live on this stack frame.
    status_future.wait();
    return Error(ErrorKind::kRemote, fmt::format("{} to {} did not end within 30 s", method, worker));
  }
  const ::grpc::Status status = status_future.get();
  if (!status.ok()) {
    return Error(ErrorKind::kRemote, fmt::format("{} to {} failed: status {} {}", method, worker,
                                                 static_cast<int>(status.error_code()), status.error_message()));
  }
  Resp response;
  auto bytes = vorn::grpc::from_byte_buffer(reply);
  if (!bytes || !response.ParseFromString(*bytes)) {
    return Error(ErrorKind::kDataCorruption, fmt::format("{} from {}: the response does not decode", method, worker));
  }
  // This is the worker's own verdict. An Error from this function means that the call or its
  // decoding failed, so callers have to check both the Result and the code inside it.
  return response.status();
}

}  // namespace

// Asks a worker to compact all fragments the shard has at this moment. The returned code is only
// the reply to the request; the shard's list changes when a FinishCompactFragments request reaches
// answer().
Result<vorn::ErrorCode> MetaModel::compact(const std::string& worker, uint64_t shard_id, vorn::CompactKind kind) {
  vorn::CompactFragRequest req;
  {
    // Released before the RPC goes out. A worker that reports to a front while this call is open
    // needs the same mutex in answer(), and would be stuck behind it.
    std::lock_guard lock(mu_);
    auto it = shards_.find(shard_id);
    if (it == shards_.end()) return Error(ErrorKind::kNotFound, fmt::format("no shard {} in the model", shard_id));
    const auto& s = it->second;
    *req.mutable_shard() = s.request.shard();
    req.set_table_id(s.request.index_info().table_id());
    req.set_index_id(s.request.index_info().index_id());
    req.set_seq(++compaction_seq_);
    // Counts in the clock's own ticks, which are nanoseconds with libstdc++ and differ with other
    // libraries.
    req.set_timestamp(static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
    req.set_leader_term("local-stack");
    for (const auto& f : s.fragments) *req.add_input_frags() = f.meta;
    *req.mutable_upload_location() = s.request.upload_location();
    req.set_compact_type(kind);
    req.set_worker(worker);
  }
  return worker_call<vorn::CompactFragResponse>(worker, "CompactFragments", req);
}

Result<vorn::ErrorCode> MetaModel::import_write(const std::string& worker, const vorn::ImportWriteRequest& request) {
  return worker_call<vorn::ImportWriteResponse>(worker, "ImportWrite", request);
}

Result<vorn::ErrorCode> MetaModel::add_shard_rpc(const std::string& worker, const vorn::AddShardRequest& request) {
  return worker_call<vorn::AddShardResponse>(worker, "AddShard", request);
}

// ---- fronts ----

Result<std::unique_ptr<MetaFront>> MetaFront::start(std::shared_ptr<MetaModel> model, size_t id, int port,
                                                    std::string etcd_endpoint, std::filesystem::path dir) {
  auto service = FakeMetaService::start(port);
  if (!service.ok()) return std::move(service).error();
  std::unique_ptr<MetaFront> front(new MetaFront());
  front->model_ = std::move(model);
  front->id_ = id;
  front->etcd_endpoint_ = std::move(etcd_endpoint);
  front->dir_ = std::move(dir);
  front->service_ = std::move(*service);
  // The responders keep this raw pointer. It stays good because the front lives on the heap and
  // only its unique_ptr moves, and because the destructor stops the service before the members go.
  MetaFront* self = front.get();
  for (MetaMethod m : vorn::grpc::kAllMetaMethods) {
    front->service_->set_responder(m, [self, m](const google::protobuf::Message& request) {
      std::optional<MetaFault> fault;
      {
        std::lock_guard lock(self->mu_);
        // Each request uses up one fault of its method, oldest first; with none queued the model
        // answers. The lock covers only the queue, so requests do not wait here for each other's
        // model work.
        auto& q = self->faults_[m];
        if (!q.empty()) {
          fault = std::move(q.front());
          q.erase(q.begin());
        }
      }
      if (!fault) return self->model_->answer(self->id_, m, request);
      // With `apply` set, the model records the request although the caller gets the fault, as
      // when a reply is lost on the way. If the caller then sends the same fragments again, they
      // show up in repeats().
      if (fault->apply) self->model_->answer(self->id_, m, request);
      return std::move(fault->answer);
    });
  }
  return front;
}

MetaFront::~MetaFront() {
  resign();
  stop();
}

// Stops the gRPC service only. A running campaign goes on, so the election key can still name this
// endpoint while nothing answers there; resign() is the call that gives up the leadership.
void MetaFront::stop() { service_->stop(); }
Status MetaFront::restart() { return service_->restart(); }
int MetaFront::port() const { return service_->port(); }
std::string MetaFront::endpoint() const { return service_->endpoint(); }

// Runs `etcdctl elect` as a child process, which holds the leadership for as long as it lives, so
// on success it is left running in campaign_. An earlier campaign of this front is ended first. On
// failure the child is stopped and its log goes into the error.
Status MetaFront::campaign(std::chrono::milliseconds bound) {
  resign();
  auto child = ChildProcess::spawn({"etcdctl", "--endpoints=" + etcd_endpoint_, "elect", kElectionKey, endpoint()},
                                   dir_ / fmt::format("campaign-{}.log", id_));
  if (!child.ok()) return std::move(child).error();
  campaign_.emplace(std::move(*child));
  // Leader when the oldest key under the prefix holds our value.
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    auto out = run_etcdctl(etcd_endpoint_, {"get", kElectionKey, "--prefix", "--print-value-only", "--limit=1",
                                            "--sort-by=CREATE", "--order=ASCEND"},
                           dir_, 5s);
    // A failed or slow etcdctl call counts as not elected yet, and the loop tries again until the
    // bound.
    if (out.ok() && out->exit_code == 0 && out->output.find(endpoint()) != std::string::npos) return {};
    // Once the child has exited, no more waiting can make this front the leader.
    if (!campaign_->running()) break;
    std::this_thread::sleep_for(100ms);
  }
  std::string log = read_file(dir_ / fmt::format("campaign-{}.log", id_));
  resign();
  return Error(ErrorKind::kOther, fmt::format("front {} did not become the leader within {} ms: {}", id_,
                                              bound.count(), log));
}

void MetaFront::resign() {
  if (campaign_) {
    campaign_->stop(5s);
    campaign_.reset();
  }
}

bool MetaFront::campaigning() { return campaign_.has_value() && campaign_->running(); }

void MetaFront::push_fault(MetaMethod method, MetaFault fault) {
  std::lock_guard lock(mu_);
  faults_[method].push_back(std::move(fault));
}

// ---- the worker process ----

std::string worker_config(const WorkerOptions& o) {
  // An empty address is written when no status port is set.
  std::string status = o.status_port > 0 ? fmt::format("http://127.0.0.1:{}", o.status_port) : "";
  // The values go between the quotes as they are, so they must hold no quotes or backslashes.
  // Path-style addressing keeps the bucket in the URL path, since a bucket name cannot be put as a
  // subdomain in front of an IP address. The arguments must stay in the order of the placeholders.
  return fmt::format(
      "# Written by the local stack for one worker run.\n"
      "[s3]\nendpoint = \"{}\"\nregion = \"us-east-1\"\naccess_key = \"{}\"\nsecret_key = \"{}\"\n"
      "use_path_style = true\n\n"
      "[frag_writer]\nlocal_data_path = \"{}\"\nindex_num_threads = {}\nindex_mem_budget = \"{}\"\n"
      "index_flush_interval = \"{}\"\nindex_flush_size_limit = \"{}\"\n\n"
      "[server]\ngrpc_address = \"http://127.0.0.1:{}\"\nstatus_addr = \"{}\"\nheartbeat_interval = \"{}\"\n"
      "cdc_s3_flush_interval = \"{}\"\nplax_addr = \"{}\"\n",
      o.s3_endpoint, o.access_key, o.secret_key, (o.dir / "data").string(), o.index_num_threads,
      o.index_mem_budget, o.index_flush_interval, o.index_flush_size_limit, o.grpc_port, status,
      o.heartbeat_interval, o.cdc_s3_flush_interval, o.plax_url);
}

// Ends a process still held from before, so one object runs at most one worker. The config is
// written anew each time, while the data folder is left as it is, so a second start finds what the
// first run stored.
Status WorkerProcess::start() {
  kill();
  std::error_code ec;
  std::filesystem::create_directories(options_.dir, ec);
  if (ec) return Error(ErrorKind::kIo, fmt::format("Creating {} failed: {}", options_.dir.string(), ec.message()));
  write_file(config_path(), worker_config(options_));
  auto child = ChildProcess::spawn({options_.binary.string(), "--config", config_path().string()}, log());
  if (!child.ok()) return std::move(child).error();
  child_.emplace(std::move(*child));
  return {};
}

// Gives -1 if no process is held. The child stays held afterwards, so its pid can still be read
// and a process that outlives the bound can be ended with kill().
std::optional<int> WorkerProcess::interrupt_and_wait(std::chrono::milliseconds bound) {
  if (!child_) return -1;
  if (child_->running()) ::kill(child_->pid(), SIGINT);
  return child_->wait(bound);
}

void WorkerProcess::kill() {
  if (!child_) return;
  // The leading :: is needed, since inside this class a plain `kill` names the member function,
  // which takes no arguments.
  if (child_->running()) ::kill(child_->pid(), SIGKILL);
  child_->wait(10s);
  child_.reset();
}

bool WorkerProcess::running() { return child_.has_value() && child_->running(); }
pid_t WorkerProcess::pid() const { return child_ ? child_->pid() : -1; }
std::string WorkerProcess::log_text() const { return read_file(log()); }
std::string WorkerProcess::grpc_address() const { return fmt::format("127.0.0.1:{}", options_.grpc_port); }

// Reads the whole log again on each round, so a line written before the call is found too. With a
// bound of zero the loop is not entered and the answer is false.
bool WorkerProcess::wait_for_line(const std::string& needle, std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    if (log_text().find(needle) != std::string::npos) return true;
    // The worker may write the line and exit between the read above and this check, so the log is
    // read a last time before giving up.
    if (!running()) return log_text().find(needle) != std::string::npos;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// ---- the stack ----

struct LocalStack::Io {
  // Declared before the client, so that it is destroyed after it: members go in reverse order.
  TestRuntime runtime{1};
  std::unique_ptr<common::s3::S3Client> client;
};

// Each step relies on those before it: the placement service and the fronts need etcd's endpoint.
// An early return destroys the half-built stack, whose destructor calls stop(), so whatever did
// start is shut down again.
Result<std::unique_ptr<LocalStack>> LocalStack::start(LocalStackOptions options) {
  if (options.dir.empty()) return Error(ErrorKind::kInvalidInput, "the local stack needs a folder");
  std::unique_ptr<LocalStack> stack(new LocalStack(std::move(options)));
  const auto& dir = stack->options_.dir;
  std::error_code ec;
  std::filesystem::create_directories(stack->s3_data_dir(), ec);
  std::filesystem::create_directories(dir / "etcd", ec);
  if (ec) return Error(ErrorKind::kIo, fmt::format("Creating folders below {} failed: {}", dir.string(), ec.message()));

  if (stack->options_.ports) {
    stack->ports_ = *stack->options_.ports;
  } else {
    auto ports = free_ports();
    if (!ports.ok()) return std::move(ports).error();
    stack->ports_ = *ports;
  }
  // Also covers the two worker ports, although no worker is started here. A clash is thus reported
  // by the name of the service before any server runs.
  if (auto taken = first_taken_port(named_ports(stack->ports_))) {
    return Error(ErrorKind::kIo, port_in_use_message(*taken));
  }
  const StackPorts& p = stack->ports_;

  auto etcd = Etcd::start({dir / "etcd", p.etcd_client, p.etcd_peer});
  if (!etcd.ok()) return std::move(etcd).error().context("Starting etcd failed");
  stack->etcd_ = std::make_unique<Etcd>(std::move(*etcd));

  auto s3 = S3rver::start(stack->s3_data_dir().string(), stack->options_.buckets, 30s, {}, p.s3,
                          stack->options_.s3_log_requests);
  if (!s3.ok()) return std::move(s3).error().context("Starting s3rver failed");
  stack->s3rver_ = std::make_unique<S3rver>(std::move(*s3));

  Status plax = stack->restart_plax();
  if (!plax.ok()) return std::move(plax).error();

  stack->model_ = std::make_shared<MetaModel>();
  auto front = MetaFront::start(stack->model_, 0, p.meta, stack->etcd_->endpoint(), dir);
  if (!front.ok()) return std::move(front).error().context("Starting the meta service failed");
  stack->fronts_.push_back(std::move(*front));
  // The first front leads before start returns, so a worker started afterwards finds a leader in
  // etcd.
  Status won = stack->fronts_[0]->campaign();
  if (!won.ok()) return std::move(won).error();

  stack->io_ = std::make_unique<Io>();
  common::s3::S3ClientOptions s3_options;
  s3_options.endpoint = stack->s3_endpoint();
  s3_options.region = "us-east-1";
  s3_options.access_key = S3rver::kAccessKey;
  s3_options.secret_key = S3rver::kSecretKey;
  stack->io_->client = std::make_unique<common::s3::S3Client>(std::move(s3_options));
  return stack;
}

LocalStack::LocalStack(LocalStackOptions options) : options_(std::move(options)) {}

LocalStack::~LocalStack() { stop(); }

// Can be called more than once, and on a stack that is only partly started. The fronts go first,
// while etcd is still there for them to resign from; the placement service goes before etcd, its
// upstream. The model is kept, so what the workers registered can be read after the stop.
void LocalStack::stop() {
  for (auto& f : fronts_) {
    f->resign();
    f->stop();
  }
  fronts_.clear();
  io_.reset();
  if (plax_) plax_->stop();
  plax_.reset();
  if (s3rver_) s3rver_->stop();
  s3rver_.reset();
  if (etcd_) etcd_->stop();
  etcd_.reset();
}

std::string LocalStack::s3_endpoint() const { return fmt::format("http://127.0.0.1:{}", ports_.s3); }
std::string LocalStack::plax_url() const { return fmt::format("http://127.0.0.1:{}", ports_.plax); }

void LocalStack::stop_plax() {
  if (plax_) plax_->stop();
}

// Starts again on the same port, so the URL given to running workers stays right. The old service
// has to be stopped first to free that port.
Status LocalStack::restart_plax() {
  if (plax_) plax_->stop();
  plax_.reset();
  FakePlaxOptions o;
  o.port = ports_.plax;
  o.upstream = etcd_->endpoint();
  auto started = FakePlax::start(o);
  if (!started.ok()) return std::move(started).error().context("Starting the placement service failed");
  plax_ = std::move(*started);
  return {};
}

// The new front shares the model, so it sees the same shards and fragments. Its id is its index,
// which the per-front counters use. It does not campaign by itself. The returned pointer stays
// valid when more fronts are added, as the vector holds unique_ptrs, but not beyond stop().
Result<MetaFront*> LocalStack::add_front() {
  auto front = MetaFront::start(model_, fronts_.size(), 0, etcd_->endpoint(), options_.dir);
  if (!front.ok()) return std::move(front).error();
  fronts_.push_back(std::move(*front));
  return fronts_.back().get();
}

namespace {

// In optionals: the runtime's futures need a value type with a default.
boost::asio::awaitable<std::optional<Result<std::string>>> get_task(const common::s3::S3Client* c,
                                                                    std::string bucket, std::string key) {
  // The coroutine takes both strings by value, so that its frame owns them while it is suspended;
  // references could outlive the caller's arguments.
  auto r = co_await c->get_object_bytes(std::move(bucket), std::move(key));
  co_return std::optional<Result<std::string>>(std::move(r));
}

}  // namespace

// Works on the server's data folder and not through the S3 client, whereas get_object reads over
// the S3 endpoint.
Status LocalStack::put_object(const std::string& bucket, const std::string& key, const std::string& body) {
  return place_object(s3_data_dir().string(), bucket, key, body);
}

Result<std::string> LocalStack::get_object(const std::string& bucket, const std::string& key) {
  auto r = io_->runtime.run(get_task(io_->client.get(), bucket, key), 30s);
  // Three layers come back: the outer optional from the runtime, the inner one from the task, and
  // the Result of the S3 call. Only the first two are turned into the timeout error; an S3 failure
  // is passed on as it is.
  if (!r || !*r) return Error(ErrorKind::kRemote, fmt::format("GetObject {}/{} did not end within 30 s", bucket, key));
  return std::move(**r);
}

std::vector<std::filesystem::path> LocalStack::log_files() const {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  // With the error code form a missing folder gives an empty list instead of an exception.
  for (const auto& e : std::filesystem::recursive_directory_iterator(options_.dir, ec)) {
    if (e.path().extension() == ".log") out.push_back(e.path());
  }
  return out;
}

// The name only selects the worker's folder. The ports are the same for each name, so a caller
// that runs two workers at once must change them for one of the two.
WorkerOptions LocalStack::worker_options(const std::string& name) const {
  WorkerOptions o;
  o.binary = options_.worker_binary;
  o.dir = options_.dir / name;
  o.s3_endpoint = s3_endpoint();
  o.plax_url = plax_url();
  o.grpc_port = ports_.worker_grpc;
  o.status_port = ports_.worker_status;
  return o;
}

// ---- the text table ----

vorn::AddShardRequest text_shard(uint64_t shard_id, std::string start_key, std::string end_key,
                                 std::string cdc_bucket, std::string cdc_prefix, std::string frag_bucket,
                                 std::string frag_prefix) {
  vorn::AddShardRequest r;
  r.mutable_shard()->set_shard_id(shard_id);
  r.mutable_shard()->set_start_key(std::move(start_key));
  r.mutable_shard()->set_end_key(std::move(end_key));
  r.mutable_shard()->set_epoch(1);
  // cdc_line writes the same database, table and column names, so the two have to be changed
  // together.
  auto* table = r.mutable_table_info();
  table->set_table_id(1);
  table->set_table_name("t");
  table->set_database_name("d");
  table->set_is_clustered(true);
  auto* pk = table->add_columns();
  pk->set_column_id(1);
  pk->set_column_name("id");
  pk->set_type(8);  // LongLong
  pk->set_is_primary_key(true);
  // Adding a second column leaves `pk` valid, because protobuf keeps repeated messages behind
  // pointers and does not move them as the list grows.
  auto* body = table->add_columns();
  body->set_column_id(2);
  body->set_column_name("body");
  body->set_type(15);  // Varchar
  // The table id has to match the one in the table info; compact() takes both of its ids from the
  // index info.
  r.mutable_index_info()->set_table_id(1);
  r.mutable_index_info()->set_index_id(2);
  r.mutable_index_info()->set_index_name("ft_body");
  r.mutable_index_info()->set_index_type(vorn::FullText);
  *r.mutable_index_info()->add_columns() = *body;
  r.mutable_cdc_location()->set_bucket(std::move(cdc_bucket));
  r.mutable_cdc_location()->set_prefix(std::move(cdc_prefix));
  r.mutable_upload_location()->set_bucket(std::move(frag_bucket));
  r.mutable_upload_location()->set_prefix(std::move(frag_prefix));
  return r;
}

// Twenty digits hold the largest uint64_t, so sorting the keys as text sorts them by number: 9
// comes before 10. The prefix is put in front unchanged and must bring its own slash.
std::string cdc_object_key(const std::string& prefix, uint64_t seq) { return fmt::format("{}CDC{:020}.json", prefix, seq); }

std::string cdc_line(const std::string& type, const std::string& handle, int64_t id, const std::string& body,
                     uint64_t commit_ts) {
  // The body goes in as a JSON string: escape what JSON needs escaped.
  std::string escaped;
  for (char c : body) {
    if (c == '"' || c == '\\') {
      escaped += '\\';
      escaped += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      escaped += fmt::format("\\u{:04x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
    } else {
      escaped += c;
    }
  }
  // Doubled braces stand for single ones in a fmt string. The row's id is written as a string, the
  // outer one as a number. The handle is base64-encoded since it may hold bytes that JSON text
  // cannot carry, while `type` goes in unescaped.
  return fmt::format(
      R"({{"id":{},"database":"d","table":"t","type":"{}","data":[{{"id":"{}","body":"{}"}}],"_zedo":{{"commitTs":{},"rowkey":"{}"}}}})",
      id, type, id, escaped, commit_ts, codec::base64_encode(handle));
}

}  // namespace vorn::testing
