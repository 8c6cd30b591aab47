#include "fulmex/src/directory/write_handle.h"

#include <algorithm>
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
    : writer_(std::move(writer)) {
  buffer_.reserve(kBufferCapacity);
}

WriteHandle& WriteHandle::operator=(WriteHandle&& other) noexcept {
  if (this != &other) {
    abandon();
    buffer_ = std::move(other.buffer_);
    writer_ = std::move(other.writer_);
  }
  return *this;
}

WriteHandle::~WriteHandle() { abandon(); }

void WriteHandle::abandon() {
  if (!writer_) return;
  (void)write_out_buffer();
  buffer_.clear();
  writer_.reset();
}

IoResult<void> WriteHandle::write_out_buffer() {
  size_t done = 0;
  IoResult<void> status;
  while (done < buffer_.size()) {
    IoResult<size_t> n = writer_->write(std::span(buffer_).subspan(done));
    if (!n.ok()) {
      if (n.error().kind() == IoError::Kind::kInterrupted) continue;
      status = std::move(n).error();
      break;
    }
    if (*n == 0) {
      status = IoError(IoError::Kind::kWriteZero, "failed to write the buffered data");
      break;
    }
    done += std::min(*n, buffer_.size() - done);
  }
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(done));
  return status;
}

IoResult<size_t> WriteHandle::write(std::span<const uint8_t> bytes) {
  if (!writer_) return terminated_error();
  if (buffer_.size() + bytes.size() > kBufferCapacity) {
    IoResult<void> out = write_out_buffer();
    if (!out.ok()) return std::move(out).error();
  }
  if (bytes.size() >= kBufferCapacity) return writer_->write(bytes);
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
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
  std::unique_ptr<common::TerminatingWrite> writer = std::move(writer_);
  buffer_.clear();
  if (!out.ok()) return out;
  return writer->terminate_ref();
}

}  // namespace fulmex::directory
