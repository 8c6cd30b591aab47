// The S3 client: static credentials, Signature V4 for service s3, the
// configured endpoint with path-style or virtual-host addressing, HTTP or
// HTTPS (platform roots, SNI, host-name check). Every request is attempted
// once; a failure goes straight to the caller. A request whose writing
// fails reports the server's error answer instead when one came before the
// connection was cut (see kEarlyAnswerLimit), so that a refusal heard from
// the head alone keeps its code and class.
//
// One client is shared by many tasks at once: it is immutable after
// construction. Each request opens its own connection, which lives on a strand
// of its own. Calls are Asio coroutines; file work of callers belongs on
// `blocking_pool()`, through run_blocking (blocking.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include "base/result.h"
#include "vorn_common/s3/endpoint.h"
#include "vorn_common/s3/http_connection.h"
#include "vorn_common/s3/payload.h"
#include "vorn_common/s3/sigv4.h"
#include "vorn_system/async/blocking_pool.h"
#include "vorn_system/async/blocking_runner.h"
#include "vorn_system/async/byte_budget.h"

namespace vorn::common::s3 {

// The piece of a file an upload reads, and sends, at a time.
inline constexpr std::size_t kUploadPieceBytes = 256 * 1024;

// How long a request whose write failed waits for an answer the server sent
// before it cut the connection (a refusal read from the head alone): a
// server that answers early has its answer on the way already, so a short
// wait suffices, and one that does not answer costs the request no more.
inline constexpr std::chrono::milliseconds kEarlyAnswerLimit{2000};

struct S3ClientOptions {
  std::string endpoint;  // "http[s]://host[:port]"
  std::string region;
  std::string access_key;
  std::string secret_key;
  bool use_path_style = true;
  // PEM file of the certificates HTTPS trusts; empty: the platform's roots.
  std::string tls_ca_file;
  Timeouts timeouts;
  // Where transfers run local file work; empty: this library's own pool
  // (library_blocking_pool).
  std::shared_ptr<system::async::BlockingRunner> blocking_pool;
  // The bytes that `s3_upload_object` may hold in body buffers, shared by
  // every client that is given the same budget; empty: no bound. Each upload
  // holds the credit of one piece (its buffer is a piece, or its file's size
  // if smaller) from before its file is opened until its request has ended,
  // so the budget also bounds how many uploads are under way at once,
  // whatever their sizes: the budget over a piece's footprint.
  std::shared_ptr<system::async::ByteBudget> upload_bodies;
  // The size of those pieces (>= 1).
  std::size_t upload_piece_bytes = kUploadPieceBytes;
};

// The body of a GetObject whose status and headers have arrived; reads go
// straight from the connection. Owns the connection; not shared. Reads may
// come from any executor: they run on the connection's strand.
class ObjectBody {
 public:
  using WallTime = std::chrono::system_clock::time_point;

  ObjectBody(std::unique_ptr<HttpConnection> conn, std::optional<std::uint64_t> length,
             boost::asio::any_io_executor strand, std::optional<WallTime> last_modified = std::nullopt)
      : conn_(std::move(conn)), length_(length), strand_(std::move(strand)),
        last_modified_(last_modified) {}
  // Copies the next bytes into [dst, dst+n), n > 0; 0 at the end of the body.
  // The buffer must stay valid until the read ends.
  boost::asio::awaitable<base::Result<std::size_t>> read_some(char* dst, std::size_t n);
  // The rest of the body in one string. It runs on the connection's strand
  // from start to end, with reads as large as the room left, so a caller on
  // another executor pays one hop there and back for the whole body rather
  // than two per read; on a loaded runtime each hop waits for a thread.
  // The announced length sizes the first room, up to `max_initial_room`
  // (a length is only a hint; the room grows past it when bytes go on).
  // With or without a length, the string keeps at most 64 KiB of room
  // beyond the body: it lives as long as its caller holds the object.
  boost::asio::awaitable<base::Result<std::string>> read_to_end(std::size_t max_initial_room = 64u << 20);
  // The announced Content-Length, when there was one.
  std::optional<std::uint64_t> content_length() const { return length_; }
  // The object's Last-Modified time, when the answer carried a readable one.
  std::optional<WallTime> last_modified() const { return last_modified_; }

