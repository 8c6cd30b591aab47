/*
 * Plays the placement service over one generic gRPC service. CreateReactor sorts each call by
 * path: unary calls are answered from scripts, responders or defaults, stream calls get a
 * StreamCall, and the rest are refused or relayed upstream. Reactors report requests, stream
 * openings and sent answers to Impl, which stores them under mu and signals changed, while tests
 * script and read the same state through FakePlax. start_plax_cluster starts several fakes and
 * makes them name each other as members.
 */
#include "testing/fake_plax/fake_plax.h"

#include <grpcpp/server_builder.h>

#include <fmt/format.h>

#include "testing/fake_meta_service/fake_answer_call.h"
#include "testing/fake_plax/fake_plax_impl.h"
#include "testing/fake_plax/plax_codec.h"

namespace vorn::testing {
namespace {

using vorn::grpc::GrpcCode;

// A response that holds only the header: what every unary method of the
// service answers when all went well and there is nothing more to say.
FakeAnswer header_only_answer(uint64_t cluster_id) {
  plaxpb::GetMembersResponse answer;  // field 1 is the header in every response
  answer.mutable_header()->set_cluster_id(cluster_id);
  return plax_answer(answer);
}

// The answer of one unary call: recorded first, and a GetMembers request
// that does not decode is refused as the real service would.
FakeAnswer answer_unary_call(FakePlax::Impl& impl, const ::grpc::GenericCallbackServerContext& context,
                             std::string request) {
  // Recording comes before decoding, so a refused request still shows up in calls().
  const PlaxCall call = impl.record_call(context, std::move(request));
  // Bodies of other methods are not decoded here. A refused GetMembers request returns before
  // unary_answer, so it uses up no scripted answer.
  if (call.path == kGetMembersPath) {
    plaxpb::GetMembersRequest decoded;
    base::Status st = plax_codec::decode(call.request, decoded);
    if (!st.ok()) {
      return FakeAnswer::status(GrpcCode::kInternal, "failed to decode GetMembersRequest: " + st.error().to_string());
    }
  }
  return impl.unary_answer(call);
}

}  // namespace

FakeAnswer plax_answer(const google::protobuf::Message& message) {
  // Goes through plax_codec and raw bytes, because FakeAnswer::response encodes with the meta
  // service's codec.
  return FakeAnswer::raw_response(plax_codec::encode(message));
}

::grpc::ServerGenericBidiReactor* FakePlax::Impl::CreateReactor(::grpc::GenericCallbackServerContext* context) {
  const std::string& path = context->method();
  if (auto kind = plax_call_kind(path)) {
    if (*kind == PlaxCallKind::kUnary) {
      // The recording happens inside the callback, once the body has been read, so a unary call
      // that ends without a request is not recorded. The context pointer stays valid because gRPC
      // keeps it until the reactor is done.
      return new_fake_answer_call(
          context, [this, context](std::string request) { return answer_unary_call(*this, *context, std::move(request)); });
    }
    return new_stream_call(this, *kind, context);
  }
  // Recorded before the choice below, so refused and relayed calls both appear in calls().
  record_call(*context);
  // An unknown method of the placement service itself is refused even with an upstream set; only
  // calls to other services are relayed.
  if (is_placement_service(path) || !relay) {
    return new_refused_call(::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED, fmt::format("unknown method {}", path)));
  }
  return relay->relay(context);
}

PlaxCall FakePlax::Impl::record_call(const ::grpc::GenericCallbackServerContext& context, std::string request) {
  PlaxCall call;
  call.path = context.method();
  call.request = std::move(request);
  for (const auto& [k, v] : context.client_metadata()) {
    // The metadata strings are not null-terminated, so they are copied by length.
    std::string key(k.data(), k.size());
    // Leaves out HTTP/2 pseudo-headers and gRPC's own keys. A key such as grpc-timeout is dropped,
    // while x-leader is kept.
    if (key.starts_with(":") || key.starts_with("grpc-")) continue;
    call.metadata.emplace_back(std::move(key), std::string(v.data(), v.size()));
  }
  {
    std::lock_guard lock(mu);
    // Number, count and entry change under one lock, so a reader sees them agree and calls is in
    // arrival order.
    call.arrival = next_arrival++;
    ++call_counts[call.path];
    calls.push_back(call);
  }
  changed.notify_all();
  return call;
}

