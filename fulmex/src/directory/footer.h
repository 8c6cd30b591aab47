// The common footer that ends every file the engine writes through its
// managed directory: a one-line JSON record (engine version, CRC-32 of the
// body), the record's length and a magic number. Byte layout:
// docs/formats/engine-footer.md.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "fulmex/common/io_error.h"
#include "fulmex/ownedbytes/file_slice.h"
#include "fulmex/src/error/version.h"

namespace fulmex::directory {

// The magic number in the last 4 bytes of a footed file.
inline constexpr uint32_t kFooterMagic = 1337;
// The largest record length a reader accepts; anything longer is taken as
// garbage rather than a record.
inline constexpr uint32_t kMaxFooterLen = 50'000;

struct Footer {
  Version version;
  uint32_t crc = 0;

  // The footer this engine writes for a body with CRC-32 `crc`.
  static Footer for_body_crc(uint32_t crc) { return Footer{VERSION, crc}; }

  // The record's JSON text: one line, no blanks, no line end, keys in the
  // order version{major,minor,patch,index_format_version}, crc.
  std::string to_json() const;

  // Reads a record from its JSON text. Keys may come in any order and unknown
  // keys are skipped; every key must be there exactly once. `Version` may
  // also be an array [major, minor, patch, index_format_version]. A text that
  // ends too early fails with kUnexpectedEof, anything else wrong with
  // kInvalidData; the message is the JSON reader's ("... at line L column C").
  static common::IoResult<Footer> from_json(std::string_view text);

  // Splits a whole footed file into its footer and its body. The body shares
  // the file's handle (nothing is copied). The CRC is not checked here; see
  // verify_crc. Fails with an IoError naming what is wrong with the file's
  // tail, or with the handle's own read error unchanged.
  static common::IoResult<std::pair<Footer, ownedbytes::FileSlice>> extract_footer(
      const ownedbytes::FileSlice& file);

  friend bool operator==(const Footer&, const Footer&) = default;
};

// The CRC-32 (IEEE 802.3, as zlib computes it) of `bytes`, continuing from
// `crc` (0 to start).
uint32_t crc32_update(uint32_t crc, std::span<const uint8_t> bytes);

// The CRC-32 of the whole of `body`, read in chunks. The handle's read error
// is returned unchanged.
common::IoResult<uint32_t> compute_crc(const ownedbytes::FileSlice& body);

// Checks that `body` has the CRC-32 that `footer` records. Files from object
// storage may be truncated or damaged in ways the footer alone does not
// show; callers that did not write the file themselves should check. A
// mismatch fails with kInvalidData naming both checksums.
common::IoResult<void> verify_crc(const ownedbytes::FileSlice& body, const Footer& footer);

}  // namespace fulmex::directory
