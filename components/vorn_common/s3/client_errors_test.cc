// The failure classes of requests and the object's Last-Modified time, as
// callers that retry some failures and not others see them.
#include <chrono>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/runtime/test_runtime.h"
#include "testing/s3/fake_http_server.h"
#include "testing/temp_dir/temp_dir.h"
#include "vorn_common/s3/client.h"
#include "vorn_common/s3/transfer.h"
#include "vorn_system/async/task.h"

namespace vorn::common::s3 {
namespace {

using testing::FakeHttpServer;
using testing::FakeReply;

std::shared_ptr<const S3Client> client_for(const FakeHttpServer& server,
                                           std::chrono::milliseconds idle = std::chrono::milliseconds(200),
                                           std::size_t upload_piece_bytes = kUploadPieceBytes) {
  S3ClientOptions o;
  o.endpoint = server.endpoint();
  o.region = "eu-west-1";
  o.access_key = "AK";
  o.secret_key = "SK";
  o.timeouts.idle = idle;
  o.upload_piece_bytes = upload_piece_bytes;
  return std::make_shared<const S3Client>(std::move(o));
}

FakeReply error_reply(unsigned status, std::string body) {
  FakeReply r;
  r.status = status;
  r.body = std::make_shared<const std::string>(std::move(body));
  return r;
}

FakeReply coded(unsigned status, const std::string& code) {
  return error_reply(status, "<Error><Code>" + code + "</Code><Message>m</Message></Error>");
}

// The same answer classes a GetObject, a PutObject and a DeleteObject
// alike; a refusal gives its code.
TEST(S3ErrorClass, RequestFailuresAndTheirClass) {
  struct Case {
    const char* name;
    FakeReply reply;
    ErrorClass cls;
  };
  FakeReply stall;
  stall.mode = FakeReply::Mode::kStallBeforeHead;
  FakeReply body_stall = error_reply(200, "abc");
  body_stall.mode = FakeReply::Mode::kStallAfterHead;
  const std::vector<Case> cases = {
      {"NoSuchKey", error_reply(404, "<Error><Code>NoSuchKey</Code></Error>"), ErrorClass::kNoSuchKey},
      {"bare 404", error_reply(404, ""), ErrorClass::kNoSuchKey},
      {"server error", error_reply(500, "<Error><Code>InternalError</Code></Error>"), ErrorClass::kOther},
      {"no answer", stall, ErrorClass::kTimeout},
      // Refused for good: the request names what does not exist or is not
      // allowed.
      {"missing bucket", error_reply(404, "<Error><Code>NoSuchBucket</Code></Error>"), ErrorClass::kRefused},
      {"access denied", coded(403, "AccessDenied"), ErrorClass::kRefused},
      {"invalid bucket name", coded(400, "InvalidBucketName"), ErrorClass::kRefused},
      {"unknown key id", coded(403, "InvalidAccessKeyId"), ErrorClass::kRefused},
      {"wrong secret", coded(403, "SignatureDoesNotMatch"), ErrorClass::kRefused},
      {"key too long", coded(400, "KeyTooLongError"), ErrorClass::kRefused},
      // Answers that may pass, or say too little to tell.
      {"throttled", coded(503, "SlowDown"), ErrorClass::kOther},
      {"unavailable", coded(503, "ServiceUnavailable"), ErrorClass::kOther},
      {"too many requests", error_reply(429, ""), ErrorClass::kOther},
      {"clock skew", coded(403, "RequestTimeTooSkewed"), ErrorClass::kOther},
      {"request timeout", coded(400, "RequestTimeout"), ErrorClass::kOther},
      {"conflicting operation", coded(409, "OperationAborted"), ErrorClass::kOther},
      {"expired token", coded(400, "ExpiredToken"), ErrorClass::kOther},
      {"bare 403", error_reply(403, ""), ErrorClass::kOther},
      {"a proxy's page", error_reply(403, "<html><body>Forbidden</body></html>"), ErrorClass::kOther},
      {"refusal code on a 5xx", coded(500, "AccessDenied"), ErrorClass::kOther},
  };
  testing::TestRuntime rt;
  for (const auto& c : cases) {
    for (const std::string method : {"GET", "PUT", "DELETE"}) {
      SCOPED_TRACE(std::string(c.name) + " (" + method + ")");
      FakeHttpServer server([&](const auto&) { return c.reply; });
      auto client = client_for(server);
      auto got = rt.run([](auto client, std::string method) -> boost::asio::awaitable<std::optional<base::Error>> {
        // One co_await per statement: g++ 12 miscompiles one inside a
        // conditional expression.
        if (method == "PUT") {
          base::Status st = co_await client->put_object("bkt", "k", Payload::copy_of("x"));
          if (st.ok()) co_return std::nullopt;
          co_return std::move(st).error();
        }
        if (method == "DELETE") {
          base::Status st = co_await client->delete_object("bkt", "k");
          if (st.ok()) co_return std::nullopt;
          co_return std::move(st).error();
        }
        auto body = co_await client->get_object("bkt", "k");
        if (body.ok()) co_return std::nullopt;
        co_return std::move(body).error();
      }(client, method));
      ASSERT_TRUE(got && *got);
      EXPECT_EQ(server.requests().at(0).method, method);
      EXPECT_EQ(error_class(**got), c.cls) << (*got)->to_string();
      // Context added on the way up keeps the class, and the code.
      const base::Error wrapped = (*got)->context("Failed to get object").context("outer");
      EXPECT_EQ(error_class(wrapped), c.cls);
      // A refusal says so first, then the answer as it came.
      if (c.cls == ErrorClass::kRefused) {
        EXPECT_THAT((*got)->root_cause(), ::testing::StartsWith(std::string(kRefusedMark) + "S3 " + method +
                                                                 " bucket=bkt key=k answered HTTP "));
        const std::string& body = *c.reply.body;
        const size_t code_at = body.find("<Code>") + 6;
        EXPECT_EQ(refusal_code(wrapped), body.substr(code_at, body.find("</Code>") - code_at));
      } else {
        EXPECT_THAT((*got)->root_cause(), ::testing::Not(::testing::HasSubstr(kRefusedMark)));
        EXPECT_EQ(refusal_code(wrapped), "");
      }
    }
  }
  EXPECT_EQ(error_class(base::Error(base::ErrorKind::kIo, "not from the client")), ErrorClass::kOther);
  // A key that looks like a refusal does not make one.
  EXPECT_EQ(error_class(base::Error(base::ErrorKind::kRemote, "S3 GET bucket=b key=S3 request refused: x answered")),
            ErrorClass::kOther);
  EXPECT_EQ(refusal_code(base::Error(base::ErrorKind::kRemote, "S3 GET bucket=b key=k, code=AccessDenied answered")),
            "");
  // The code is the answer's, not one the message quotes after it.
  EXPECT_EQ(refusal_code(base::Error(base::ErrorKind::kRemote,
                                     std::string(kRefusedMark) + "S3 PUT bucket=b key=k answered HTTP 403 Forbidden, "
                                                                 "code=AccessDenied, message=not code=NoSuchBucket")),
            "AccessDenied");
}

// A store that refuses a PUT by its head answers at once and closes without
// reading the body: a client still writing a body larger than the socket
// buffers meets a reset, and must report the answer it was sent, with its
// class and code. Without a whole error answer the write error stays, and
// comes at once (the idle limit is far longer than the run's bound); an
// early 2xx is no success for a body that was not taken.
TEST(S3ErrorClass, AnAnswerBeforeTheBodyIsReadIsHeardThroughTheReset) {
  struct Case {
    const char* name;
    FakeReply reply;
    ErrorClass cls;
    std::string code;  // the refusal's; empty: the write error is reported
  };
  FakeReply reset;
  reset.mode = FakeReply::Mode::kCloseBeforeHead;
  FakeReply cut_answer = coded(403, "AccessDenied");
  cut_answer.mode = FakeReply::Mode::kCloseAfterBody;
  cut_answer.cut_after = 10;
  const std::vector<Case> cases = {
      {"access denied", coded(403, "AccessDenied"), ErrorClass::kRefused, "AccessDenied"},
      {"missing bucket", coded(404, "NoSuchBucket"), ErrorClass::kRefused, "NoSuchBucket"},
      {"a reset without an answer", reset, ErrorClass::kOther, ""},
      {"an answer cut short", cut_answer, ErrorClass::kOther, ""},
      {"an early success", error_reply(200, ""), ErrorClass::kOther, ""},
  };
  vorn::testing::TempDir dir("vorn-s3-early");
  // Far past what the kernel buffers on loopback, sent in many pieces.
  const std::string large = (dir / "large").string();
  {
    std::ofstream out(large, std::ios::binary);
    const std::string block(1 << 20, 'x');
    for (int i = 0; i < 32; ++i) out << block;
  }
  const std::string small = (dir / "small").string();
  std::ofstream(small, std::ios::binary) << std::string(1000, 'y');
  testing::TestRuntime rt;
  for (const auto& c : cases) {
    for (const std::string& file : {large, small}) {
      const bool is_large = file == large;
      SCOPED_TRACE(std::string(c.name) + (is_large ? " (large body)" : " (small body)"));
      // The small body is all in the kernel's buffers before the answer:
      // it is read as any answer is, and a cut-off or missing one fails the
      // read, not the write.
      if (!is_large && c.code.empty()) continue;
      FakeHttpServer server([](const auto&) { return FakeReply{}; });
      server.set_head_handler([&](const auto&) { return std::optional<FakeReply>(c.reply); });
      auto client = client_for(server, std::chrono::seconds(120), 64 * 1024);
      auto got = rt.run(
          [](auto client, std::string file) -> boost::asio::awaitable<std::optional<base::Error>> {
            auto size = co_await s3_upload_object(client, "bkt", "k", file);
            if (size.ok()) co_return std::nullopt;
            co_return std::move(size).error();
          }(client, file),
          std::chrono::seconds(60));
      ASSERT_TRUE(got) << "the upload did not end";
      ASSERT_TRUE(*got) << "the upload succeeded";
      const base::Error& error = **got;
      EXPECT_EQ(error_class(error), c.cls) << error.to_string();
      EXPECT_EQ(refusal_code(error), c.code) << error.to_string();
      if (c.code.empty()) {
        EXPECT_THAT(error.root_cause(), ::testing::StartsWith("Sending the request")) << error.to_string();
      } else {
        EXPECT_THAT(error.root_cause(), ::testing::StartsWith(std::string(kRefusedMark) +
                                                               "S3 PUT bucket=bkt key=k answered HTTP "));
      }
      ASSERT_EQ(server.requests().size(), 1u);
      EXPECT_EQ(server.requests()[0].body_size, 0u) << "the server read the body";
    }
  }
}

TEST(S3ErrorClass, AStalledBodyIsATimeout) {
  FakeHttpServer server([](const auto&) {
    FakeReply r = error_reply(200, "abcdef");
    r.mode = FakeReply::Mode::kStallAfterHead;
    return r;
  });
  testing::TestRuntime rt;
  auto got = rt.run([](auto client) -> boost::asio::awaitable<std::optional<base::Error>> {
    auto body = co_await client->get_object("bkt", "k");
    if (!body.ok()) co_return std::nullopt;
    char buf[16];
    auto n = co_await body->read_some(buf, sizeof buf);
    if (n.ok()) co_return std::nullopt;
    co_return std::move(n).error();
  }(client_for(server)));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(error_class(**got), ErrorClass::kTimeout) << (*got)->to_string();
}

TEST(S3LastModified, GetObjectGivesTheParsedTime) {
  struct Case {
    std::optional<std::string> header;
    std::optional<std::chrono::system_clock::time_point> expected;
  };
  using namespace std::chrono;
  const std::vector<Case> cases = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", sys_days(1994y / November / 6) + 8h + 49min + 37s},
      {"Thu, 31 Dec 2099 23:59:59 GMT", sys_days(2099y / December / 31) + 23h + 59min + 59s},
      {std::nullopt, std::nullopt},
      {"Sunday, 06-Nov-94 08:49:37 GMT", std::nullopt},  // an obsolete form
      {"Sun, 31 Feb 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
  };
  testing::TestRuntime rt;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.value_or("(none)"));
    FakeHttpServer server([&](const auto&) {
      FakeReply r = error_reply(200, "x");
      if (c.header) r.headers.emplace_back("Last-Modified", *c.header);
      return r;
    });
    auto got = rt.run([](auto client) -> boost::asio::awaitable<std::optional<std::optional<system_clock::time_point>>> {
      auto body = co_await client->get_object("bkt", "k");
      if (!body.ok()) co_return std::nullopt;
      co_return body->last_modified();
    }(client_for(server)));
    ASSERT_TRUE(got && *got) << "the request failed";
    EXPECT_EQ(**got, c.expected);
  }
}

