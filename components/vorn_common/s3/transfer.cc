#include "vorn_common/s3/transfer.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/log.h"
#include "vorn_common/s3/blocking.h"
#include "vorn_common/s3/sigv4.h"
#include "vorn_system/async/byte_budget.h"
#include "vorn_system/async/strand.h"

namespace vorn::common::s3 {

using boost::asio::awaitable;
using base::Error;
using base::ErrorKind;
using base::Result;
using base::Status;

namespace {

spdlog::logger& logger() {
  static spdlog::logger& l = base::log::target("vorn_common::s3");
  return l;
}

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Result<Fd> open_for_read(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::from_errno(errno).context(fmt::format("Open {} failed", path));
  return Fd(fd);
}

constexpr std::size_t kReadPiece = 1u << 20;

Result<Payload> read_all(const Fd& f, const std::string& path) {
  auto fail = [&](int err) { return Error::from_errno(err).context(fmt::format("Read {} failed", path)); };
  struct stat st{};
  if (::fstat(f.fd, &st) != 0) return fail(errno);
  // The size is a hint only: the file is read to its end whatever it says.
  Payload buf = Payload::allocate(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0) + 1);
  std::size_t len = 0;
  Sha256 hash;
  for (;;) {
    if (len == buf.capacity()) {
      Payload bigger = Payload::allocate(buf.capacity() * 2 + 4096);
      std::memcpy(bigger.data(), buf.data(), len);
      buf = std::move(bigger);
    }
    ssize_t n = ::read(f.fd, buf.data() + len, std::min<std::size_t>(buf.capacity() - len, kReadPiece));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (n == 0) break;
    // Hashing each piece while it is still in cache is cheaper than a
    // second pass over the whole file for the request signature.
    hash.update(std::string_view(buf.data() + len, static_cast<std::size_t>(n)));
    len += static_cast<std::size_t>(n);
  }
  buf.set_size(len);
  buf.set_sha256_hex(hash.finish_hex());
  return buf;
}

Status write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Error::from_errno(errno);
    }
    if (w == 0) return Error(ErrorKind::kIo, "the file accepted no bytes");
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return base::ok_status();
}

}  // namespace

awaitable<Result<std::uint64_t>> s3_upload_object(std::shared_ptr<const S3Client> client,
                                                  std::string bucket, std::string key,
                                                  std::string local_fname) {
  logger().debug("Upload file to S3, bucket={} key={} local_fname={}", bucket, key, local_fname);
  auto pool = client->blocking_executor();
  // The credit is taken before the file is opened or read, so that a body
  // waiting for room holds neither memory nor a descriptor; it goes back
  // only after the request (and the body it owns) has ended. Declared
  // before the body so that it outlives it on every path.
  system::async::ByteCredit credit, grown;
  const std::shared_ptr<system::async::ByteBudget>& budget = client->options().upload_bodies;
  if (budget) {
    // A file that cannot be sized asks for little: its open reports why.
    auto size = co_await run_blocking(pool, [&local_fname]() -> std::size_t {
      struct stat st{};
      if (::stat(local_fname.c_str(), &st) != 0 || st.st_size < 0) return 0;
      return static_cast<std::size_t>(st.st_size);
    });
    credit = co_await budget->acquire(Payload::footprint(size + 1));
  }
  auto data = co_await run_blocking(pool, [&local_fname]() -> Result<Payload> {
    auto fd = open_for_read(local_fname);
    if (!fd.ok()) return std::move(fd).error();
    return read_all(*fd, local_fname);
  });
  if (!data.ok()) co_return std::move(data).error();
  // A file that grew since it was sized is held whole all the same; the
  // budget counts what it holds from now on.
  if (budget && data->capacity() > credit.bytes()) grown = budget->take(data->capacity() - credit.bytes());
  const std::uint64_t size = data->size();
  auto put = co_await client->put_object(bucket, key, std::move(*data));
  if (!put.ok()) {
    co_return std::move(put).error().context(
        fmt::format("Upload {} to S3 as {} failed, bucket={}", local_fname, key, bucket));
  }
  logger().debug("Upload file to S3 success, bucket={} key={} local_fname={} size={}", bucket, key,
                 local_fname, size);
  co_return size;
}

namespace {
awaitable<Status> download_in_strand(std::shared_ptr<const S3Client> client, std::string bucket,
                                     std::string key, std::string local_file) {
  auto body = co_await client->get_object_in_strand(bucket, key);
  if (!body.ok()) {
    co_return std::move(body).error().context(
        fmt::format("Failed to get_object: bucket={}, key={}", bucket, key));
  }
  auto pool = client->blocking_executor();
  auto file = co_await run_blocking(pool, [&local_file]() -> Result<Fd> {
    int fd = ::open(local_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      return Error::from_errno(errno).context(fmt::format("Failed to create local file={}", local_file));
    }
    return Fd(fd);
  });
  if (!file.ok()) co_return std::move(file).error();

  auto copy_error = [&](Error e) {
    return std::move(e).context(fmt::format(
        "Failed to read from S3 and write to local file: bucket={}, key={}, local_file={}", bucket, key,
        local_file));
  };
  // One fixed buffer, filled from the connection and written out on the
  // blocking pool. Each fill costs two executor hops, so the buffer is large
  // enough to keep hops rare (with 8 KiB pieces they dominated the transfer)
  // and small enough that memory stays flat whatever the object's size.
  std::vector<char> buf(kDownloadCopyBufferSize);
  for (;;) {
    auto got = co_await body->read_some(buf.data(), buf.size());
    if (!got.ok()) co_return copy_error(std::move(got).error());
    if (*got == 0) break;
    const std::size_t n = *got;
    const int fd = file->fd;
    auto wrote = co_await run_blocking(pool, [fd, &buf, n] { return write_all(fd, buf.data(), n); });
    if (!wrote.ok()) co_return copy_error(std::move(wrote).error());
  }
  // Writes went straight to the descriptor, so every byte is with the
  // operating system already; close() reports late write-back failures.
  // Named, not a temporary of the co_await: g++ 12 destroys such a closure
  // twice, and this one owns the descriptor.
  auto close_file = [f = std::move(*file)]() mutable -> Status {
    const int fd = std::exchange(f.fd, -1);
    if (::close(fd) != 0) return Error::from_errno(errno);
    return base::ok_status();
  };
  auto closed = co_await run_blocking(pool, std::move(close_file));
  if (!closed.ok()) co_return copy_error(std::move(closed).error());
  co_return base::ok_status();
}
}  // namespace

awaitable<Status> download_object(std::shared_ptr<const S3Client> client, std::string bucket,
                                  std::string key, std::string local_file) {
  // The connection and this copy loop share one strand, so body reads need no hop.
  auto strand = system::async::independent_strand(co_await boost::asio::this_coro::executor);
  auto r = co_await run_on(strand, download_in_strand(std::move(client), std::move(bucket), std::move(key),
                                                    std::move(local_file)));
  co_return r;
}

}  // namespace vorn::common::s3
