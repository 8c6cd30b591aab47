// HTTP/2 connections for clients that open with the connection preface
// (prior knowledge, no upgrade), on a libnghttp2 server session. The session
// is touched only on the connection's strand: the reader, the writer and the
// completions of the routes all run there.
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <spdlog/spdlog.h>

#include "status_server/server_core.h"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace vorn::status_server::detail {

namespace {

// One request's state, from its first HEADERS frame until the stream closes. `streams_` holds one
// share and a running route job holds another, so a job that outlasts its stream still works on
// valid memory.
struct Stream {
  Request req;
  bool too_large = false;
  // Set once an answer or a reset is chosen, not once its bytes are out. From then on `gone` is
  // not fired and no second answer is submitted.
  bool answered = false;
  std::shared_ptr<PeerGone> gone = std::make_shared<PeerGone>();
  // The answer's headers and body live here until the stream closes, as the
  // session reads them when it sends.
  std::vector<std::string> header_text;
  std::string out_body;
  // Bytes of `out_body` already handed to the session. It stays at or below the body's size, so
  // the subtraction in `read_body` cannot wrap.
  size_t out_off = 0;
};

// HTTP/2 field names go out in lower case, so "Content-Type" becomes "content-type". Only A to Z
// change, whatever the locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// Two loops share one session: `run` feeds it received bytes and `writer` sends what it has
// queued. The static callbacks run inside those session calls, and each finished request starts a
// job that ends in `respond`. The writer and the jobs hold shared pointers to the connection, so
// the destructor frees the session only when none of them can still use it.
class Http2Connection : public Connection, public std::enable_shared_from_this<Http2Connection> {
 public:
  Http2Connection(std::shared_ptr<ServerCore> core, tcp::socket sock)
      : core_(std::move(core)), sock_(std::move(sock)), wake_(sock_.get_executor()) {}
  ~Http2Connection() override {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  // May be called off the strand, so the work hops onto it. The captured pointer keeps the
  // connection alive until then.
  void drain() override {
    asio::dispatch(sock_.get_executor(), [self = shared_from_this()] { self->begin_drain(); });
  }

  asio::awaitable<void> run(std::string initial);

 private:
  bool init();
  bool feed(const char* data, size_t n);
  void kick();
  void begin_drain();
  void close();
  asio::awaitable<void> writer();
  void start_request(int32_t id, const std::shared_ptr<Stream>& s);
  void respond(int32_t id, const std::shared_ptr<Stream>& s, const Response& resp);

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                       const uint8_t* value, size_t valuelen, uint8_t flags, void* user);
  static int on_data_chunk(nghttp2_session*, uint8_t flags, int32_t id, const uint8_t* data, size_t len, void* user);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_stream_close(nghttp2_session*, int32_t id, uint32_t error_code, void* user);
  static ssize_t read_body(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                           nghttp2_data_source* source, void* user);

  std::shared_ptr<ServerCore> core_;
  tcp::socket sock_;
  asio::steady_timer wake_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::shared_ptr<Stream>> streams_;
  bool kicked_ = false;
  bool closed_ = false;
  bool draining_ = false;
};

// Creates the entry that the later callbacks look up. Trailers also arrive as HEADERS but with
// another category, so they do not replace a request already being collected.
int Http2Connection::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<Http2Connection*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto s = std::make_shared<Stream>();
  s->req.version = "HTTP/2.0";
  self->streams_[frame->hd.stream_id] = std::move(s);
  return 0;
}

int Http2Connection::on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                               const uint8_t* value, size_t valuelen, uint8_t, void* user) {
  auto* self = static_cast<Http2Connection*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  auto it = self->streams_.find(frame->hd.stream_id);
  if (it == self->streams_.end()) return 0;
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string v(reinterpret_cast<const char*>(value), valuelen);
  Request& req = it->second->req;
  if (n == ":method") {
    req.method = std::move(v);
  } else if (n == ":path") {
    req.target = std::move(v);
  } else if (n == ":authority") {
    // Routes look for "host" as in HTTP/1.1. Pseudo-headers come before the regular ones, so this
    // entry is the one that `Request::header` finds first, even if the client also sends a host
    // field. Pseudo-headers not named here, such as ":scheme", are dropped.
    req.headers.push_back(Header{"host", std::move(v)});
  } else if (!n.empty() && n[0] != ':') {
    req.headers.push_back(Header{std::string(n), std::move(v)});
  }
  return 0;
}

int Http2Connection::on_data_chunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                                   void* user) {
  auto* self = static_cast<Http2Connection*>(user);
  auto it = self->streams_.find(id);
  if (it == self->streams_.end()) return 0;
  Stream& s = *it->second;
  if (s.too_large || s.answered) return 0;
  // A body of exactly 8,388,608 bytes still passes; one byte more is refused. The check comes
  // before the append, so the stored body never exceeds the limit.
  if (s.req.body.size() + len > kMaxRequestBody) {
    // Answered at once; the rest of the body is read and dropped.
    s.too_large = true;
    s.req.body.clear();
    s.req.body.shrink_to_fit();
    self->respond(id, it->second, make_response(413, "request body too large"));
    return 0;
  }
  s.req.body.append(reinterpret_cast<const char*>(data), len);
  return 0;
}

