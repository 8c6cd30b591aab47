// Which bytes of a configuration text hold credentials, so that error reports
// can show the line of an error without showing `access_key` or `secret_key`.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <toml++/toml.h>

#include "vorn_shard/config/source_text.h"

namespace vorn::shard::config {

// True for the keys whose values are never shown: access_key, secret_key.
bool is_secret_key(std::string_view key);

class SecretMask {
 public:
  SecretMask() = default;

  // The exact regions of every value stored under a secret key anywhere in
  // the parsed document (including everything nested inside such a value),
  // and the mentions of a secret key name that no such value accounts for
  // (see `from_syntax_scan`): a quoted key such as "access_key " is another
  // key to the reader, but its value is still a credential.
  static SecretMask from_document(const toml::table& root, const SourceText& src);

  // For a text that failed to parse, where no regions are known: for every
  // mention of a secret key name (anywhere, as a substring) followed by a
  // well-formed "=", everything after that "=" to the end of the line; for
  // any other mention (`secret_key: "..."`, `secret_key 9 "..."`), everything
  // after the name. Either way further when the value opens a multi-line
  // string or a bracketed value, up to its close (or the end of the text
  // when it never closes). Errs on the side of hiding more.
  static SecretMask from_syntax_scan(const SourceText& src);

  // True when the byte at `offset` of the whole text is hidden.
  bool covers(std::size_t offset) const;

  // `line_text`, which starts at byte `line_offset` of the whole text, with
  // every hidden byte replaced by '*' (one per byte, so the length and the
  // byte positions stay the same).
  std::string apply(std::string_view line_text, std::size_t line_offset) const;

 private:
  void add(std::size_t begin, std::size_t end);
  void add_mentions(const SourceText& src);
  std::vector<std::pair<std::size_t, std::size_t>> ranges_;  // [begin, end) byte offsets
};

}  // namespace vorn::shard::config
