#include "vorn_grpc/lib/storage_url_redact.h"

#include <array>
#include <optional>

namespace vorn::grpc {
namespace {

constexpr std::string_view kMask = "***";

constexpr std::array<std::string_view, 6> kSecretKeys = {
    "accesskey", "secretkey", "secretaccesskey", "sessiontoken", "token", "password",
};

std::optional<int> hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

// A storage client percent-decodes keys like any URL parser would, so
// "secret%2Daccess%2Dkey" must be caught as well. A '%' not followed by two
// hex digits is kept as it is, as lenient parsers do.
std::string normalize_key(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (c == '%' && i + 2 < key.size()) {
      auto hi = hex_digit(key[i + 1]);
      auto lo = hex_digit(key[i + 2]);
      if (hi && lo) {
        c = static_cast<char>(*hi * 16 + *lo);
        i += 2;
      }
    }
    if (c == '-' || c == '_') continue;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    out.push_back(c);
  }
  return out;
}

bool is_secret_key(std::string_view key) {
  const std::string normalized = normalize_key(key);
  for (std::string_view secret : kSecretKeys) {
    if (normalized == secret) return true;
  }
  return false;
}

}  // namespace

std::string redact_storage_url(std::string_view url) {
  const size_t fragment_at = url.find('#');
  const size_t query_at = url.substr(0, fragment_at).find('?');
  if (query_at == std::string_view::npos) return std::string(url);
  const size_t query_end = fragment_at == std::string_view::npos ? url.size() : fragment_at;

  std::string out(url.substr(0, query_at + 1));
  std::string_view query = url.substr(query_at + 1, query_end - query_at - 1);
  while (true) {
    const size_t amp = query.find('&');
    std::string_view param = query.substr(0, amp);
    const size_t eq = param.find('=');
    // A bare key carries no value to hide.
    if (eq != std::string_view::npos && is_secret_key(param.substr(0, eq))) {
      out.append(param.substr(0, eq + 1));
      out.append(kMask);
    } else {
      out.append(param);
    }
    if (amp == std::string_view::npos) break;
    out.push_back('&');
    query.remove_prefix(amp + 1);
  }
  out.append(url.substr(query_end));
  return out;
}

}  // namespace vorn::grpc