// END_STREAM marks the request as complete: on HEADERS when there is no body or when trailers end
// it, otherwise on the last DATA frame. By then the header and data callbacks have filled `req`. A
// stream already answered with 413 must not start a route as well.
int Http2Connection::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<Http2Connection*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
  auto it = self->streams_.find(frame->hd.stream_id);
  if (it == self->streams_.end() || it->second->too_large || it->second->answered) return 0;
  self->start_request(frame->hd.stream_id, it->second);
  return 0;
}

// Can run from receiving (a reset by the client) or from sending (the last frame of an answer).
// Erasing drops only the map's share; a job still running finds its id missing and gives up.
int Http2Connection::on_stream_close(nghttp2_session*, int32_t id, uint32_t, void* user) {
  auto* self = static_cast<Http2Connection*>(user);
  auto it = self->streams_.find(id);
  if (it == self->streams_.end()) return 0;
  // A stream closed before its answer was sent: the client has gone.
  if (!it->second->answered) it->second->gone->fire();
  self->streams_.erase(it);
  return 0;
}

// Copies the next piece of the body into the session's buffer. A body of 40,000 bytes read with a
// length of 16,384 goes out as 16,384, 16,384 and 7,232 bytes. EOF is set in the same call as the
// last bytes, which lets that frame end the stream.
ssize_t Http2Connection::read_body(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                                   nghttp2_data_source* source, void*) {
  auto* s = static_cast<Stream*>(source->ptr);
  size_t n = std::min(length, s->out_body.size() - s->out_off);
  std::memcpy(buf, s->out_body.data() + s->out_off, n);
  s->out_off += n;
  if (s->out_off == s->out_body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

bool Http2Connection::init() {
  nghttp2_session_callbacks* cbs = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(cbs, on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, on_data_chunk);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, on_frame_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, on_stream_close);
  int rv = nghttp2_session_server_new(&session_, cbs, this);
  // The session keeps its own copy of the callbacks, so the table can go whether or not the
  // creation succeeded.
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) {
    session_ = nullptr;
    return false;
  }
  nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
  // Only queues the SETTINGS frame; it reaches the socket when `writer` first runs.
  return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 1) == 0;
}

// Request callbacks run inside this call, so routes may be started and a 413 queued before it
// returns. The callbacks all return 0, so a result that is not negative means all `n` bytes were
// taken. The kick is needed because receiving can queue frames of its own, such as
// acknowledgements and window updates.
bool Http2Connection::feed(const char* data, size_t n) {
  ssize_t rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(data), n);
  if (rv < 0) {
    http_log().warn("http2 session error: {}", nghttp2_strerror(static_cast<int>(rv)));
    return false;
  }
  kick();
  return true;
}

// Must follow whatever queues output. Cancelling the timer wakes only a writer that is already
// waiting; the flag covers one that is busy, which checks it before it sleeps.
void Http2Connection::kick() {
  kicked_ = true;
  wake_.cancel();
}

void Http2Connection::begin_drain() {
  // Without a session there is nothing to send GOAWAY on; `run` asks the core again once the
  // session exists.
  if (draining_ || closed_ || session_ == nullptr) return;
  draining_ = true;
  // Names the last stream the server has processed: with 5, the client knows that streams 1, 3 and
  // 5 may still be answered and that higher ones were not handled.
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                        NGHTTP2_NO_ERROR, nullptr, 0);
  kick();
}

// Reached from both loops, so it takes effect once. Closing the socket ends a pending read or
// write with an error, and cancelling the timer wakes an idle writer, so both loops see `closed_`
// and finish.
void Http2Connection::close() {
  if (closed_) return;
  closed_ = true;
  for (auto& [id, s] : streams_) {
    if (!s->answered) s->gone->fire();
  }
  boost::system::error_code ignored;
  sock_.shutdown(tcp::socket::shutdown_both, ignored);
  sock_.close(ignored);
  wake_.cancel();
}

void Http2Connection::start_request(int32_t id, const std::shared_ptr<Stream>& s) {
  auto self = shared_from_this();
  // The job takes its state as parameters, not captures: parameters are kept in the coroutine's
  // frame, while the lambda object is gone once this method returns.
  auto job = [](std::shared_ptr<Http2Connection> self, int32_t id, std::shared_ptr<Stream> s) -> asio::awaitable<void> {
    std::optional<Response> resp = co_await dispatch(self->core_, s->req, s->gone);
    // The wait may have been long. The connection may have closed or the client may have reset the
    // stream meanwhile, and then there is nothing to answer.
    if (self->closed_ || s->answered) co_return;
    if (self->streams_.find(id) == self->streams_.end()) co_return;
    if (!resp) {
      // A transport error of the route: the exchange ends without an answer.
      s->answered = true;
      nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
      self->kick();
      co_return;
    }
    self->respond(id, s, *resp);
  };
  asio::co_spawn(sock_.get_executor(), job(std::move(self), id, s), asio::detached);
}