// Picks the next scripted answer, then the responder, then the path's default, then a bare header.
// A scripted answer is used up, while a default is copied and serves again.
FakeAnswer FakePlax::Impl::unary_answer(const PlaxCall& call) {
  Responder responder;
  {
    std::lock_guard lock(mu);
    if (auto it = scripts.find(call.path); it != scripts.end() && !it->second.empty()) {
      FakeAnswer answer = std::move(it->second.front());
      it->second.pop_front();
      return answer;
    }
    // An empty function stored by set_responder leaves responder empty, so the default applies.
    if (auto it = responders.find(call.path); it != responders.end()) responder = it->second;
    if (!responder) {
      if (auto it = defaults.find(call.path); it != defaults.end()) return it->second;
      return header_only_answer(options.cluster_id);
    }
  }
  return responder(call);  // outside the lock, so that it may read the recordings
}

// Takes one action for each request. The queue is shared by all streams that report here, so
// actions go out in the order requests arrive, not per stream. With none queued the result is a
// default-constructed TsoAction.
TsoAction FakePlax::Impl::tso_request(TsoRecord record) {
  TsoAction action;
  {
    std::lock_guard lock(mu);
    tso_records.push_back(std::move(record));
    if (!tso_actions.empty()) {
      action = std::move(tso_actions.front());
      tso_actions.pop_front();
    }
  }
  changed.notify_all();
  return action;
}

void FakePlax::Impl::tso_answer_sent(const plaxpb::TsoResponse& answer) {
  {
    std::lock_guard lock(mu);
    tso_sent.push_back(answer);
  }
  changed.notify_all();
}

void FakePlax::Impl::stream_message(const std::string& path, StreamMessage message) {
  {
    std::lock_guard lock(mu);
    messages[path].push_back(std::move(message));
  }
  changed.notify_all();
}

// Registers a stream and returns the number that stream_closed needs to remove it. Numbers are
// shared by all paths, so they are unique keys in streams. After two openings and one close on a
// path, opened is 2 and open_now is 1.
uint64_t FakePlax::Impl::stream_opened(const std::string& path, StreamCall* stream) {
  uint64_t number = 0;
  {
    std::lock_guard lock(mu);
    number = next_stream++;
    ++opened[path];
    ++open_now[path];
    // The pointer is raw, so stream_closed must remove the entry before the stream object goes
    // away.
    streams[number] = {path, stream};
  }
  changed.notify_all();
  return number;
}

void FakePlax::Impl::stream_closed(const std::string& path, uint64_t number) {
  {
    std::lock_guard lock(mu);
    --open_now[path];
    streams.erase(number);
  }
  changed.notify_all();
}

base::Result<std::unique_ptr<FakePlax>> FakePlax::start(FakePlaxOptions options) {
  // Address and credentials are taken from the options before these are moved into Impl.
  const std::string address = fmt::format("{}:{}", options.host, options.port);
  auto credentials = options.credentials ? options.credentials : ::grpc::InsecureServerCredentials();
  auto impl = std::make_shared<Impl>(std::move(options));
  if (!impl->options.upstream.empty()) impl->relay = std::make_unique<Relay>(impl->options.upstream);
  ::grpc::ServerBuilder builder;
  // Without this a second server could share the port silently, and a test
  // that restarts a fake on its port would not notice a leftover one.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  // A value of -1 lifts the size limit. gRPC otherwise refuses received messages above 4 MB.
  builder.SetMaxReceiveMessageSize(-1);
  builder.SetMaxSendMessageSize(-1);
  // gRPC writes the chosen port through this pointer when the server is built, so the value is
  // read only after BuildAndStart.
  builder.AddListeningPort(address, credentials, &impl->port);
  builder.RegisterCallbackGenericService(impl.get());
  impl->server = builder.BuildAndStart();
  if (!impl->server || impl->port == 0) {
    return base::Error(base::ErrorKind::kIo, fmt::format("the fake placement service could not listen on {}", address));
  }
  const int port = impl->port;
  // The member entry below contains the real port, which with port 0 is known only once the server
  // has started. Until a cluster or test replaces it, the fake names itself as sole member and
  // leader.
  auto fake = std::unique_ptr<FakePlax>(new FakePlax(std::move(impl), port));
  plaxpb::GetMembersResponse members;
  members.mutable_header()->set_cluster_id(fake->cluster_id());
  *members.add_members() = fake->self_member();
  *members.mutable_leader() = fake->self_member();
  fake->set_members_response(members);
  return fake;
}

