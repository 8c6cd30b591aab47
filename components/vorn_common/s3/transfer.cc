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

// A local file as a PUT body. Opening first takes the body's one credit
// from the client's upload budget (when set): a piece, whatever the file's
// size, so that the budget bounds the PUTs under way as well as their bytes.
// Only then is the file opened and read once, through one buffer, for its
// length and hash (from where it is seen to have outgrown the buffer its
// size at the open asked for, through a piece's); sending reads it again
// through the same buffer, one piece at a time. A file that fits in the
// buffer is read once: its piece is kept from the first pass. The buffer is
// freed once the last piece has been written; the credit goes back with the
// body itself, when its request has ended (answered or failed), since the
// kernel may still be sending the body's last megabytes when its last write
// returns.
class FileBody final : public BodySource {
 public:
  static awaitable<Result<std::unique_ptr<FileBody>>> open(const S3Client& client, std::string path) {
    std::unique_ptr<FileBody> body(new FileBody(client, std::move(path)));
    FileBody* const b = body.get();
    // Taken before the file is opened and the request signed: a PUT that
    // waits for room holds no descriptor and no connection, and a long
    // queue here never sends a stale date. Every PUT takes the same credit,
    // the most its buffer can need, so it never asks for more later.
    if (b->budget_) b->credit_ = co_await b->budget_->acquire(Payload::footprint(b->piece_bytes_));
    auto opened = co_await run_blocking(b->pool_, [b] { return b->open_file(); });
    if (!opened.ok()) co_return std::move(opened).error();
    b->take_buffer(static_cast<std::size_t>(std::min<std::uint64_t>(*opened, b->piece_bytes_)));
    auto first = co_await run_blocking(b->pool_, [b] { return b->first_pass(); });
    if (!first.ok()) co_return std::move(first).error();
    // The file outgrew the buffer its size at the open asked for, and the
    // hash pass went on through a piece's; it ended up shorter than a piece,
    // so it is sent through a buffer of its own size.
    if (!b->whole_in_piece_ && b->chunk_ > b->size_) {
      b->buffer_ = Payload();
      b->take_buffer(static_cast<std::size_t>(std::min<std::uint64_t>(b->size_, b->piece_bytes_)));
    }
    co_return body;
  }

  std::uint64_t size() const override { return size_; }
  const std::string& sha256_hex() const override { return sha256_hex_; }

  awaitable<Result<std::string_view>> next_piece() override {
    // The piece given last has been written: after the last one the buffer
    // is freed before the answer is awaited.
    if (sent_ == size_ && !whole_in_piece_) {
      buffer_ = Payload();
      co_return std::string_view();
    }
    auto read = co_await run_blocking(pool_, [this] { return whole_in_piece_ ? keep_whole() : read_next(); });
    if (!read.ok()) co_return std::move(read).error();
    const std::string_view piece = buffer_.view();
    // An empty file's only piece is empty: nothing will be written from it.
    if (piece.empty()) buffer_ = Payload();
    co_return piece;
  }

 private:
  FileBody(const S3Client& client, std::string path)
      : budget_(client.options().upload_bodies),
        piece_bytes_(std::max<std::size_t>(client.options().upload_piece_bytes, 1)),
        pool_(client.blocking_pool()),
        path_(std::move(path)) {}

  // A buffer of `n` bytes, at least one, so that a read always moves on.
  void take_buffer(std::size_t n) {
    chunk_ = std::max<std::size_t>(n, 1);
    buffer_ = Payload::allocate(chunk_);
  }

  // On the blocking pool: opens the file; gives its size now.
  Result<std::uint64_t> open_file() {
    auto fd = open_for_read(path_);
    if (!fd.ok()) return std::move(fd).error();
    fd_ = std::move(*fd);
    auto now = file_size();
    if (!now.ok()) return std::move(now).error();
    return *now;
  }

  Result<std::uint64_t> file_size() const {
    struct stat st {};
    if (::fstat(fd_.fd, &st) != 0) return Error::from_errno(errno).context(fmt::format("Stat {} failed", path_));
    return static_cast<std::uint64_t>(st.st_size);
  }

