#include "vorn_shard/utils/meta_client/meta_client.h"

#include <functional>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/fake_meta_service/fake_meta_service.h"
#include "testing/runtime/test_runtime.h"
#include "testing/ports/ports.h"
#include "vorn_grpc/lib/debug_form.h"

namespace vorn::shard::utils {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;
using vorn::grpc::GrpcCode;
using vorn::grpc::MetaMethod;
using vorn::testing::FakeAnswer;
using vorn::testing::FakeMetaService;
using vorn::testing::TestRuntime;

// How the meta service treats the call.
enum class Peer { kRefused, kStatus9, kAnswer0, kAnswer16, kAnswer99 };

vorn::FinishCompactFragRequest compact_request() {
  vorn::FinishCompactFragRequest r;
  r.set_addr("10.1.1.1:9000");
  r.mutable_shard()->set_shard_id(3);
  r.set_table_id(5);
  r.set_seq(11);
  r.add_input_frags()->set_frag_path("p/t_5/i_6/f_1");
  return r;
}

// What the caller gets: the response's status, or the error's chain.
struct Outcome {
  std::optional<int> response_status;  // set for a response handed back
  std::vector<std::string> chain;      // empty when the operation succeeded
};

class GrpcMetaClientTest : public ::testing::Test {
 public:
  void SetUp() override {
    auto started = FakeMetaService::start();
    ASSERT_TRUE(started.ok()) << started.error().to_string();
    fake_ = std::move(started).value();
  }

  GrpcMetaClient client_for(Peer peer) {
    std::string endpoint = fake_->endpoint();
    if (peer == Peer::kRefused) {
      // Held for the test's length: no other test's server can take it.
      auto hold = vorn::testing::PortHold::take_free();
      EXPECT_TRUE(hold.ok());
      endpoint = fmt::format("127.0.0.1:{}", hold.ok() ? hold->port() : 1);
      if (hold.ok()) refused_.push_back(std::move(*hold));
    }
    auto c = vorn::grpc::MetaServiceClient::connect("http://" + endpoint);
    EXPECT_TRUE(c.ok()) << c.error().to_string();
    return GrpcMetaClient(std::move(c).value());
  }

  // Scripts `method`'s next answer for `peer` with a response of type Resp.
  template <typename Resp>
  void script(MetaMethod method, Peer peer) {
    Resp resp;
    switch (peer) {
      case Peer::kRefused: return;
      case Peer::kStatus9:
        fake_->push_answer(method, FakeAnswer::status(GrpcCode::kFailedPrecondition, "not leader"));
        return;
      case Peer::kAnswer0: break;
      case Peer::kAnswer16: resp.set_status(vorn::FragRangeMismatch); break;
      case Peer::kAnswer99: resp.set_status(static_cast<vorn::ErrorCode>(99)); break;
    }
    fake_->push_answer(method, FakeAnswer::response(resp));
  }

  // Runs `op` to its end (Result has no empty state, so it travels in an
  // optional through the future).
  template <typename T>
  T run(boost::asio::awaitable<T> op) {
    auto wrapped = [](boost::asio::awaitable<T> op) -> boost::asio::awaitable<std::optional<T>> {
      co_return co_await std::move(op);
    };
    auto r = runtime_.run(wrapped(std::move(op)));
    EXPECT_TRUE(r.has_value()) << "the operation did not end";
    if (!r || !*r) return T(base::Error("did not end"));
    return std::move(**r);
  }

