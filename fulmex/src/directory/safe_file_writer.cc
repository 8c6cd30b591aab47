#include "fulmex/src/directory/safe_file_writer.h"

#include <cerrno>
#include <unistd.h>
#if defined(__APPLE__)
#include <fcntl.h>
#endif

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
  return static_cast<size_t>(n);
}

}  // namespace fulmex::directory
