// A scriptable HTTP/1.1 server on 127.0.0.1 for tests and benchmarks of the
// S3 client: each request is recorded and answered as the test's handler
// says, including answers that break off, stall or lie about their length.
// It runs on a thread of its own and stops when dropped.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace vorn::testing {

struct RecordedRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;                            // empty when the body is discarded
  std::uint64_t body_size = 0;
};

struct FakeReply {
  enum class Mode {
    kComplete,           // status, headers and the whole body
    kCloseAfterBody,     // send `cut_after` body bytes, then close
    kStallBeforeHead,    // send nothing and keep the connection open
    kStallAfterHead,     // send the head, then nothing
    kCloseBeforeHead,    // send nothing and close
  };
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::shared_ptr<const std::string> body = std::make_shared<const std::string>();
  Mode mode = Mode::kComplete;
  std::size_t cut_after = 0;
  std::optional<std::uint64_t> content_length;  // default: the body's size
  // Sends the body in chunked framing of pieces of this many bytes, without
  // a Content-Length (a body whose length the client learns only at its
  // end); 0: a plain body. Only with kComplete.
  std::size_t chunk_bytes = 0;
  // How long the answer waits after the request was read, so that answers to
  // concurrent requests can finish in an order the test chooses. Other
  // connections are served meanwhile.
  std::chrono::milliseconds delay{0};
};

class FakeHttpServer {
 public:
  using Handler = std::function<FakeReply(const RecordedRequest&)>;
  // Answers a request from its head alone (body empty, body_size 0), before
  // any of its body is read; nullopt: the body is read and the handler
  // answers as usual.
  using HeadHandler = std::function<std::optional<FakeReply>(const RecordedRequest&)>;

  // Listens on 127.0.0.1 with a free port. With `keep_bodies` false request
  // bodies are counted but not stored (for large uploads); with
  // `record_requests` false requests() stays empty (a peer serving a long
  // benchmark keeps what it needs itself). `threads` serve the connections;
  // with more than one the handler is called from several at once.
  explicit FakeHttpServer(Handler handler, bool keep_bodies = true, bool record_requests = true,
                          std::size_t threads = 1);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  int port() const { return port_; }
  std::string endpoint() const;  // "http://127.0.0.1:{port}"
  std::vector<RecordedRequest> requests() const;

  // Reads each request body at most this many bytes a second, per
  // connection, from the next body on; 0 (the default): as fast as the
  // client sends. A paced connection also shrinks its receive buffer, so
  // the client is held back by TCP backpressure, as by a slow store, rather
  // than by a late answer to a body the kernel has already taken.
  void set_body_read_rate(std::uint64_t bytes_per_second);
  // From the next request on, asks `head_handler` first. A reply it gives is
  // written as soon as the head is read (status, headers and body, cut or
  // withheld as its mode says; a stall holds the connection), and then the
  // connection is closed with the body unread, as a store that refuses a
  // request by its head does: the kernel answers the unread bytes, and any
  // the client still sends, with a reset, so a client writing a body larger
  // than the socket buffers has a write fail ("Connection reset by peer" or
  // "Broken pipe"), with the answer already in its receive buffer (the
  // close waits, at most 10 s, until the client's kernel has acknowledged
  // it). Not with chunked replies. Empty: every request goes to the handler.
  void set_head_handler(HeadHandler head_handler);
  // Requests with a body whose head has been read and whose answer is not
  // yet written: the most at once since the start or the last reset, which
  // starts again from those under way.
  std::size_t peak_bodies_in_flight() const;
  void reset_peak_bodies_in_flight();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace vorn::testing