  TestRuntime runtime_;
  std::unique_ptr<FakeMetaService> fake_;
  std::vector<vorn::testing::PortHold> refused_;
};

Outcome of(const base::Result<vorn::AppendFragMetaResponse>& r) {
  if (r.ok()) return {static_cast<int>(r->status()), {}};
  return {std::nullopt, r.error().chain()};
}
Outcome of(const base::Status& s) {
  if (s.ok()) return {};
  return {std::nullopt, s.error().chain()};
}

const std::string kNotReady = "gRPC status 2 (UNKNOWN): Service was not ready: ";
const std::string kStatus9 = "gRPC status 9 (FAILED_PRECONDITION): not leader";

// The failure table of every operation: the two appends hand back any
// response and pass a status on as it is; the finish calls wrap a status in
// their request's debug form and fail a non-zero answer with its number.
TEST_F(GrpcMetaClientTest, FailureTableOfEveryOperation) {
  const vorn::FinishCompactFragRequest compact = compact_request();
  const std::string compact_form = "FinishCompactFragRequest=" + vorn::grpc::debug_string(compact);
  vorn::FinishImportPartitionBuildRequest built;
  built.set_table_id(7);
  built.set_index_id(8);
  built.set_task_id(9);
  built.set_status(vorn::UnknownError);
  built.set_error_message("disk full");
  const std::string built_form = "FinishPartitionRequest=" + vorn::grpc::debug_string(built);

  struct Op {
    std::string name;
    MetaMethod method;
    std::function<Outcome(GrpcMetaClientTest&, GrpcMetaClient&)> call;
    std::function<void(GrpcMetaClientTest&, Peer)> script;
  };
  std::vector<Op> ops = {
      {"append_base_frag", MetaMethod::kAppendBaseFragMeta,
       [](GrpcMetaClientTest& t, GrpcMetaClient& c) {
         return of(t.run(c.append_base_frag(vorn::AppendBaseFragMetaRequest())));
       },
       [](GrpcMetaClientTest& t, Peer p) {
         t.script<vorn::AppendFragMetaResponse>(MetaMethod::kAppendBaseFragMeta, p);
       }},
      {"append_delta_frag", MetaMethod::kAppendDeltaFragMeta,
       [](GrpcMetaClientTest& t, GrpcMetaClient& c) {
         return of(t.run(c.append_delta_frag(vorn::AppendDeltaFragMetaRequest())));
       },
       [](GrpcMetaClientTest& t, Peer p) {
         t.script<vorn::AppendFragMetaResponse>(MetaMethod::kAppendDeltaFragMeta, p);
       }},
      {"finish_compact_frags", MetaMethod::kFinishCompactFragments,
       [compact](GrpcMetaClientTest& t, GrpcMetaClient& c) {
         return of(t.run(c.finish_compact_frags(compact)));
       },
       [](GrpcMetaClientTest& t, Peer p) {
         t.script<vorn::FinishCompactFragResponse>(MetaMethod::kFinishCompactFragments, p);
       }},
      {"finish_partition_build", MetaMethod::kFinishImportPartitionBuild,
       [](GrpcMetaClientTest& t, GrpcMetaClient& c) {
         return of(t.run(c.finish_partition_build(7, 8, 9, "disk full")));
       },
       [](GrpcMetaClientTest& t, Peer p) {
         t.script<vorn::FinishImportResponse>(MetaMethod::kFinishImportPartitionBuild, p);
       }},
  };

  for (const Op& op : ops) {
    const bool append = op.method == MetaMethod::kAppendBaseFragMeta ||
                        op.method == MetaMethod::kAppendDeltaFragMeta;
    const bool compaction = op.method == MetaMethod::kFinishCompactFragments;
    const std::string& form = compaction ? compact_form : built_form;
    auto failed = [&](int code) {
      return (compaction ? "Finish compact frag failed, status=" : "Finish partition build failed, status=") +
             std::to_string(code) + ". " + form;
    };
    for (Peer peer : {Peer::kRefused, Peer::kStatus9, Peer::kAnswer0, Peer::kAnswer16,
                      Peer::kAnswer99}) {
      SCOPED_TRACE(op.name + " peer case " + std::to_string(static_cast<int>(peer)));
      GrpcMetaClient client = client_for(peer);
      op.script(*this, peer);
      Outcome got = op.call(*this, client);
      switch (peer) {
        case Peer::kRefused:
          if (append) {
            ASSERT_EQ(got.chain.size(), 1u);
            EXPECT_THAT(got.chain[0], StartsWith(kNotReady));
          } else {
            ASSERT_EQ(got.chain.size(), 2u);
            EXPECT_EQ(got.chain[0], form);
            EXPECT_THAT(got.chain[1], StartsWith(kNotReady));
          }
          break;
        case Peer::kStatus9:
          if (append) {
            EXPECT_THAT(got.chain, ElementsAre(kStatus9));
          } else {
            EXPECT_THAT(got.chain, ElementsAre(form, kStatus9));
          }
          break;
        case Peer::kAnswer0:
          EXPECT_TRUE(got.chain.empty());
          if (append) {
            EXPECT_EQ(got.response_status, 0);
          }
          break;
        case Peer::kAnswer16:
        case Peer::kAnswer99: {
          const int code = peer == Peer::kAnswer16 ? 16 : 99;
          if (append) {
            EXPECT_TRUE(got.chain.empty());
            EXPECT_EQ(got.response_status, code);
          } else {
            EXPECT_THAT(got.chain, ElementsAre(failed(code)));
          }
          break;
        }
      }
    }
  }
  // Nothing reached the refused port, so each method saw exactly four calls.
  for (const Op& op : ops) EXPECT_EQ(fake_->requests(op.method).size(), 4u) << op.name;
}

// The import report is built from the arguments: without an error text it is
// Success with an empty message, with one UnknownError carrying it; never a
// fragment. The response's own error_message is ignored.
TEST_F(GrpcMetaClientTest, ImportReportIsBuiltFromItsArguments) {
  GrpcMetaClient client = client_for(Peer::kAnswer0);
  vorn::FinishImportResponse chatty;
  chatty.set_error_message("ignored by the worker");
  fake_->set_default_answer(MetaMethod::kFinishImportPartitionBuild, FakeAnswer::response(chatty));

  EXPECT_TRUE(run(client.finish_partition_build(-4, 8, 18446744073709551615ull, std::nullopt)).ok());
  EXPECT_TRUE(run(client.finish_partition_build(1, 2, 3, std::string("bad row"))).ok());

  auto sent = fake_->decoded_requests<vorn::FinishImportPartitionBuildRequest>(
      MetaMethod::kFinishImportPartitionBuild);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(vorn::grpc::debug_string(sent[0]),
            "FinishImportPartitionBuildRequest { table_id: -4, index_id: 8, "
            "task_id: 18446744073709551615, status: Success, frag_metas: [], error_message: \"\" }");
  EXPECT_EQ(vorn::grpc::debug_string(sent[1]),
            "FinishImportPartitionBuildRequest { table_id: 1, index_id: 2, task_id: 3, "
            "status: UnknownError, frag_metas: [], error_message: \"bad row\" }");
  // Wire bytes: table 1, index 2, task 3, status 1, message; no field 5.
  auto raw = fake_->requests(MetaMethod::kFinishImportPartitionBuild);
  EXPECT_EQ(raw[1].bytes, std::string("\x08\x01\x10\x02\x18\x03\x20\x01\x32\x07"
                                      "bad row"));
}

// A copy shares the channel: it keeps working after the original is gone.
TEST_F(GrpcMetaClientTest, CopyOutlivesItsOriginal) {
  std::optional<GrpcMetaClient> original(client_for(Peer::kAnswer0));
  GrpcMetaClient copy = *original;
  original.reset();
  EXPECT_TRUE(run(copy.finish_compact_frags(compact_request())).ok());
}

}  // namespace
}  // namespace vorn::shard::utils
