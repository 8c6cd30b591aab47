/*
 * Turns the text of a storage-backend URL into a bucket, a prefix and checked S3 options, or into
 * an error whose kind tells a bad URL from a bad option. Control runs from Backend::parse to
 * S3Backend::from_url, then from_query and last validate, and the first failure ends the chain.
 * The original text travels next to the parsed URL, because messages quote that text with its
 * credentials masked while values come from the parsed form.
 */
#include "vorn_shard/backend/backend.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "log_wrappers/url_redact.h"

namespace vorn::shard::backend {

std::string BackendParseError::to_string() const {
  return fmt::format("{}: {}", kind_ == Kind::kInvalidUrl ? "Invalid Backend URL" : "Invalid Backend Option",
                     message_);
}

base::Error BackendParseError::to_error() const {
  return base::Error(base::ErrorKind::kInvalidInput, to_string());
}

std::string redact_backend_url(std::string_view url) {
  // Only the two keys this parser takes as credentials: the rest of a message
  // stays the input text as it was given.
  static constexpr std::array<std::string_view, 2> kCredentialNames = {"access_key", "secret_key"};
  return log_wrappers::redact_storage_url(url, {kCredentialNames, /*ignore_separators=*/false});
}

BackendResult<config::S3Config> S3BackendOptions::from_query(const Url& url) {
  config::S3Config opts;
  // Cleared so that a key missing from the query reads as empty, whatever defaults the config type
  // carries; validate takes empty as not given.
  opts.endpoint.clear();
  opts.region.clear();
  opts.access_key.clear();
  opts.secret_key.clear();
  opts.use_path_style = true;
  // The pairs own their strings, so they outlive the temporary query text and the values can be
  // moved out.
  for (auto& [key, value] : form_urlencoded_pairs(url.query.value_or(""))) {
    if (key == "endpoint") {
      while (!value.empty() && value.back() == '/') value.pop_back();
      opts.endpoint = std::move(value);
    } else if (key == "region") {
      opts.region = std::move(value);
    } else if (key == "access_key") {
      opts.access_key = std::move(value);
    } else if (key == "secret_key") {
      opts.secret_key = std::move(value);
    } else if (key == "force_path_style") {
      std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return std::tolower(c); });
      // Everything but "true" switches path style off, so "1" or an empty value gives false, while
      // a missing key leaves the true set above.
      opts.use_path_style = value == "true";
    }
  }
  if (auto v = validate(opts); !v.ok()) return std::move(v).error();
  return opts;
}

BackendResult<void> S3BackendOptions::validate(const config::S3Config& options) {
  if (!options.endpoint.empty()) {
    auto ep = Url::parse(options.endpoint);
    if (!ep.ok()) {
      return BackendParseError::invalid_option(
          fmt::format("endpoint={} err={}", options.endpoint, ep.error().to_string()));
    }
    // "localhost:9000" parses as scheme "localhost" with path "9000" and fails here, not at the
    // parse above.
    if (!ep->host || ep->host->empty()) {
      return BackendParseError::invalid_option(
          fmt::format("host not found in endpoint, endpoint={}", options.endpoint));
    }
  }
  if (!options.access_key.empty() && options.secret_key.empty()) {
    return BackendParseError::invalid_option("secret_key not found while access_key is set");
  }
  if (!options.secret_key.empty() && options.access_key.empty()) {
    return BackendParseError::invalid_option("access_key not found while secret_key is set");
  }
  return {};
}

BackendResult<S3Backend> S3Backend::from_url(const Url& url, std::string_view input) {
  // An empty host names no bucket either ("s3:///x").
  if (!url.host || url.host->empty()) {
    return BackendParseError::invalid_url(
        fmt::format("Missing bucket in S3 Backend URL, url={}", redact_backend_url(input)));
  }
  S3Backend b;
  b.bucket = *url.host;
  std::string_view path = url.path;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  b.prefix = std::string(path);
  auto opts = S3BackendOptions::from_query(url);
  if (!opts.ok()) return std::move(opts).error();
  b.options = std::move(*opts);
  return b;
}

BackendResult<Backend> Backend::parse(std::string_view text) {
  if (text.empty()) return BackendParseError::invalid_url("Backend URI cannot be empty");
  // Form decoding would read "+" as a space, so it goes in as %2B: the secret "a+b" comes back
  // whole, while a prefix keeps the escape as "%2B".
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    if (c == '+') {
      escaped += "%2B";
    } else {
      escaped.push_back(c);
    }
  }
  auto url = Url::parse(escaped);
  if (!url.ok()) {
    return BackendParseError::invalid_url(fmt::format("Failed to parse Backend URL, url={} err={}",
                                                      redact_backend_url(text), url.error().to_string()));
  }
  if (url->scheme == "s3") {
    auto s3 = S3Backend::from_url(*url, text);
    if (!s3.ok()) return std::move(s3).error();
    return Backend{std::move(*s3)};
  }
  return BackendParseError::invalid_url(fmt::format("Unsupported scheme in Backend URL, scheme={} url={}",
                                                    url->scheme, redact_backend_url(text)));
}

}  // namespace vorn::shard::backend
