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

// Reads up to `n` bytes at `offset`, fewer only at the file's end.
Result<std::size_t> read_at(int fd, char* dst, std::size_t n, std::uint64_t offset) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, dst + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Error::from_errno(errno);
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

// A local file as a PUT body. Opening reads it once to learn its length and
// hash, through one piece buffer; sending reads it again, one piece at a
// time. A file that fits in one piece is read once: its piece is kept from
// the first pass. Every buffer is taken from the client's upload budget
// (when set) for as long as it lives, so what the node holds for uploads is
// a few pieces per PUT sending now, whatever the files' sizes.
class FileBody final : public BodySource {
 public:
  static awaitable<Result<std::unique_ptr<FileBody>>> open(const S3Client& client, std::string path) {
    std::unique_ptr<FileBody> body(new FileBody(client, std::move(path)));
    body->credit_ = co_await body->room();
    auto pool = client.blocking_executor();
    FileBody* const b = body.get();
    auto first = co_await run_blocking(pool, [b] { return b->first_pass(); });
    if (!first.ok()) co_return std::move(first).error();
    co_return body;
  }

  std::uint64_t size() const override { return size_; }
  const std::string& sha256_hex() const override { return sha256_hex_; }

  awaitable<Result<std::string_view>> next_piece() override {
    // The piece given last has been sent: its buffer and room go first.
    if (whole_in_piece_) {
      whole_in_piece_ = false;
      co_return piece_.view();
    }
    piece_ = Payload();
    credit_.release();
    if (sent_ == size_) co_return std::string_view();
    credit_ = co_await room();
    auto read = co_await run_blocking(pool_, [this] { return read_next(); });
    if (!read.ok()) co_return std::move(read).error();
    co_return piece_.view();
  }

 private:
  FileBody(const S3Client& client, std::string path)
      : budget_(client.options().upload_bodies),
        piece_bytes_(std::max<std::size_t>(client.options().upload_piece_bytes, 1)),
        pool_(client.blocking_executor()),
        path_(std::move(path)) {}

  awaitable<system::async::ByteCredit> room() {
    if (!budget_) co_return system::async::ByteCredit();
    co_return co_await budget_->acquire(Payload::footprint(piece_bytes_));
  }

  // On the blocking pool.
  Status first_pass() {
    auto fd = open_for_read(path_);
    if (!fd.ok()) return std::move(fd).error();
    piece_ = Payload::allocate(piece_bytes_);
    Sha256 hash;
    std::uint64_t len = 0;
    for (;;) {
      auto got = read_at(fd->fd, piece_.data(), piece_.capacity(), len);
      if (!got.ok()) return std::move(got).error().context(fmt::format("Read {} failed", path_));
      hash.update(std::string_view(piece_.data(), *got));
      len += *got;
      if (*got < piece_.capacity()) {
        // At the end in the first piece: the file is in it, as it will be sent.
        if (len == *got) {
          piece_.set_size(*got);
          whole_in_piece_ = len > 0;
          sent_ = len;
        }
        break;
      }
    }
    size_ = len;
    sha256_hex_ = hash.finish_hex();
    if (!whole_in_piece_) {
      piece_ = Payload();
      fd_ = std::move(*fd);
    }
    return base::ok_status();
  }

  // On the blocking pool: the next piece of the body from the file.
  Status read_next() {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(piece_bytes_, size_ - sent_));
    piece_ = Payload::allocate(want);
    auto got = read_at(fd_.fd, piece_.data(), want, sent_);
    if (!got.ok()) return std::move(got).error().context(fmt::format("Read {} failed", path_));
    // Fewer bytes than hashed: the server must not store a body that is not
    // the file it was signed for.
    if (*got < want) {
      return Error(ErrorKind::kIo, fmt::format("Read {} failed: it shrank from {} to {} bytes while it was uploaded",
                                               path_, size_, sent_ + *got));
    }
    sent_ += want;
    if (sent_ == size_) fd_ = Fd();
    return base::ok_status();
  }

  const std::shared_ptr<system::async::ByteBudget> budget_;
  const std::size_t piece_bytes_;
  const boost::asio::any_io_executor pool_;
  const std::string path_;
  Fd fd_;
  std::uint64_t size_ = 0;
  std::uint64_t sent_ = 0;
  std::string sha256_hex_;
  // Declared before the piece: the room goes back only once the piece it
  // counts has been freed.
  system::async::ByteCredit credit_;
  Payload piece_;
  bool whole_in_piece_ = false;
};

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
  auto body = co_await FileBody::open(*client, local_fname);
  if (!body.ok()) co_return std::move(body).error();
  const std::uint64_t size = (*body)->size();
  auto put = co_await client->put_object(bucket, key, std::unique_ptr<BodySource>(std::move(*body)));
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