  // On the blocking pool: the length and hash, read to the end whatever size
  // the file had when opened.
  Status first_pass() {
    Sha256 hash;
    std::uint64_t len = 0;
    // The buffer was replaced: it no longer holds the file from its start.
    bool replaced = false;
    for (;;) {
      auto got = read_at(fd_.fd, buffer_.data(), chunk_, len);
      if (!got.ok()) return std::move(got).error().context(fmt::format("Read {} failed", path_));
      hash.update(std::string_view(buffer_.data(), *got));
      len += *got;
      if (*got < chunk_) break;
      if (chunk_ < piece_bytes_) {
        // A buffer smaller than a piece, sized by the file at its open, is
        // full. A file of exactly its size stays whole in it; one that has
        // grown is read on a piece at a time, not (if it was empty at its
        // open) a byte at a time. The credit covers a piece already, and
        // the small buffer is freed first so as never to hold more.
        char probe;
        auto more = read_at(fd_.fd, &probe, 1, len);
        if (!more.ok()) return std::move(more).error().context(fmt::format("Read {} failed", path_));
        if (*more == 0) break;
        buffer_ = Payload();
        take_buffer(piece_bytes_);
        replaced = true;
      }
    }
    // Only a read that reached past the first chunk wrote over it, and a
    // buffer taken midway never held it.
    whole_in_piece_ = !replaced && len <= chunk_;
    buffer_.set_size(whole_in_piece_ ? static_cast<std::size_t>(len) : 0);
    size_ = len;
    sha256_hex_ = hash.finish_hex();
    return base::ok_status();
  }

  // On the blocking pool: the file read once, kept in the buffer, is sent if
  // it is still the size it was hashed at.
  Status keep_whole() {
    whole_in_piece_ = false;
    sent_ = size_;
    return last_piece_read();
  }

  // On the blocking pool: the next piece of the body from the file.
  Status read_next() {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_, size_ - sent_));
    auto got = read_at(fd_.fd, buffer_.data(), want, sent_);
    if (!got.ok()) return std::move(got).error().context(fmt::format("Read {} failed", path_));
    // Fewer bytes than hashed: the server must not store a body that is not
    // the file it was signed for.
    if (*got < want) return changed_size(sent_ + *got);
    buffer_.set_size(want);
    sent_ += want;
    if (sent_ == size_) return last_piece_read();
    return base::ok_status();
  }

  // The body's bytes have all been read, and none of the last piece has
  // been handed over yet: bytes added past the hashed length would not be
  // sent, and the store would keep the file cut short with a matching
  // hash, so a file that is no longer that length fails here.
  Status last_piece_read() {
    auto now = file_size();
    if (!now.ok()) return std::move(now).error();
    if (*now != size_) return changed_size(*now);
    fd_ = Fd();
    return base::ok_status();
  }

  Error changed_size(std::uint64_t now) const {
    return Error(ErrorKind::kIo, fmt::format("Read {} failed: it {} from {} to {} bytes while it was uploaded", path_,
                                             now < size_ ? "shrank" : "grew", size_, now));
  }

  const std::shared_ptr<system::async::ByteBudget> budget_;
  const std::size_t piece_bytes_;
  const std::shared_ptr<system::async::BlockingRunner> pool_;
  const std::string path_;
  std::uint64_t size_ = 0;
  std::uint64_t sent_ = 0;
  std::string sha256_hex_;
  // The bytes a read asks for at most: the buffer's size.
  std::size_t chunk_ = 1;
  // Declared before the buffer: the credit goes back only once the buffer
  // it counts has been freed. It is held for the body's whole life, so the
  // bodies a store has under way at once are bounded by the budget as well
  // as their bytes; it is never given back to be asked for again midway,
  // which would leave a connection idle, its body half sent. It outlives
  // the request's connection too, which is closed before the body is
  // dropped.
  system::async::ByteCredit credit_;
  Payload buffer_;
  // After the credit, so that a body dropped with its file still open (its
  // upload failed midway) closes it before the next upload may open one.
  Fd fd_;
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
  auto pool = client->blocking_pool();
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
