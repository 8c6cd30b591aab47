/*
 * Gathers small writes in one fixed buffer and passes them on, in order, to an owned writer.
 * Pending bytes leave only through write_out_buffer, which copes with short and interrupted
 * writes. A null writer_ marks a handle that was terminated, emptied or moved from: write, flush,
 * terminate_ref and into_inner then fail, and destruction does nothing.
 */
#include "fulmex/src/directory/write_handle.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace fulmex::directory {

using common::IoError;
using common::IoResult;

namespace {

IoError terminated_error() {
  return IoError(IoError::Kind::kOther, "write handle used after termination");
}

}  // namespace

WriteHandle::WriteHandle(std::unique_ptr<common::TerminatingWrite> writer)
    : buffer_(new uint8_t[kBufferCapacity]), writer_(std::move(writer)) {}

WriteHandle::WriteHandle(WriteHandle&& other) noexcept
    : buffer_(std::move(other.buffer_)),
      buffered_(std::exchange(other.buffered_, 0)),
      writer_(std::move(other.writer_)) {}

WriteHandle& WriteHandle::operator=(WriteHandle&& other) noexcept {
  if (this != &other) {
    abandon();
    buffer_ = std::move(other.buffer_);
    buffered_ = std::exchange(other.buffered_, 0);
    writer_ = std::move(other.writer_);
  }
  return *this;
}

WriteHandle::~WriteHandle() { abandon(); }

void WriteHandle::abandon() {
  if (!writer_) return;
  (void)write_out_buffer();
  buffered_ = 0;
  writer_.reset();
}

IoResult<void> WriteHandle::write_out_buffer() {
  size_t done = 0;
  IoResult<void> status;
  while (done < buffered_) {
    IoResult<size_t> n = writer_->write({buffer_.get() + done, buffered_ - done});
    if (!n.ok()) {
      if (n.error().kind() == IoError::Kind::kInterrupted) continue;
      status = std::move(n).error();
      break;
    }
    if (*n == 0) {
      status = IoError(IoError::Kind::kWriteZero, "failed to write the buffered data");
      break;
    }
    // Clamped so that a writer reporting more than it was given cannot make the subtraction below
    // wrap.
    done += std::min(*n, buffered_ - done);
  }
  // Runs after a failure too: with 100 bytes pending and 40 accepted, the other 60 move to the
  // front, so a retry neither repeats nor skips bytes. The ranges may overlap, hence memmove.
  std::memmove(buffer_.get(), buffer_.get() + done, buffered_ - done);
  buffered_ -= done;
  return status;
}

IoResult<size_t> WriteHandle::write(std::span<const uint8_t> bytes) {
  if (!writer_) return terminated_error();
  if (buffered_ + bytes.size() > kBufferCapacity) {
    IoResult<void> out = write_out_buffer();
    if (!out.ok()) return std::move(out).error();
  }
  // The buffer is empty here, since any pending byte plus this size would have exceeded the
  // capacity above. Going straight below therefore keeps the order; the returned count may be
  // short.
  if (bytes.size() >= kBufferCapacity) return writer_->write(bytes);
  if (!bytes.empty()) std::memcpy(buffer_.get() + buffered_, bytes.data(), bytes.size());
  buffered_ += bytes.size();
  return bytes.size();
}

IoResult<void> WriteHandle::flush() {
  if (!writer_) return terminated_error();
  IoResult<void> out = write_out_buffer();
  if (!out.ok()) return out;
  return writer_->flush();
}

IoResult<void> WriteHandle::terminate_ref() {
  if (!writer_) return terminated_error();
  IoResult<void> out = write_out_buffer();
  // Moving the writer to a local spends the handle before the outcome is known and destroys the
  // writer on both return paths.
  std::unique_ptr<common::TerminatingWrite> writer = std::move(writer_);
  buffered_ = 0;
  if (!out.ok()) return out;
  return writer->terminate_ref();
}

IoResult<std::unique_ptr<common::TerminatingWrite>> WriteHandle::into_inner() {
  if (!writer_) return terminated_error();
  VORN_RETURN_IF_ERROR(write_out_buffer());
  return std::move(writer_);
}

}  // namespace fulmex::directory