FakePlax::~FakePlax() { stop(); }

void FakePlax::stop() {
  {
    // The lock is released before the shutdown, since calls that are ending may need mu to report
    // back.
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  // No grace: streams never end by themselves, and a stop stands for the
  // service going away.
  impl_->server->Shutdown(std::chrono::system_clock::now());
  impl_->server->Wait();
  impl_->server.reset();  // closes the listening socket, so the port can be taken again
}

uint64_t FakePlax::cluster_id() const { return impl_->options.cluster_id; }
std::string FakePlax::endpoint() const {
  const std::string& host = impl_->options.host;
  const bool wildcard = host == "0.0.0.0" || host == "::" || host == "[::]";
  return fmt::format("{}:{}", wildcard ? "127.0.0.1" : host, port_);
}
std::string FakePlax::url() const { return "http://" + endpoint(); }

plaxpb::Member FakePlax::self_member() const {
  plaxpb::Member m;
  m.set_name(fmt::format("plax-{}", port_));
  // The port doubles as the id, which keeps fakes on one host distinct: port 5000 gives the name
  // plax-5000 and the id 5000.
  m.set_member_id(static_cast<uint64_t>(port_));
  m.add_client_urls(url());
  m.add_peer_urls(url());
  return m;
}

void FakePlax::push_answer(std::string_view path, FakeAnswer answer) {
  std::lock_guard lock(impl_->mu);
  impl_->scripts[std::string(path)].push_back(std::move(answer));
}

void FakePlax::set_responder(std::string_view path, Responder responder) {
  std::lock_guard lock(impl_->mu);
  impl_->responders[std::string(path)] = std::move(responder);
}

void FakePlax::set_default_answer(std::string_view path, FakeAnswer answer) {
  std::lock_guard lock(impl_->mu);
  // FakeAnswer has no default constructor, so operator[] would not compile here.
  impl_->defaults.insert_or_assign(std::string(path), std::move(answer));
}

// Decodes the current default answer for GetMembers, so scripted answers and responders do not
// show. If the default is missing or a status, the result is an empty message.
plaxpb::GetMembersResponse FakePlax::members_response() const {
  std::lock_guard lock(impl_->mu);
  plaxpb::GetMembersResponse out;
  auto it = impl_->defaults.find(kGetMembersPath);
  if (it != impl_->defaults.end() && !it->second.is_status()) (void)plax_codec::decode(it->second.bytes(), out);
  return out;
}

void FakePlax::set_members_response(const plaxpb::GetMembersResponse& response) {
  set_default_answer(kGetMembersPath, plax_answer(response));
}

void FakePlax::push_tso_action(TsoAction action) {
  std::lock_guard lock(impl_->mu);
  impl_->tso_actions.push_back(std::move(action));
}

void FakePlax::hold_tso_answers() {
  std::lock_guard lock(impl_->mu);
  impl_->tso_held = true;
}

// Clears the flag first and then pumps the open TSO streams, so that answers withheld so far can
// go out. The lock is dropped in between because tso_answer_sent takes it as well.
void FakePlax::release_tso_answers() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->tso_held = false;
  }
  impl_->for_each_stream(kTsoPath, pump_stream);
}

