// Storage-backend URLs of import requests: s3://{bucket}/{prefix}?{options}.
// The options are checked but configure no client; the import's client comes
// from the configured `s3` section.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "base/result.h"
#include "vorn_shard/backend/url.h"
#include "vorn_shard/config/worker_node_config.h"

namespace vorn::shard::backend {

class BackendParseError {
 public:
  enum class Kind { kInvalidUrl, kInvalidOption };
  BackendParseError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  static BackendParseError invalid_url(std::string m) { return {Kind::kInvalidUrl, std::move(m)}; }
  static BackendParseError invalid_option(std::string m) { return {Kind::kInvalidOption, std::move(m)}; }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // "Invalid Backend URL: {}" or "Invalid Backend Option: {}".
  std::string to_string() const;
  // The same text as an error value of kind kInvalidInput.
  base::Error to_error() const;

  friend bool operator==(const BackendParseError&, const BackendParseError&) = default;

 private:
  Kind kind_;
  std::string message_;
};

template <typename T>
using BackendResult = base::Result<T, BackendParseError>;

// The input URL as messages show it: the value of every query key that names
// a credential (access_key, secret_key, in any letter case or percent
// spelling) replaced by "***" (log_wrappers::redact_storage_url).
std::string redact_backend_url(std::string_view url);

struct S3BackendOptions {
  // Options from the query keys endpoint, region, access_key, secret_key,
  // force_path_style (last occurrence wins, others ignored), then validated.
  static BackendResult<config::S3Config> from_query(const Url& url);
  // A parsable endpoint with a host, and both keys or neither.
  static BackendResult<void> validate(const config::S3Config& options);
};

struct S3Backend {
  std::string bucket;        // the URL's host
  std::string prefix;        // the path, escapes kept, leading "/" removed
  config::S3Config options;  // holds credentials: never print it

  // `input` is the text the URL was parsed from, for messages.
  static BackendResult<S3Backend> from_url(const Url& url, std::string_view input);
};

struct Backend {
  std::variant<S3Backend> value;

  // Parses a storage-backend URL; "+" anywhere is taken literally.
  static BackendResult<Backend> parse(std::string_view text);
};

}  // namespace vorn::shard::backend
