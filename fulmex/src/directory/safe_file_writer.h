// `SafeFileWriter`: the file writer at the bottom of every write handle of
// the memory-mapped directory.
#pragma once

#include <cstdint>
#include <span>

#include "fulmex/common/io_error.h"
#include "fulmex/common/write.h"

namespace fulmex::directory {

// Makes the data of the open file `fd` durable with the strongest sync the
// platform offers, retried while interrupted by a signal.
common::IoResult<void> sync_file_data(int fd);

// Owns one open file descriptor and closes it on destruction. Not copyable.
class SafeFileWriter final : public common::TerminatingWrite {
 public:
  // Takes ownership of `fd`, an open file descriptor writable by the caller.
  explicit SafeFileWriter(int fd) : fd_(fd) {}
  SafeFileWriter(const SafeFileWriter&) = delete;
  SafeFileWriter& operator=(const SafeFileWriter&) = delete;
  ~SafeFileWriter() override;

  // One write call to the file; an interrupted call is kInterrupted. Every
  // `kWritebackChunk` bytes, the kernel is asked to start writing the new
  // bytes out (without waiting for it), so that the sync at the end waits
  // for the last part only and not for the whole file: the files of a
  // segment are synced one after the other before its commit can go on.
  common::IoResult<size_t> write(std::span<const uint8_t> bytes) override;
  static constexpr uint64_t kWritebackChunk = uint64_t{1} << 20;
  // Nothing is buffered here.
  common::IoResult<void> flush() override { return {}; }
  // Makes the file's data durable (sync_file_data).
  common::IoResult<void> terminate_ref() override { return sync_file_data(fd_); }

 private:
  int fd_;
  uint64_t written_ = 0;           // bytes written so far
  uint64_t writeback_started_ = 0;  // the prefix the kernel was asked to write out
};

}  // namespace fulmex::directory