// An abort reaches a request that waits for a stalled server, long before
// the client's own time limit, and leaves nothing behind that runs later:
// repeated, since the request racing the abort to its end is what used to
// touch freed memory.
TEST(S3Abort, AnAbortedRequestEndsAtOnce) {
  for (auto mode : {FakeReply::Mode::kStallBeforeHead, FakeReply::Mode::kComplete}) {
    FakeHttpServer server([mode](const auto&) {
      FakeReply r = error_reply(200, "body");
      r.mode = mode;
      return r;
    });
    S3ClientOptions o;
    o.endpoint = server.endpoint();
    o.region = "r";
    o.timeouts.idle = std::chrono::seconds(30);
    auto client = std::make_shared<const S3Client>(std::move(o));
    testing::TestRuntime rt(4);
    for (int i = 0; i < 20; ++i) {
      auto task = system::async::spawn(rt.executor(), [](auto c) -> boost::asio::awaitable<void> {
        for (;;) {
          auto body = co_await c->get_object("bkt", "k");
          if (!body.ok()) co_return;
        }
      }(client));
      std::this_thread::sleep_for(std::chrono::milliseconds(i % 5));
      task.abort();
      auto joined = rt.run(
          [](system::async::JoinHandle<void>& t) -> boost::asio::awaitable<bool> {
            (void)co_await t.join();
            co_return true;
          }(task),
          std::chrono::seconds(10));
      ASSERT_TRUE(joined) << "round " << i << ": the aborted request did not end";
    }
  }
}

}  // namespace
}  // namespace vorn::common::s3