 private:
  std::unique_ptr<HttpConnection> conn_;
  std::optional<std::uint64_t> length_;
  boost::asio::any_io_executor strand_;
  std::optional<WallTime> last_modified_;
};

// A request body read piece by piece while it is sent. Its length and
// SHA-256 are known before the first byte goes out (the request's signature
// covers the hash), so the body never has to be in memory whole.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual std::uint64_t size() const = 0;
  // Lowercase hex of the SHA-256 of all size() bytes.
  virtual const std::string& sha256_hex() const = 0;
  // The next bytes of the body, valid until the next call or the source's
  // end; empty once all size() bytes have been given. A failure ends the
  // request before its body is complete, so the server stores nothing.
  virtual boost::asio::awaitable<base::Result<std::string_view>> next_piece() = 0;
};

// What sort of failure a request error is, for callers that retry some and
// not others. It is read from the root of the chain and the error's kind, so
// it survives any context added on the way up.
//   kTimeout    the server gave no answer or stalled within the client's limits;
//   kNoSuchKey  the service answered that the key does not exist (a missing
//               bucket is kRefused: waiting does not make it appear);
//   kRefused    the service answered 4xx with a code that names the request
//               itself as wrong or not allowed (kRefusalCodes): the same
//               request meets the same answer until someone changes the
//               bucket, its permissions or the node's settings;
//   kOther      anything else: no answer, 5xx, throttling (SlowDown, 429),
//               answers that may pass (RequestTimeout, RequestTimeTooSkewed,
//               ExpiredToken, OperationAborted), 4xx answers without a code or
//               with one not listed, and errors that did not come from this
//               client.
enum class ErrorClass { kTimeout, kNoSuchKey, kRefused, kOther };
ErrorClass error_class(const base::Error& error);

// The error codes of kRefused answers (with a 4xx status).
inline constexpr std::string_view kRefusalCodes[] = {
    "AccessDenied",        "AccountProblem",        "AllAccessDisabled", "AuthorizationHeaderMalformed",
    "EntityTooLarge",      "InvalidAccessKeyId",    "InvalidArgument",   "InvalidBucketName",
    "InvalidRequest",      "InvalidURI",            "KeyTooLongError",   "MethodNotAllowed",
    "NoSuchBucket",        "SignatureDoesNotMatch",
};
// Every kRefused answer begins its message with this text, which stays the
// root of the chain whatever context callers add (as kTimedOutMark does).
inline constexpr std::string_view kRefusedMark = "S3 request refused: ";
// The error code of a kRefused answer ("AccessDenied", ...), read from the
// root of the chain; empty for any other error. Callers that tell one
// refusal from another (a refusal that lasts from one that changes) compare
// these.
std::string refusal_code(const base::Error& error);

// Reads an HTTP date in its preferred form, "Sun, 06 Nov 1994 08:49:37 GMT";
// nullopt for anything else (obsolete forms included).
std::optional<std::chrono::system_clock::time_point> parse_http_date(std::string_view text);

struct ObjectSummary {
  std::string key;
  std::uint64_t size = 0;
  std::string etag;
  std::string last_modified;
};

struct ListObjectsV2Request {
  std::string bucket;
  std::string prefix;
  std::string continuation_token;  // empty: the first page
  std::string start_after;
  std::optional<std::uint32_t> max_keys;
};

struct ListObjectsV2Page {
  std::vector<ObjectSummary> contents;
  bool is_truncated = false;
  std::string next_continuation_token;  // set when truncated
};

// The file work of every client given no pool of its own: 4 threads
// ("s3-files-<i>"), started at first use. Empty if they could not start
// (logged once), or if the pool was closed before it was ever used.
std::shared_ptr<system::async::BlockingPool> library_blocking_pool();

// Jobs of the library's pool under way now; 0 when it was never started.
// Never starts it.
size_t library_blocking_jobs_running();

