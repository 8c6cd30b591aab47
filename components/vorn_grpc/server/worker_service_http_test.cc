// What the router sends at the HTTP/2 level, seen through the nghttp client:
// trailers-only answers, exact headers, and request headers a gRPC stub
// cannot send.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vorn_grpc/codec/decode.h"
#include "testing/grpc_server/server_fixture.h"

namespace vorn::grpc::worker_service_server {
namespace {

// SetUp probes this absolute path and nghttp_post runs the same one, so the skip check and the run
// agree on one binary.
constexpr const char* kNghttp = "/usr/bin/nghttp";

// One run of nghttp as parsed from its output. Headers and trailers share one multimap, so a test
// tells them apart by headers_frames and not by where a field is stored. If the pipe cannot be
// made, the answer stays empty and its fields read as "<absent>".
struct HttpAnswer {
  std::multimap<std::string, std::string> headers;  // every header and trailer received
  int headers_frames = 0;
  std::vector<int> data_frame_lengths;
  std::string transcript;
};

// Puts the gRPC message prefix in front of the body: a zero flag byte for "not compressed", then
// the length in four bytes, highest first. A 300-byte message gets 00 00 00 01 2c.
std::string framed(const std::string& message) {
  std::string out(5, '\0');
  uint32_t n = static_cast<uint32_t>(message.size());
  for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<char>((n >> (24 - 8 * i)) & 0xff);
  return out + message;
}

// Runs nghttp (bounded by `timeout`) and reads its verbose transcript.
HttpAnswer nghttp_post(int port, const std::string& path, const std::string& body,
                       const std::vector<std::string>& extra_headers) {
  // The process id keeps test processes running side by side from overwriting each other's body.
  // Calls within one process share the name, so they must run one after another.
  std::string body_file = (std::filesystem::temp_directory_path() /
                           ("vorn_grpc_server_http_" + std::to_string(::getpid()) + ".bin"))
                              .string();
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before nghttp opens it.
  std::ofstream(body_file, std::ios::binary) << body;
  // With -v nghttp prints the frames and headers parsed below; -n discards the response body, so
  // the binary payload does not end up in the transcript.
  std::vector<std::string> args = {"timeout", "10", kNghttp, "-v", "-n",
                                   "-H", ":method: POST", "-H", "content-type: application/grpc",
                                   "-H", "te: trailers"};
  for (const auto& h : extra_headers) {
    args.push_back("-H");
    args.push_back(h);
  }
  args.push_back("-d");
  args.push_back(body_file);
  args.push_back("http://127.0.0.1:" + std::to_string(port) + path);

  int fds[2];
  if (::pipe(fds) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    ::close(fds[0]);
    ::close(fds[1]);
    // execvp needs a null-terminated array of pointers. These point into the strings of `args`,
    // which must not change until the exec.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  // The parent has closed its own write end by now; otherwise read would not report the end of
  // input once the child exits. Output is drained before waitpid because a child blocked on a full
  // pipe would never exit.
  HttpAnswer answer;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) answer.transcript.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  std::filesystem::remove(body_file);

  std::size_t pos = 0;
  while (pos < answer.transcript.size()) {
    std::size_t end = answer.transcript.find('\n', pos);
    // A last line without a newline still counts; pos then passes the size and ends the loop.
    if (end == std::string::npos) end = answer.transcript.size();
    std::string line = answer.transcript.substr(pos, end - pos);
    pos = end + 1;
    // For "recv (stream_id=13) :status: 200" the field is ":status: 200", the separator is found
    // at index 7, and the pair stored is ":status" and "200".
    if (auto at = line.find("recv (stream_id="); at != std::string::npos) {
      std::string field = line.substr(line.find(") ", at) + 2);
      std::size_t colon = field.find(": ", 1);  // names like ":status" start with a colon
      if (colon != std::string::npos) answer.headers.emplace(field.substr(0, colon), field.substr(colon + 2));
    } else if (line.find("recv HEADERS frame") != std::string::npos) {
      ++answer.headers_frames;
    } else if (auto d = line.find("recv DATA frame <length="); d != std::string::npos) {
      // 24 is the length of the searched text, so stoi starts at the first digit and stops at the
      // first character that is not one.
      answer.data_frame_lengths.push_back(std::stoi(line.substr(d + 24)));
    }
  }
  return answer;
}

// The "<absent>" marker lets a test compare for a missing header, and keeps that apart from a
// header with an empty value.
std::string header(const HttpAnswer& a, const std::string& name) {
  auto it = a.headers.find(name);
  return it == a.headers.end() ? "<absent>" : it->second;
}

class WorkerServiceHttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here also keeps the test body from running, so body_ may stay empty.
    if (::access(kNghttp, X_OK) != 0) GTEST_SKIP() << "nghttp is not installed";
    // Encodes to 0a 02 08 05, which makes body_ nine bytes long with its prefix.
    AddShardRequest req;
    req.mutable_shard()->set_shard_id(5);
    body_ = framed(codec::encode(req));
  }
  testing::ServerFixture server;
  std::string body_;
};

