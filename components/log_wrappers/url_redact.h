// Storage-location URLs as log lines and error texts show them: the query
// split into its '&'-separated pieces, percent-decoding, and credential
// values in the query masked.
//
// Storage URLs carry client options in their query, secrets among them
// ("s3://bucket/prefix?access_key=AK&secret_key=SK"), and they reach logs in
// import orders and in parse errors. Each user says which keys name a
// credential for it (`CredentialKeys`); the query is taken apart in one way
// for all of them.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace log_wrappers {

// The pieces of `query` (the text after '?', without it and without any
// fragment) between '&' separators, in order, empty ones included:
// "a=1&&b" gives "a=1", "", "b", and "" gives one empty piece. The views
// point into `query`.
std::vector<std::string_view> split_query(std::string_view query);

// `text` with every '%' followed by two hexadecimal digits replaced by the
// byte they spell. A '%' without two hexadecimal digits behind it stays as
// written, as lenient URL parsers keep it.
std::string percent_decode(std::string_view text);

// The query keys that name a credential. A key matches when, percent-decoded,
// lower-cased (ASCII) and, if `ignore_separators` is set, with every '-' and
// '_' dropped, it equals one of `names` (written in that same form). `names`
// is borrowed and must outlive every call that uses it.
struct CredentialKeys {
  std::span<const std::string_view> names;
  bool ignore_separators = false;
};

// `url` with the value of every query parameter whose key matches `keys`
// replaced by "***" ("secret_key=***"); every other byte is kept. The query
// runs from the first '?' to the first '#' after it, or to the end. The
// fragment behind that '#' is masked by the same rule (its own first '?'
// starts its pairs), so a misplaced '#' cannot bring a secret into a log. A
// key without '=' carries no value to hide. Any input is accepted.
std::string redact_storage_url(std::string_view url, const CredentialKeys& keys);

}  // namespace log_wrappers
