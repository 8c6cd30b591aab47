#include "testing/fake_plax/relay.h"

#include <atomic>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/client_callback.h>

namespace vorn::testing {
namespace {

using Metadata = std::vector<std::pair<std::string, std::string>>;

// Headers the gRPC library writes itself on every call; copying them would
// send them twice or be refused.
bool library_header(std::string_view key) {
  return key.starts_with(":") || key.starts_with("grpc-") || key == "user-agent" || key == "te" ||
         key == "content-type" || key == "host";
}

Metadata copy_metadata(const std::multimap<::grpc::string_ref, ::grpc::string_ref>& in) {
  Metadata out;
  for (const auto& [k, v] : in) {
    std::string key(k.data(), k.size());
    if (!library_header(key)) out.emplace_back(std::move(key), std::string(v.data(), v.size()));
  }
  return out;
}

// Both calls of one relayed call. Decisions are made under `mu_` and gRPC
// operations started after it is released, since gRPC may run a reaction on
// the thread that starts an operation.
//
// The upstream call reaches its OnDone (after which nothing may touch it) only
// once both holds are gone: the client-to-upstream hold goes when that
// direction can start no more upstream operation, the upstream-to-client hold
// when the upstream's reads are over. The client's call is finished only after
// the upstream's OnDone, with its status.
class RelayCall final : public ::grpc::ServerGenericBidiReactor {
 public:
  RelayCall(::grpc::GenericStub& stub, ::grpc::GenericCallbackServerContext* server_ctx)
      : server_ctx_(server_ctx), client_ctx_(::grpc::ClientContext::FromServerContext(*server_ctx)),
        upstream_(this) {
    for (const auto& [k, v] : copy_metadata(server_ctx->client_metadata())) client_ctx_->AddMetadata(k, v);
    stub.PrepareBidiStreamingCall(client_ctx_.get(), server_ctx->method(), ::grpc::StubOptions(), &upstream_);
    upstream_.AddMultipleHolds(2);
    upstream_.StartRead(&down_);
    upstream_.StartCall();
    StartRead(&up_buffer_);
  }

  // Client to upstream.
  void OnReadDone(bool ok) override {
    {
      std::lock_guard lock(mu_);
      if (up_ == Up::kOver) return;
      up_ = ok ? Up::kWriting : Up::kOver;
    }
    if (ok) {
      upstream_.StartWrite(&up_buffer_);
    } else {
      upstream_.StartWritesDone();  // half-close, or the client went away (OnCancel follows)
      upstream_.RemoveHold();
    }
  }
  void upstream_write_done(bool ok) {
    bool more = false;
    {
      std::lock_guard lock(mu_);
      more = ok && !upstream_ended_;
      up_ = more ? Up::kReading : Up::kOver;
    }
    if (more) {
      StartRead(&up_buffer_);
    } else {
      upstream_.RemoveHold();
    }
  }

  // Upstream to client.
  void upstream_initial_metadata(bool ok) {
    if (ok) {
      {
        std::lock_guard lock(mu_);
        for (auto& [k, v] : copy_metadata(client_ctx_->GetServerInitialMetadata())) {
          server_ctx_->AddInitialMetadata(k, v);
        }
      }
      // Started before a message may go down: a write would send (empty)
      // initial metadata of its own first.
      StartSendInitialMetadata();
    }
    bool write_now = false;
    {
      std::lock_guard lock(mu_);
      md_known_ = true;
      write_now = message_waiting_;
      message_waiting_ = false;
    }
    if (write_now) StartWrite(&down_);
  }
  void upstream_read_done(bool ok) {
    if (!ok) {
      // The upstream call is over: nothing more comes down, and a client that
      // sends nothing more must not keep it from its OnDone.
      bool release_up = false;
      {
        std::lock_guard lock(mu_);
        upstream_ended_ = true;
        if (up_ == Up::kReading) {
          up_ = Up::kOver;
          release_up = true;
        }
      }
      if (release_up) upstream_.RemoveHold();
      upstream_.RemoveHold();
      return;
    }
    {
      std::lock_guard lock(mu_);
      if (!md_known_) {
        message_waiting_ = true;  // the upstream's initial metadata goes first
        return;
      }
    }
    StartWrite(&down_);
  }
  void OnWriteDone(bool ok) override {
    if (ok) {
      upstream_.StartRead(&down_);
    } else {
      client_ctx_->TryCancel();  // the client is gone
      upstream_.RemoveHold();
    }
  }

  void upstream_done(const ::grpc::Status& status) {
    {
      std::lock_guard lock(mu_);
      for (const auto& [k, v] : copy_metadata(client_ctx_->GetServerTrailingMetadata())) {
        server_ctx_->AddTrailingMetadata(k, v);
      }
    }
    Finish(status);
    release();
  }

  void OnCancel() override { client_ctx_->TryCancel(); }
  void OnDone() override { release(); }

 private:
  class Upstream final : public ::grpc::ClientBidiReactor<::grpc::ByteBuffer, ::grpc::ByteBuffer> {
   public:
    explicit Upstream(RelayCall* call) : call_(call) {}
    void OnReadInitialMetadataDone(bool ok) override { call_->upstream_initial_metadata(ok); }
    void OnReadDone(bool ok) override { call_->upstream_read_done(ok); }
    void OnWriteDone(bool ok) override { call_->upstream_write_done(ok); }
    void OnWritesDoneDone(bool) override {}
    void OnDone(const ::grpc::Status& status) override { call_->upstream_done(status); }

   private:
    RelayCall* call_;
  };

  // The client-to-upstream direction: a server read pending, an upstream
  // write pending (or about to start), or over.
  enum class Up { kReading, kWriting, kOver };

  void release() {
    if (done_.fetch_add(1) == 1) delete this;
  }

  ::grpc::GenericCallbackServerContext* server_ctx_;
  std::unique_ptr<::grpc::ClientContext> client_ctx_;
  Upstream upstream_;
  ::grpc::ByteBuffer up_buffer_;  // read from the client, written upstream
  ::grpc::ByteBuffer down_;       // read from upstream, written to the client
  std::mutex mu_;
  Up up_ = Up::kReading;
  bool upstream_ended_ = false;
  bool md_known_ = false;
  bool message_waiting_ = false;
  std::atomic<int> done_{0};  // server OnDone and upstream OnDone
};

::grpc::ChannelArguments unlimited_messages() {
  ::grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(-1);
  args.SetMaxSendMessageSize(-1);
  return args;
}

}  // namespace

Relay::Relay(const std::string& upstream)
    : channel_(::grpc::CreateCustomChannel(upstream, ::grpc::InsecureChannelCredentials(), unlimited_messages())),
      stub_(channel_) {}

::grpc::ServerGenericBidiReactor* Relay::relay(::grpc::GenericCallbackServerContext* context) {
  return new RelayCall(stub_, context);
}

}  // namespace vorn::testing
