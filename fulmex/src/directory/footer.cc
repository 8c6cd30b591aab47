/*
 * Splits a footed file by reading it from the end inward: the last 8 bytes give the record length
 * and the magic, the record before them is parsed as JSON, and the rest comes back as the body
 * slice. Splitting reads no body bytes, so a caller that wants the checksum tested passes the
 * resulting body and footer on to verify_crc. A checksum can be built in pieces with crc32_update,
 * which is also how compute_crc works through a large body.
 */
#include "fulmex/src/directory/footer.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/never_destroyed.h"
#include "fulmex/src/directory/crc32.h"
#include "json/error.h"
#include "json/record.h"
#include "json/writer.h"
#include "fulmex/common/little_endian.h"

namespace fulmex::directory {

using common::IoError;
using common::IoResult;
using ownedbytes::FileSlice;
using ownedbytes::OwnedBytes;

namespace {

// Built on the first call and kept from then on. footer_record nests this reader under its
// `version` key, so it must stay alive as long as that one.
const vorn::json::Record<Version>& version_record() {
  static const auto& record = vorn::base::never_destroyed(vorn::json::Record<Version>("Version")
      .required("major", &Version::major, vorn::json::as_int<uint32_t>)
      .required("minor", &Version::minor, vorn::json::as_int<uint32_t>)
      .required("patch", &Version::patch, vorn::json::as_int<uint32_t>)
      .required("index_format_version", &Version::index_format_version,
                vorn::json::as_int<uint32_t>));
  return record;
}

const vorn::json::Record<Footer>& footer_record() {
  static const auto& record = vorn::base::never_destroyed(vorn::json::Record<Footer>("Footer")
      .required("version", &Footer::version, version_record())
      .required("crc", &Footer::crc, vorn::json::as_int<uint32_t>));
  return record;
}

using common::load_le32;

// `needed` is the size the file would have to be, and the message prints that as len, not the
// actual size: a 58-byte file whose tail claims a 100-byte record gives len=108.
IoError smaller_than_footer(uint64_t needed) {
  return IoError(IoError::Kind::kUnexpectedEof,
                 fmt::format("File corrupted. The file is smaller than it's footer bytes (len={}).",
                             needed));
}

}  // namespace

// Five u32 values of at most ten digits keep the text within 121 bytes, far below kMaxFooterLen.
std::string Footer::to_json() const {
  vorn::json::Writer w(vorn::json::Style::kCompact);
  w.begin_object()
      .key("version")
      .begin_object()
      .key("major").u64(version.major)
      .key("minor").u64(version.minor)
      .key("patch").u64(version.patch)
      .key("index_format_version").u64(version.index_format_version)
      .end_object()
      .key("crc").u64(crc)
      .end_object();
  return std::move(w).take();
}

IoResult<Footer> Footer::from_json(std::string_view text) {
  vorn::base::Result<Footer> parsed = vorn::json::parse_document(text, footer_record());
  if (parsed.ok()) return *parsed;
  const vorn::base::Error& error = parsed.error();
  // The reader words every cut-off text as "EOF while parsing ..."; that is
  // the one failure a truncated record can produce.
  std::optional<vorn::json::JsonError> split = vorn::json::JsonError::from(error);
  // The kind hangs on the reader's wording: an error that does not split into a JsonError, or
  // starts differently, counts as invalid data.
  bool ended_early = split && split->message.starts_with("EOF while parsing");
  return IoError(ended_early ? IoError::Kind::kUnexpectedEof : IoError::Kind::kInvalidData,
                 error.to_string());
}

IoResult<std::pair<Footer, FileSlice>> Footer::extract_footer(const FileSlice& file) {
  const uint64_t n = file.len();
  if (n < 4) {
    return IoError(IoError::Kind::kUnexpectedEof,
                   fmt::format("File corrupted. The file is smaller than 4 bytes (len={}).", n));
  }
  // Both size checks must precede the tail read: n is unsigned, so n - 8 would wrap for a shorter
  // file.
  if (n < 8) return smaller_than_footer(8);

  VORN_ASSIGN_OR_RETURN(OwnedBytes tail, file.read_bytes_slice({n - 8, n}));
  const uint32_t record_len = load_le32(tail.data());
  const uint32_t magic = load_le32(tail.data() + 4);
  // Tested before the length, so that the last bytes of a file without a footer are not taken for
  // a record size.
  if (magic != kFooterMagic) {
    return IoError(IoError::Kind::kInvalidData,
                   "Footer magic byte mismatch. File corrupted or index was created using old an "
                   "fulmex version which is not supported anymore. Please use fulmex 0.15 or "
                   "above to recreate the index.");
  }
  // Bounds the length before it decides how much is read below; 50000 itself still passes.
  if (record_len > kMaxFooterLen) {
    return IoError(IoError::Kind::kInvalidData,
                   fmt::format("Footer seems invalid as it suggests a footer len of {}. File is "
                               "corrupted, or the index was created with a different & old "
                               "version of fulmex.",
                               record_len));
  }
  const uint64_t footed_len = uint64_t{record_len} + 8;
  if (n < footed_len) return smaller_than_footer(footed_len);

  // Cannot wrap after the check above. For a 96-byte file with an 85-byte record, footed_len is
  // 93, the body is [0, 3) and the record [3, 88).
  const uint64_t body_len = n - footed_len;
  VORN_ASSIGN_OR_RETURN(OwnedBytes record, file.read_bytes_slice({body_len, n - 8}));
  std::string_view text(reinterpret_cast<const char*>(record.data()), record.len());
  VORN_ASSIGN_OR_RETURN(Footer footer, from_json(text));
  return std::pair<Footer, FileSlice>(footer, file.slice_to(body_len));
}

uint32_t crc32_update(uint32_t crc, std::span<const uint8_t> bytes) {
  return crc32_ieee(crc, bytes);
}

IoResult<uint32_t> compute_crc(const FileSlice& body) {
  // Chunks keep a handle that copies (rather than maps) from buffering the
  // whole body at once.
  constexpr uint64_t kChunk = uint64_t{4} << 20;
  uint32_t crc = 0;
  // An empty body skips the loop and yields 0. A body of 10,000,000 bytes takes three reads: two
  // of 4,194,304 bytes and one of 1,611,392.
  for (uint64_t at = 0; at < body.len(); at += kChunk) {
    uint64_t end = std::min(body.len(), at + kChunk);
    VORN_ASSIGN_OR_RETURN(OwnedBytes chunk, body.read_bytes_slice({at, end}));
    crc = crc32_update(crc, chunk.as_span());
  }
  return crc;
}

IoResult<void> verify_crc(const FileSlice& body, const Footer& footer) {
  // A failed read leaves here with its own error, so a mismatch is reported only once the whole
  // body has been read.
  VORN_ASSIGN_OR_RETURN(uint32_t actual, compute_crc(body));
  if (actual == footer.crc) return {};
  return IoError(IoError::Kind::kInvalidData,
                 fmt::format("File corrupted. The footer records the checksum {} but the body "
                             "({} bytes) has the checksum {}.",
                             footer.crc, body.len(), actual));
}

}  // namespace fulmex::directory
