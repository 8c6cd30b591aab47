#include "fulmex/src/directory/footer_proxy.h"

#include <algorithm>
#include <string>

#include "fulmex/common/panic.h"
#include "fulmex/src/directory/footer.h"

namespace fulmex::directory {

using common::IoError;
using common::IoResult;

namespace {

IoError terminated_error() {
  return IoError(IoError::Kind::kOther, "the file writer was already terminated");
}

void append_le32(std::string& out, uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>(v >> shift));
}

}  // namespace

FooterProxy::FooterProxy(std::unique_ptr<common::TerminatingWrite> writer)
    : crc_(0), writer_(std::move(writer)) {
  if (!writer_) common::panic("FooterProxy needs a writer");
}

IoResult<size_t> FooterProxy::write(std::span<const uint8_t> bytes) {
  if (!writer_) return terminated_error();
  VORN_ASSIGN_OR_RETURN(size_t accepted, writer_->write(bytes));
  // A writer claiming more than it was offered must not make us read past
  // `bytes`.
  accepted = std::min(accepted, bytes.size());
  *crc_ = crc32_update(*crc_, bytes.first(accepted));
  return accepted;
}

IoResult<void> FooterProxy::flush() {
  if (!writer_) return terminated_error();
  return writer_->flush();
}

IoResult<void> FooterProxy::terminate_ref() {
  if (!writer_) return terminated_error();
  std::unique_ptr<common::TerminatingWrite> writer = std::move(writer_);
  const uint32_t crc = *crc_;
  crc_.reset();

  std::string footer = Footer::for_body_crc(crc).to_json();
  const auto record_len = static_cast<uint32_t>(footer.size());
  append_le32(footer, record_len);
  append_le32(footer, kFooterMagic);
  // Three pieces as one buffer: the same bytes reach the writer below, in
  // the same order, with one error path.
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(footer.data()), footer.size());
  VORN_RETURN_IF_ERROR(writer->write_all(bytes));
  return writer->terminate_ref();
}

}  // namespace fulmex::directory
