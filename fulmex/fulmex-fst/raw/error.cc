/*
 * Builds the message texts for each kind of transducer error and prints the outer error by passing
 * on to whichever error it holds. The factories fix the kind and the full text at once, and keys
 * go through format_bytes first so that binary keys stay readable.
 */
#include "fulmex/fulmex-fst/raw/error.h"

#include <fmt/format.h>

#include <string_view>

#include "text/utf8.h"

namespace fulmex::fst::raw {

std::string format_bytes(std::span<const uint8_t> bytes) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // Valid text is returned unquoted, so an empty key gives an empty string.
  if (vorn::system::text::is_valid_utf8(text)) return std::string(text);
  std::string out = "[";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(bytes[i]);
  }
  out += "]";
  return out;
}

// The reader passes the version that the builder writes as `expected`, so the text says 2 although
// version 1 also opens.
Error Error::version(uint64_t expected, uint64_t got) {
  return Error(Kind::kVersion,
               fmt::format("Error opening FST: expected API version {}, got API version {}.\n"
                           "The bytes are either not a transducer at all, or they were\n"
                           "written by a version of this library whose format this one\n"
                           "cannot read. Regenerate the transducer with this version of\n"
                           "the library to read it.",
                           expected, got));
}

Error Error::format() {
  return Error(Kind::kFormat,
               "Error opening FST: An unknown error occurred. This usually means you're trying\n"
               "to read data that isn't actually an encoded FST.");
}

Error Error::duplicate_key(std::span<const uint8_t> got) {
  return Error(Kind::kDuplicateKey,
               fmt::format("Error inserting duplicate key: {}.", format_bytes(got)));
}

// The message names the refused key first, the reverse of the parameter order.
Error Error::out_of_order(std::span<const uint8_t> previous, std::span<const uint8_t> got) {
  return Error(Kind::kOutOfOrder,
               fmt::format("Error inserting out-of-order key: {}. (Previous key was {}.) Keys must be\n"
                           "inserted in lexicographic order.",
                           format_bytes(got), format_bytes(previous)));
}

Error Error::wrong_type(uint64_t expected, uint64_t got) {
  return Error(Kind::kWrongType,
               fmt::format("Error opening FST: expected type {}, got type {}.", expected, got));
}

Error Error::from_utf8(std::string cause) {
  Error e(Kind::kFromUtf8, "Key is not valid UTF-8: " + cause);
  // The message was built from a copy of `cause`, so moving it is fine only after that line.
  e.cause_ = std::move(cause);
  return e;
}

std::string FstError::to_string() const {
  return is_fst() ? fst().to_string() : io().to_string();
}

// The check comes first because std::get throws when the variant holds the other error.
std::string FstError::debug_string() const {
  return is_fst() ? "Fst(" + fst().to_string() + ")" : "Io(" + io().debug_string() + ")";
}

}  // namespace fulmex::fst::raw