std::vector<FakePlax::TsoRecord> FakePlax::tso_requests() const {
  std::lock_guard lock(impl_->mu);
  return {impl_->tso_records.begin(), impl_->tso_records.end()};
}

std::vector<plaxpb::TsoResponse> FakePlax::tso_answers() const {
  std::lock_guard lock(impl_->mu);
  return {impl_->tso_sent.begin(), impl_->tso_sent.end()};
}

void FakePlax::set_idle_stream_behaviour(std::string_view path, IdleStreamBehaviour behaviour) {
  std::lock_guard lock(impl_->mu);
  impl_->idle_behaviour.insert_or_assign(std::string(path), std::move(behaviour));
}

std::vector<StreamMessage> FakePlax::stream_messages(std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  // Uses find because operator[] would add an entry for a path that was merely asked about.
  auto it = impl_->messages.find(path);
  return it == impl_->messages.end() ? std::vector<StreamMessage>{} : it->second;
}

size_t FakePlax::kill_streams(std::string_view path, const vorn::grpc::GrpcStatus& status) {
  return impl_->for_each_stream(path, [&](StreamCall& s) { kill_stream(s, status); });
}

namespace {
// The caller must hold mu. A path that was never seen counts as 0, and the transparent comparator
// allows the lookup without building a string.
uint64_t count_of(const std::map<std::string, uint64_t, std::less<>>& m, std::string_view path) {
  auto it = m.find(path);
  return it == m.end() ? 0 : it->second;
}
}  // namespace

uint64_t FakePlax::call_count(std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  return count_of(impl_->call_counts, path);
}

uint64_t FakePlax::streams_opened(std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  return count_of(impl_->opened, path);
}

uint64_t FakePlax::streams_open(std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  return count_of(impl_->open_now, path);
}

std::vector<PlaxCall> FakePlax::calls() const {
  std::lock_guard lock(impl_->mu);
  return impl_->calls;
}

bool FakePlax::wait_until(const std::function<bool()>& ready, std::chrono::milliseconds bound) const {
  // The predicate is checked before the deadline, so it runs at least once, even with a bound of
  // zero, and once more after the last wait. With a bound of 50 ms and no signals, the checks fall
  // at about 0, 20, 40 and 60 ms, and the last one returns false.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // The predicate reads the fake, so it runs unlocked; the short wait
    // covers a change that lands between the check and the wait.
    std::unique_lock lock(impl_->mu);
    impl_->changed.wait_for(lock, std::chrono::milliseconds(20));
  }
  return true;
}

base::Result<std::vector<std::unique_ptr<FakePlax>>> start_plax_cluster(size_t n, const FakePlaxOptions& options,
                                                                       size_t leader) {
  // Several members cannot share one fixed port, so a port other than 0 is accepted only for n =
  // 1. The leader is an index from 0: with n = 3, a leader of 3 is refused.
  if (n == 0 || leader >= n || (n > 1 && options.port != 0)) {
    return base::Error(base::ErrorKind::kInvalidInput,
                       fmt::format("a fake cluster of {} with leader {} on port {} cannot be started", n, leader,
                                   options.port));
  }
  std::vector<std::unique_ptr<FakePlax>> fakes;
  for (size_t i = 0; i < n; ++i) {
    auto fake = FakePlax::start(options);
    // Returning here destroys the fakes started so far, and their destructors stop them.
    if (!fake.ok()) return std::move(fake).error();
    fakes.push_back(std::move(*fake));
  }
  // Built only after all fakes are up, because each entry needs its fake's port. Setting it
  // replaces the one-member answer that start() installed, so every fake reports the same members
  // and leader.
  plaxpb::GetMembersResponse members;
  members.mutable_header()->set_cluster_id(options.cluster_id);
  for (const auto& f : fakes) *members.add_members() = f->self_member();
  *members.mutable_leader() = fakes[leader]->self_member();
  for (const auto& f : fakes) f->set_members_response(members);
  return fakes;
}

}  // namespace vorn::testing
