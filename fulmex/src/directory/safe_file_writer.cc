#include "fulmex/src/directory/safe_file_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace fulmex::directory {

common::IoResult<void> sync_file_data(int fd) {
  while (true) {
#if defined(__APPLE__)
    // fsync on this platform stops at the drive's cache.
    int rc = ::fcntl(fd, F_FULLFSYNC);
#else
    int rc = ::fsync(fd);
#endif
    if (rc == 0) return {};
    if (errno != EINTR) return common::IoError::from_errno(errno);
  }
}

SafeFileWriter::~SafeFileWriter() { ::close(fd_); }

common::IoResult<size_t> SafeFileWriter::write(std::span<const uint8_t> bytes) {
  ssize_t n = ::write(fd_, bytes.data(), bytes.size());
  if (n < 0) return common::IoError::from_errno(errno);
  written_ += static_cast<uint64_t>(n);
#if defined(SYNC_FILE_RANGE_WRITE)
  if (written_ - writeback_started_ >= kWritebackChunk) {
    // A hint: where it fails, the final sync writes everything as before
    // and reports any error.
    (void)::sync_file_range(fd_, static_cast<off_t>(writeback_started_),
                            static_cast<off_t>(written_ - writeback_started_), SYNC_FILE_RANGE_WRITE);
    writeback_started_ = written_;
  }
#endif
  return static_cast<size_t>(n);
}

}  // namespace fulmex::directory