TEST_F(WorkerServiceHttpTest, UnknownPathsGetATrailersOnlyUnimplemented) {
  for (const char* path : {"/vorn.WorkerService/addshard", "/vorn.WorkerService/",
                                 "/vorn.MetaService/AddShard", "/vorn.WorkerService/Nope"}) {
    auto a = nghttp_post(server.port(), path, body_, {});
    EXPECT_EQ(header(a, ":status"), "200") << path << "\n" << a.transcript;
    EXPECT_EQ(header(a, "content-type"), "application/grpc") << path;
    EXPECT_EQ(header(a, "grpc-status"), "12") << path;
    EXPECT_EQ(header(a, "grpc-message"), "<absent>") << path;
    // A single HEADERS frame means that the HTTP status and the gRPC status arrived together, with
    // no message between them.
    EXPECT_EQ(a.headers_frames, 1) << path << "\n" << a.transcript;
    EXPECT_TRUE(a.data_frame_lengths.empty()) << path;
  }
  EXPECT_EQ(server.fake().total_calls(), 0);
}

TEST_F(WorkerServiceHttpTest, ResponseIsOneUncompressedMessageThenStatusZero) {
  auto a = nghttp_post(server.port(), "/vorn.WorkerService/AddShard", body_, {});
  EXPECT_EQ(header(a, ":status"), "200") << a.transcript;
  EXPECT_EQ(header(a, "content-type"), "application/grpc");
  EXPECT_EQ(header(a, "grpc-status"), "0");
  EXPECT_EQ(header(a, "grpc-encoding"), "<absent>");
  EXPECT_EQ(a.headers_frames, 2);  // headers, then trailers
  // Flag byte 0, length 2, then 0x08 0x01: the UnknownError response as is.
  EXPECT_EQ(a.data_frame_lengths, std::vector<int>{7}) << a.transcript;
}

// The three calls must all reach the handler. In the second value the escape ends at "z", which is
// not a hex digit; a letter from a to f there would be read as part of it.
TEST_F(WorkerServiceHttpTest, EncodingHeaderValuesThatCountAsNone) {
  // "identity" is plain; a value with a control character, or one the
  // framework does not know, is dropped by the framework as no header.
  for (const std::string& value : {std::string("identity"), std::string("a\x01z"), std::string("foo")}) {
    auto a = nghttp_post(server.port(), "/vorn.WorkerService/AddShard", body_, {"grpc-encoding: " + value});
    EXPECT_EQ(header(a, "grpc-status"), "0") << value << "\n" << a.transcript;
    EXPECT_EQ(a.data_frame_lengths, std::vector<int>{7}) << value;
  }
  EXPECT_EQ(server.fake().total_calls(), 3);
}

// The body is framed with flag byte 0, so it is the header alone that causes the refusal, before
// the handler is reached.
TEST_F(WorkerServiceHttpTest, GzipEncodingIsRefusedTrailersOnly) {
  auto a = nghttp_post(server.port(), "/vorn.WorkerService/AddShard", body_, {"grpc-encoding: gzip"});
  EXPECT_EQ(header(a, ":status"), "200") << a.transcript;
  EXPECT_EQ(header(a, "grpc-status"), "12");
  EXPECT_EQ(header(a, "grpc-message"), "Compression algorithm 'gzip' is disabled.");
  EXPECT_EQ(a.headers_frames, 1);
  EXPECT_TRUE(a.data_frame_lengths.empty());
  EXPECT_EQ(server.fake().total_calls(), 0);
}

}  // namespace
}  // namespace vorn::grpc::worker_service_server
