// `FooterProxy`: the writer layer that appends the common footer (footer.h)
// when a file is terminated, checksumming the body on its way through.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "fulmex/common/io_error.h"
#include "fulmex/common/write.h"

namespace fulmex::directory {

// Owns the writer below it until termination. Not copyable; one user at a
// time. The CRC covers exactly the bytes the writer below accepted, so a
// short write never makes the checksum disagree with the file.
class FooterProxy final : public common::TerminatingWrite {
 public:
  // `writer` must not be null.
  explicit FooterProxy(std::unique_ptr<common::TerminatingWrite> writer);

  FooterProxy(const FooterProxy&) = delete;
  FooterProxy& operator=(const FooterProxy&) = delete;

  // Passes `bytes` on and checksums the part accepted. An error below is
  // returned and checksums nothing. After termination: kOther error.
  common::IoResult<size_t> write(std::span<const uint8_t> bytes) override;
  // Flushes the writer below. After termination: kOther error.
  common::IoResult<void> flush() override;
  // Writes the footer record, its length and the magic to the writer below,
  // then terminates it. The writer below is released whatever happens; the
  // first error is returned. A second call fails with kOther.
  common::IoResult<void> terminate_ref() override;

 private:
  std::optional<uint32_t> crc_;
  std::unique_ptr<common::TerminatingWrite> writer_;
};

}  // namespace fulmex::directory
