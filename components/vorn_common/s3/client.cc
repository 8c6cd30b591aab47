#include "vorn_common/s3/client.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <iterator>
#include <mutex>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include "base/log.h"
#include "vorn_common/s3/blocking.h"
#include "vorn_common/s3/xml_text.h"
#include "vorn_system/async/strand.h"

namespace vorn::common::s3 {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::awaitable;
using base::Error;
using base::ErrorKind;
using base::Result;
using base::Status;

namespace {

// How an answer's error code follows its status in the error's text; read
// back by refusal_code.
constexpr std::string_view kCodeField = ", code=";

// Error answers are small XML documents; anything past this is not read.
constexpr std::size_t kErrorBodyLimit = 64 * 1024;
// ListObjectsV2 pages hold at most 1000 keys of at most 1 KiB each.
constexpr std::size_t kListBodyLimit = 8 * 1024 * 1024;

Error answer_error(std::string_view method, std::string_view bucket, std::string_view key,
                   const ResponseHead& head, std::string_view body) {
  const std::string code = xml_first_text(body, "Code").value_or("");
  const std::string message = xml_first_text(body, "Message").value_or("");
  std::string text = fmt::format("S3 {} bucket={} key={} answered HTTP {} {}", method, bucket, key,
                                 head.status, head.reason);
  if (!code.empty()) text += fmt::format("{}{}", kCodeField, code);
  if (!message.empty()) text += fmt::format(", message={}", message);
  // Only a missing key is "not found": callers poll for keys that are still
  // to be written, and a missing bucket must not look like one of those.
  const bool missing = code == "NoSuchKey" || (head.status == 404 && code.empty());
  // A code is needed: a bare 4xx may come from a proxy in the way, which
  // can pass.
  const bool refused = head.status >= 400 && head.status < 500 &&
                       std::find(std::begin(kRefusalCodes), std::end(kRefusalCodes), code) != std::end(kRefusalCodes);
  if (refused) text.insert(0, kRefusedMark);
  return Error(missing ? ErrorKind::kNotFound : ErrorKind::kRemote, std::move(text));
}

// Looks, after a failed write of a request, for an answer the server gave
// before it cut the connection. Many stores check the key and the bucket
// from the head alone, answer 403 or 404 at once and close without reading
// the body: the client, still writing, meets a reset that says nothing of
// why. The look is bounded by kEarlyAnswerLimit whatever the peer sends
// (nothing, half a head, an endless body). Gives the answer's error when a
// whole error answer was read, else `write_error` as it was: also for a 2xx,
// which cannot be success for a body that never arrived whole, and after a
// write that timed out (the stream has closed the socket then) or was
// aborted (its caller waits for no answer).
awaitable<Error> answer_or_write_error(HttpConnection& conn, std::string_view method, std::string_view bucket,
                                       std::string_view key, Error write_error) {
  if (error_class(write_error) == ErrorClass::kTimeout) co_return write_error;
  const asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
  if (cancel.cancelled() != asio::cancellation_type::none) co_return write_error;
  conn.end_by(std::chrono::steady_clock::now() + kEarlyAnswerLimit);
  auto head = co_await conn.read_head();
  if (!head.ok() || head->status < 300) co_return write_error;
  auto text = co_await read_body_to_string(conn, kErrorBodyLimit);
  if (!text.ok()) co_return write_error;
  co_return answer_error(method, bucket, key, *head, *text);
}

// The library's pool: started once, at first use, unless closed before.
struct LibraryPool {
  std::mutex mu;
  bool started = false;  // tried, or closed before it was
  std::shared_ptr<system::async::BlockingPool> pool;
};

LibraryPool& library_pool() {
  static LibraryPool pool;
  return pool;
}

constexpr std::size_t kLibraryPoolThreads = 4;

}  // namespace

std::shared_ptr<system::async::BlockingPool> library_blocking_pool() {
  LibraryPool& lp = library_pool();
  std::lock_guard lock(lp.mu);
  if (!lp.started) {
    lp.started = true;
    auto pool = system::async::BlockingPool::start(kLibraryPoolThreads, "s3-files");
    if (pool.ok()) {
      lp.pool = std::move(*pool);
    } else {
      base::log::target("vorn_common::s3")
          .error("the S3 client's file pool did not start, every transfer with local files fails: {}",
                 pool.error().to_string());
    }
  }
  return lp.pool;
}

namespace {

// The library's pool if it was started; never starts it.
std::shared_ptr<system::async::BlockingPool> started_library_pool(bool close) {
  LibraryPool& lp = library_pool();
  std::lock_guard lock(lp.mu);
  if (close) lp.started = true;
  return lp.pool;
}

}  // namespace

size_t library_blocking_jobs_running() {
  const auto pool = started_library_pool(false);
  return pool ? pool->running() : 0;
}

size_t close_library_blocking_pool(std::chrono::steady_clock::duration bound) {
  const auto pool = started_library_pool(true);
  // Outside the lock: the close waits for the jobs under way.
  return pool ? pool->close_within(bound) : 0;
}

ErrorClass error_class(const base::Error& error) {
  if (error.root_cause().starts_with(kTimedOutMark)) return ErrorClass::kTimeout;
  if (error.root_cause().starts_with(kRefusedMark)) return ErrorClass::kRefused;
  if (error.kind() == ErrorKind::kNotFound) return ErrorClass::kNoSuchKey;
  return ErrorClass::kOther;
}

std::optional<std::chrono::system_clock::time_point> parse_http_date(std::string_view t) {
  // "Sun, 06 Nov 1994 08:49:37 GMT": fixed widths, 29 bytes.
  if (t.size() != 29 || t[3] != ',' || t[4] != ' ' || t[7] != ' ' || t[11] != ' ' ||
      t[16] != ' ' || t[19] != ':' || t[22] != ':' || t[25] != ' ' || t.substr(26) != "GMT") {
    return std::nullopt;
  }
  auto number = [&](std::size_t pos, std::size_t len, unsigned& out) {
    auto [p, ec] = std::from_chars(t.data() + pos, t.data() + pos + len, out);
    return ec == std::errc() && p == t.data() + pos + len;
  };
  static constexpr std::string_view kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  const std::size_t m = kMonths.find(t.substr(8, 3));
  unsigned day = 0, year = 0, hh = 0, mm = 0, ss = 0;
  if (m == std::string_view::npos || m % 3 != 0 || !number(5, 2, day) || !number(12, 4, year) ||
      !number(17, 2, hh) || !number(20, 2, mm) || !number(23, 2, ss) || hh > 23 || mm > 59 ||
      ss > 60) {
    return std::nullopt;
  }
  const std::chrono::year_month_day ymd{std::chrono::year(static_cast<int>(year)),
                                        std::chrono::month(static_cast<unsigned>(m / 3 + 1)),
                                        std::chrono::day(day)};
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days(ymd) + std::chrono::hours(hh) + std::chrono::minutes(mm) +
         std::chrono::seconds(ss);
}

S3Client::S3Client(S3ClientOptions options)
    : options_(std::move(options)), endpoint_(Endpoint::parse(options_.endpoint)) {
  // OpenSSL's one-time set-up keeps state of the thread it first runs on;
  // done here, that is the client's builder and not a pool thread that
  // lives until exit.
  OPENSSL_init_ssl(0, nullptr);
  if (endpoint_.ok() && endpoint_->tls) {
    tls_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    boost::system::error_code ec;
    if (options_.tls_ca_file.empty()) {
      tls_->set_default_verify_paths(ec);
    } else {
      tls_->load_verify_file(options_.tls_ca_file, ec);
    }
    if (ec) {
      tls_setup_ = Error(ErrorKind::kInvalidInput,
                         fmt::format("Loading the trusted certificates {} failed: {}",
                                     options_.tls_ca_file.empty() ? "of the platform" : options_.tls_ca_file,
                                     ec.message()));
    }
    tls_->set_verify_mode(asio::ssl::verify_peer, ec);
  }
}

std::shared_ptr<system::async::BlockingRunner> S3Client::blocking_pool() const {
  if (options_.blocking_pool) return options_.blocking_pool;
  return library_blocking_pool();
}

awaitable<Result<S3Client::Exchange>> S3Client::exchange(std::string method, std::string bucket,
                                                          std::string key, HeaderList query,
                                                          Payload body, BodySource* source) const {
  if (!endpoint_.ok()) co_return endpoint_.error();
  if (!tls_setup_.ok()) co_return tls_setup_.error();
  const RequestTarget target = make_target(*endpoint_, options_.use_path_style, bucket, key);
  const std::uint64_t body_size = source != nullptr ? source->size() : body.size();
  const std::string payload_hash = body_size == 0               ? std::string(kEmptyPayloadSha256)
                                   : source != nullptr          ? source->sha256_hex()
                                   : !body.sha256_hex().empty() ? body.sha256_hex()
                                                                : sha256_hex(body.view());
  const std::string amz_date = amz_date_now();

  SigningRequest sreq;
  sreq.method = method;
  sreq.canonical_uri = target.canonical_uri;
  sreq.query = query;
  sreq.headers = {{"host", target.host_header},
                  {"x-amz-content-sha256", payload_hash},
                  {"x-amz-date", amz_date}};
  sreq.payload_hash = payload_hash;
  const SignedRequest signed_req =
      sign_v4(sreq, SigningKeys{options_.access_key, options_.secret_key, options_.region, "s3"}, amz_date);

  std::string path = target.canonical_uri;
  if (!query.empty()) path += "?" + canonical_query_string(query);
  auto fill_head = [&](auto& req) {
    req.method(http::string_to_verb(method));
    req.target(path);
    req.version(11);
    req.set(http::field::host, target.host_header);
    req.set("x-amz-content-sha256", payload_hash);
    req.set("x-amz-date", amz_date);
    req.set(http::field::authorization, signed_req.authorization);
    if (method == "PUT") req.content_length(body_size);
  };

  // The first piece is read before the connection opens: a store drops a
  // connection that waits long for its body. (An upload's file body takes
  // its room before the request is signed, so no piece waits for room.)
  std::string_view piece;
  if (source != nullptr) {
    auto first = co_await source->next_piece();
    if (!first.ok()) co_return std::move(first).error();
    piece = *first;
  }
  auto conn = co_await open_connection(target, tls_.get(), options_.timeouts);
  if (!conn.ok()) co_return std::move(conn).error();
  if (source == nullptr) {
    Request req;
    fill_head(req);
    req.body() = http::span_body<const char>::value_type(body.data(), body.size());
    auto sent = co_await (*conn)->send(req);
    if (!sent.ok()) {
      auto heard = co_await answer_or_write_error(**conn, method, bucket, key, std::move(sent).error());
      co_return heard;
    }
  } else {
    RequestHead head;
    fill_head(head);
    auto sent = co_await (*conn)->send_head(head);
    if (!sent.ok()) {
      auto heard = co_await answer_or_write_error(**conn, method, bucket, key, std::move(sent).error());
      co_return heard;
    }
    std::uint64_t given = 0;
    while (!piece.empty()) {
      given += piece.size();
      // More than announced would be read by the server as the next request.
      if (given > body_size) {
        co_return Error(ErrorKind::kInternal, fmt::format("The body of PUT key={} gave more than its {} bytes",
                                                          key, body_size));
      }
      auto wrote = co_await (*conn)->send_body(piece.data(), piece.size());
      if (!wrote.ok()) {
        auto heard = co_await answer_or_write_error(**conn, method, bucket, key, std::move(wrote).error());
        co_return heard;
      }
      auto next = co_await source->next_piece();
      if (!next.ok()) co_return std::move(next).error();
      piece = *next;
    }
    if (given != body_size) {
      co_return Error(ErrorKind::kInternal, fmt::format("The body of PUT key={} ended after {} of its {} bytes",
                                                        key, given, body_size));
    }
  }
  auto head = co_await (*conn)->read_head();
  if (!head.ok()) co_return std::move(head).error();
  if (head->status < 200 || head->status >= 300) {
    auto text = co_await read_body_to_string(**conn, kErrorBodyLimit);
    co_return answer_error(method, bucket, key, *head, text.ok() ? *text : std::string());
  }
  co_return Exchange{std::move(*head), std::move(*conn)};
}

namespace {
// Beside the caller's strand, not in it: the request's reads then go on
// while the caller runs (the change-log reader handles one object while the
// next one arrives).
awaitable<asio::any_io_executor> new_strand() {
  co_return system::async::independent_strand(co_await asio::this_coro::executor);
}
}  // namespace

awaitable<Result<std::size_t>> ObjectBody::read_some(char* dst, std::size_t n) {
  // (Kept out of the if-condition: g++ 12 miscompiles a co_await there.)
  const asio::any_io_executor here = co_await asio::this_coro::executor;
  if (here == strand_) {
    auto got = co_await conn_->read_body(dst, n);
    co_return got;
  }
  auto got = co_await run_on(strand_, conn_->read_body(dst, n));
  co_return got;
}

namespace {
// Reads the rest of the body, growing the room when full. The announced
// length sizes the first room, up to `max_initial_room`, and caps each
// growth once the room reaches past it: the string returned keeps its room
// for as long as its object lives (a change-log object while its lines are
// decoded), so it must not be twice the body. The length is the peer's
// word, so the room only grows as bytes actually arrive. Without a length
// (a chunked body), or past a wrong one, the room doubles and may end up
// to twice the body: a room that keeps more than kMaxSpareRoom past the
// body is given back, by a copy of the exact size, before it is returned.
awaitable<Result<std::string>> body_to_end(HttpConnection& conn, std::optional<std::uint64_t> length,
                                           std::size_t max_initial_room) {
  constexpr std::size_t kMinRoom = 64 * 1024;
  const auto initial_room = static_cast<std::size_t>(std::min<std::uint64_t>(length.value_or(0), max_initial_room));
  std::string out;
  // One byte past an exact length, so the end is met without growing.
  out.resize(std::max(initial_room + 1, kMinRoom));
  std::size_t filled = 0;
  for (;;) {
    const std::size_t left = out.size() - filled;
    // Past the announced length only a body longer than announced grows it.
    const bool holds_length = length && out.size() > *length;
    if (holds_length ? left == 0 : left < kMinRoom / 4) {
      std::size_t next = out.size() * 2;
      if (length && !holds_length) {
        next = static_cast<std::size_t>(
            std::min<std::uint64_t>(next, std::max<std::uint64_t>(*length + 1, out.size() + kMinRoom)));
      }
      // A fresh string of the exact size: growing in place would round the
      // room up to twice the old one.
      std::string bigger(next, '\0');
      std::memcpy(bigger.data(), out.data(), filled);
      out.swap(bigger);
    }
    auto got = co_await conn.read_body(out.data() + filled, out.size() - filled);
    if (!got.ok()) co_return std::move(got).error();
    if (*got == 0) break;
    filled += *got;
  }
  out.resize(filled);
  constexpr std::size_t kMaxSpareRoom = kMinRoom;
  if (out.capacity() - filled > kMaxSpareRoom) {
    std::string exact(out.data(), filled);
    out.swap(exact);
  }
  co_return out;
}
}  // namespace

awaitable<Result<std::string>> ObjectBody::read_to_end(std::size_t max_initial_room) {
  const asio::any_io_executor here = co_await asio::this_coro::executor;
  if (here == strand_) {
    auto all = co_await body_to_end(*conn_, length_, max_initial_room);
    co_return all;
  }
  auto all = co_await run_on(strand_, body_to_end(*conn_, length_, max_initial_room));
  co_return all;
}

awaitable<Status> S3Client::put_object(std::string bucket, std::string key, Payload body) const {
  auto strand = co_await new_strand();
  auto r = co_await run_on(strand, put_object_in_strand(std::move(bucket), std::move(key), std::move(body), nullptr));
  co_return r;
}

awaitable<Status> S3Client::put_object(std::string bucket, std::string key,
                                       std::unique_ptr<BodySource> source) const {
  auto strand = co_await new_strand();
  auto r = co_await run_on(strand, put_object_in_strand(std::move(bucket), std::move(key), Payload(), std::move(source)));
  co_return r;
}

awaitable<Result<ObjectBody>> S3Client::get_object(std::string bucket, std::string key) const {
  auto strand = co_await new_strand();
  auto r = co_await run_on(strand, get_object_in_strand(std::move(bucket), std::move(key)));
  co_return r;
}

awaitable<Result<std::string>> S3Client::get_object_bytes(std::string bucket, std::string key) const {
  auto strand = co_await new_strand();
  auto r = co_await run_on(strand, get_object_bytes_in_strand(std::move(bucket), std::move(key)));
  co_return r;
}

awaitable<Result<ListObjectsV2Page>> S3Client::list_objects_v2(ListObjectsV2Request req) const {
  auto strand = co_await new_strand();
  auto r = co_await run_on(strand, list_objects_v2_in_strand(std::move(req)));
  co_return r;
}

awaitable<Status> S3Client::put_object_in_strand(std::string bucket, std::string key, Payload body,
                                                 std::unique_ptr<BodySource> source) const {
  std::string method = "PUT";
  HeaderList no_query;
  auto ex = co_await exchange(std::move(method), std::move(bucket), std::move(key), std::move(no_query),
                              std::move(body), source.get());
  auto done = co_await drain_answer(std::move(ex));
  co_return done;
}

awaitable<Status> S3Client::drain_answer(Result<Exchange> ex) {
  if (!ex.ok()) co_return std::move(ex).error();
  // Drain the (normally empty) answer so that a cut-off answer is not success.
  auto rest = co_await read_body_to_string(*ex->conn, kErrorBodyLimit);
  if (!rest.ok()) co_return std::move(rest).error();
  co_return base::ok_status();
}

awaitable<Result<ObjectBody>> S3Client::get_object_in_strand(std::string bucket, std::string key) const {
  std::string method = "GET";
  Payload no_body;
  HeaderList no_query;
  auto ex = co_await exchange(std::move(method), std::move(bucket), std::move(key), std::move(no_query),
                              std::move(no_body));
  if (!ex.ok()) co_return std::move(ex).error();
  auto strand = co_await asio::this_coro::executor;
  co_return ObjectBody(std::move(ex->conn), ex->head.content_length, std::move(strand),
                       parse_http_date(ex->head.last_modified));
}

awaitable<Result<std::string>> S3Client::get_object_bytes_in_strand(std::string bucket, std::string key) const {
  std::string method = "GET";
  Payload no_body;
  HeaderList no_query;
  auto ex = co_await exchange(std::move(method), std::move(bucket), std::move(key), std::move(no_query),
                              std::move(no_body));
  if (!ex.ok()) co_return std::move(ex).error();
  auto all = co_await body_to_end(*ex->conn, ex->head.content_length, 64u << 20);
  co_return all;
}

awaitable<Result<ListObjectsV2Page>> S3Client::list_objects_v2_in_strand(ListObjectsV2Request req) const {
  HeaderList query = {{"list-type", "2"}};
  if (!req.prefix.empty()) query.emplace_back("prefix", req.prefix);
  if (!req.continuation_token.empty()) query.emplace_back("continuation-token", req.continuation_token);
  if (!req.start_after.empty()) query.emplace_back("start-after", req.start_after);
  if (req.max_keys) query.emplace_back("max-keys", std::to_string(*req.max_keys));
  std::string method = "GET", bucket = req.bucket, no_key;
  Payload no_body;
  auto ex = co_await exchange(std::move(method), std::move(bucket), std::move(no_key), std::move(query),
                              std::move(no_body));
  if (!ex.ok()) co_return std::move(ex).error();
  auto body = co_await read_body_to_string(*ex->conn, kListBodyLimit);
  if (!body.ok()) co_return std::move(body).error();

  ListObjectsV2Page page;
  for (std::string_view item : xml_elements(*body, "Contents")) {
    ObjectSummary s;
    s.key = xml_first_text(item, "Key").value_or("");
    const std::string size = xml_first_text(item, "Size").value_or("");
    auto [p, ec] = std::from_chars(size.data(), size.data() + size.size(), s.size);
    if (ec != std::errc() || p != size.data() + size.size()) {
      co_return Error(ErrorKind::kDataCorruption,
                      fmt::format("ListObjectsV2 bucket={} gave a bad Size {:?} for key {:?}",
                                  req.bucket, size, s.key));
    }
    s.etag = xml_first_text(item, "ETag").value_or("");
    s.last_modified = xml_first_text(item, "LastModified").value_or("");
    page.contents.push_back(std::move(s));
  }
  page.is_truncated = xml_first_text(*body, "IsTruncated").value_or("false") == "true";
  page.next_continuation_token = xml_first_text(*body, "NextContinuationToken").value_or("");
  if (page.is_truncated && page.next_continuation_token.empty()) {
    co_return Error(ErrorKind::kDataCorruption,
                    fmt::format("ListObjectsV2 bucket={} is truncated without a continuation token",
                                req.bucket));
  }
  co_return page;
}

awaitable<Result<std::vector<ObjectSummary>>> S3Client::list_all_objects(std::string bucket,
                                                                         std::string prefix) const {
  std::vector<ObjectSummary> out;
  ListObjectsV2Request req{bucket, prefix, {}, {}, std::nullopt};
  for (;;) {
    auto page = co_await list_objects_v2(req);
    if (!page.ok()) co_return std::move(page).error();
    for (auto& s : page->contents) out.push_back(std::move(s));
    if (!page->is_truncated) break;
    req.continuation_token = std::move(page->next_continuation_token);
  }
  co_return out;
}

awaitable<Status> S3Client::delete_object(std::string bucket, std::string key) const {
  auto strand = co_await new_strand();
  auto r = co_await run_on(strand, delete_object_in_strand(std::move(bucket), std::move(key)));
  co_return r;
}

awaitable<Status> S3Client::delete_object_in_strand(std::string bucket, std::string key) const {
  std::string method = "DELETE";
  Payload no_body;
  HeaderList no_query;
  auto ex = co_await exchange(std::move(method), std::move(bucket), std::move(key), std::move(no_query),
                              std::move(no_body));
  auto done = co_await drain_answer(std::move(ex));
  co_return done;
}

std::string refusal_code(const base::Error& error) {
  if (error_class(error) != ErrorClass::kRefused) return {};
  // answer_error writes "... answered HTTP <status> <reason>, code=<code>[, message=...]":
  // the code follows the status line, before a message that may hold anything.
  const std::string_view text = error.root_cause();
  const std::size_t answered = text.find(" answered HTTP ");
  if (answered == std::string_view::npos) return {};
  const std::size_t at = text.find(kCodeField, answered);
  if (at == std::string_view::npos) return {};
  const std::size_t begin = at + kCodeField.size();
  const std::size_t end = text.find(',', begin);
  return std::string(text.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin));
}

}  // namespace vorn::common::s3