// Closes the library's pool (BlockingPool::close_within): queued jobs are
// dropped, those under way waited for at most `bound`, later ones dropped
// at once. Gives how many still run then. A pool never started stays so.
// The process calls this once its runtime has stopped, beside the close of
// its own blocking pool, so that no job of it resumes a task afterwards.
// Idempotent.
size_t close_library_blocking_pool(std::chrono::steady_clock::duration bound);

class S3Client {
 public:
  // Sends nothing and fails never: a bad endpoint is reported by each request.
  explicit S3Client(S3ClientOptions options);
  S3Client(const S3Client&) = delete;
  S3Client& operator=(const S3Client&) = delete;

  const S3ClientOptions& options() const { return options_; }
  // The options' pool, or else the library's (empty only if the library's
  // could not start its threads).
  std::shared_ptr<system::async::BlockingRunner> blocking_pool() const;

  // PutObject of `body` (held by the request, not copied).
  boost::asio::awaitable<base::Status> put_object(std::string bucket, std::string key,
                                                  Payload body) const;
  // PutObject of the body `source` gives, each piece sent as it comes; the
  // connection is opened once the first piece is there.
  boost::asio::awaitable<base::Status> put_object(std::string bucket, std::string key,
                                                  std::unique_ptr<BodySource> source) const;
  // GetObject; on success the status and headers have arrived and the body
  // is still to be read. A missing key (the NoSuchKey answer, or a bare 404)
  // is an error of kind kNotFound, see `error_class`.
  boost::asio::awaitable<base::Result<ObjectBody>> get_object(std::string bucket,
                                                              std::string key) const;
  // As `get_object`, for a caller that already runs on a strand (or a
  // single-threaded context): the connection lives on the caller's executor,
  // so reading the body from there costs no executor hop.
  boost::asio::awaitable<base::Result<ObjectBody>> get_object_in_strand(std::string bucket,
                                                                        std::string key) const;
  // GetObject with the whole body collected.
  boost::asio::awaitable<base::Result<std::string>> get_object_bytes(std::string bucket,
                                                                     std::string key) const;
  // One page of ListObjectsV2.
  boost::asio::awaitable<base::Result<ListObjectsV2Page>> list_objects_v2(
      ListObjectsV2Request req) const;
  // Every object under `prefix`, following continuation tokens to the end.
  boost::asio::awaitable<base::Result<std::vector<ObjectSummary>>> list_all_objects(
      std::string bucket, std::string prefix) const;
  // DeleteObject. A key that is not there is no error to S3 itself (it
  // answers 204); a store that answers NoSuchKey gives a kNotFound error,
  // see `error_class`.
  boost::asio::awaitable<base::Status> delete_object(std::string bucket, std::string key) const;

 private:
  struct Exchange {
    ResponseHead head;
    std::unique_ptr<HttpConnection> conn;
  };
  // Runs on the caller's executor, which must be a strand.
  boost::asio::awaitable<base::Status> put_object_in_strand(std::string bucket, std::string key,
                                                            Payload body, std::unique_ptr<BodySource> source) const;
  boost::asio::awaitable<base::Result<std::string>> get_object_bytes_in_strand(std::string bucket,
                                                                               std::string key) const;
  boost::asio::awaitable<base::Result<ListObjectsV2Page>> list_objects_v2_in_strand(
      ListObjectsV2Request req) const;
  boost::asio::awaitable<base::Status> delete_object_in_strand(std::string bucket, std::string key) const;
  // The end of a request whose answer has no body to keep (PUT, DELETE).
  static boost::asio::awaitable<base::Status> drain_answer(base::Result<Exchange> ex);
  // Sends `body`, or with `source` set the body it gives.
  boost::asio::awaitable<base::Result<Exchange>> exchange(std::string method, std::string bucket,
                                                          std::string key, HeaderList query,
                                                          Payload body, BodySource* source = nullptr) const;

  S3ClientOptions options_;
  base::Result<Endpoint> endpoint_;
  std::unique_ptr<boost::asio::ssl::context> tls_;
  base::Status tls_setup_;  // a failure here fails every request
};

}  // namespace vorn::common::s3
