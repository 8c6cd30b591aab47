// A small generic gRPC server on 127.0.0.1:0 for the transport's tests: it
// records every call (path, initial metadata, request bodies, whether the
// client cancelled) and answers each path as scripted.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <grpcpp/channel.h>
#include <grpcpp/server.h>

namespace plax_proto::grpc::testing {

// How the server answers one call on a path.
struct Answer {
  enum class Kind {
    // At the client's end of writes (a unary call sends it with its request):
    kReply,          // `body`, then status OK
    kReplyThenStatus,  // `body`, then `code` and `message` (a non-OK status)
    kStatus,         // `code` and `message` only
    kOkNoMessage,    // status OK without a message
    kNever,          // nothing until the client cancels
    kEchoUntilDone,  // `body` for every request; status OK at the end of writes
  };
  Kind kind = Kind::kNever;
  std::string body;
  int code = 0;
  std::string message;

  static Answer reply(std::string body) { return make(Kind::kReply, std::move(body)); }
  static Answer status(int code, std::string message) {
    Answer a = make(Kind::kStatus, "");
    a.code = code;
    a.message = std::move(message);
    return a;
  }
  static Answer reply_then_status(std::string body, int code, std::string message) {
    Answer a = make(Kind::kReplyThenStatus, std::move(body));
    a.code = code;
    a.message = std::move(message);
    return a;
  }
  static Answer ok_no_message() { return make(Kind::kOkNoMessage, ""); }
  static Answer never() { return make(Kind::kNever, ""); }
  static Answer echo(std::string body) { return make(Kind::kEchoUntilDone, std::move(body)); }

 private:
  static Answer make(Kind kind, std::string body) {
    Answer a;
    a.kind = kind;
    a.body = std::move(body);
    return a;
  }
};

struct RecordedCall {
  std::string path;
  std::multimap<std::string, std::string> metadata;
  std::vector<std::string> requests;
  bool cancelled = false;
  bool done = false;
};

class TestServer {
 public:
  TestServer();
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // A fresh channel to the server.
  std::shared_ptr<::grpc::Channel> channel() const;

  // Answers every later call on `path` with `answer` (the default: kNever).
  void answer(const std::string& path, Answer answer);

  // A copy of the calls seen so far, in arrival order.
  std::vector<RecordedCall> calls() const;
  // Waits (at most 10 s) until `pred(calls)` holds; false when it never did.
  bool wait_for(const std::function<bool(const std::vector<RecordedCall>&)>& pred) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  std::unique_ptr<::grpc::Server> server_;
  int port_ = 0;
};

}  // namespace plax_proto::grpc::testing