// Queues the answer; `writer` sends it. Marking it answered first keeps a later close of the
// stream from being reported as a client that left, and `clear` drops the route's callback.
void Http2Connection::respond(int32_t id, const std::shared_ptr<Stream>& s, const Response& resp) {
  s->answered = true;
  s->gone->clear();
  bool has_length = false;
  s->header_text.clear();
  s->header_text.push_back(std::to_string(resp.status));
  for (const Header& h : resp.headers) {
    s->header_text.push_back(lower(h.name));
    s->header_text.push_back(h.value);
    if (iequals(h.name, "content-length")) has_length = true;
  }
  if (!has_length) {
    s->header_text.push_back("content-length");
    s->header_text.push_back(std::to_string(resp.body.size()));
  }
  // Built only after `header_text` is complete, since the entries point into its strings and a
  // growing vector would move them. For a 200 with a 5-byte body and no headers the text is "200",
  // "content-length", "5": index 0 is the status and the pairs start at 1.
  std::vector<nghttp2_nv> nva;
  auto nv = [](const std::string& n, const std::string& v) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                      NGHTTP2_NV_FLAG_NONE};
  };
  static const std::string kStatus = ":status";
  nva.push_back(nv(kStatus, s->header_text[0]));
  for (size_t i = 1; i + 1 < s->header_text.size(); i += 2) nva.push_back(nv(s->header_text[i], s->header_text[i + 1]));
  s->out_body = resp.body;
  s->out_off = 0;
  int rv;
  // An answer to HEAD carries no DATA, only the length it would have.
  if (s->out_body.empty() || s->req.method == "HEAD") {
    rv = nghttp2_submit_response(session_, id, nva.data(), nva.size(), nullptr);
  } else {
    nghttp2_data_provider provider;
    // A raw pointer is enough, as `streams_` keeps the stream until the session reports it closed.
    provider.source.ptr = s.get();
    provider.read_callback = read_body;
    rv = nghttp2_submit_response(session_, id, nva.data(), nva.size(), &provider);
  }
  if (rv != 0) http_log().warn("http2 answer not submitted: {}", nghttp2_strerror(rv));
  kick();
}

asio::awaitable<void> Http2Connection::writer() {
  auto self = shared_from_this();
  std::string out;
  while (!closed_) {
    // Reset before the session is emptied, so that a kick from here on leads to another pass.
    kicked_ = false;
    out.clear();
    for (;;) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        close();
        co_return;
      }
      if (n == 0) break;
      // Copied because the session's buffer is valid only until the next call. Gathering about 64
      // KiB joins small frames into one write and bounds the memory held; the rest follows on the
      // next pass.
      out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
      if (out.size() >= 64 * 1024) break;
    }
    if (!out.empty()) {
      boost::system::error_code ec;
      co_await asio::async_write(sock_, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        close();
        co_return;
      }
      continue;
    }
    // Draining: once the last stream has its answer out, the connection ends.
    bool drained = draining_ && streams_.empty() && nghttp2_session_want_write(session_) == 0;
    // The second case also ends a connection whose session is finished, for example after a GOAWAY
    // for a protocol error.
    if (drained || (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0)) {
      close();
      co_return;
    }
    if (kicked_) continue;
    // The timer never expires by itself; only a cancel from `kick` or `close` ends the wait, so
    // its error is ignored.
    wake_.expires_at(asio::steady_timer::time_point::max());
    boost::system::error_code ec;
    co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

asio::awaitable<void> Http2Connection::run(std::string initial) {
  if (!init()) co_return;
  // The bytes read while the protocol was being detected go in first, as the session expects the
  // client's preface at the start of its input.
  if (!feed(initial.data(), initial.size())) co_return;
  if (core_->draining()) begin_drain();
  asio::co_spawn(sock_.get_executor(), writer(), asio::detached);
  char chunk[16384];
  while (!closed_) {
    boost::system::error_code ec;
    size_t n = co_await sock_.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    if (!feed(chunk, n)) break;
  }
  close();
}

}  // namespace

// Finishes when the reader does; the writer or a route job may hold the connection a little
// longer.
asio::awaitable<void> serve_http2(std::shared_ptr<ServerCore> core, tcp::socket sock, std::string initial) {
  auto conn = std::make_shared<Http2Connection>(core, std::move(sock));
  uint64_t id = core->next_connection_id();
  // A connection that comes while the server drains sees it in `run`, once
  // its session exists and the bytes already read are in it.
  (void)core->add_connection(id, conn);
  co_await conn->run(std::move(initial));
  core->remove_connection(id);
}

}  // namespace vorn::status_server::detail
