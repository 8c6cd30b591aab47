#include "log_wrappers/url_redact.h"

#include <algorithm>

namespace log_wrappers {
namespace {

constexpr std::string_view kMask = "***";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Storage clients decode keys like any URL parser would, so every spelling
// that decodes to a credential key ("secret%5Fkey") must be caught too.
std::string normalize_key(std::string_view key, bool ignore_separators) {
  std::string out;
  for (char c : percent_decode(key)) {
    if (ignore_separators && (c == '-' || c == '_')) continue;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    out.push_back(c);
  }
  return out;
}

bool is_credential_key(std::string_view key, const CredentialKeys& keys) {
  const std::string normalized = normalize_key(key, keys.ignore_separators);
  return std::find(keys.names.begin(), keys.names.end(), normalized) != keys.names.end();
}

}  // namespace

std::vector<std::string_view> split_query(std::string_view query) {
  std::vector<std::string_view> pieces;
  while (true) {
    const size_t amp = query.find('&');
    pieces.push_back(query.substr(0, amp));
    if (amp == std::string_view::npos) return pieces;
    query.remove_prefix(amp + 1);
  }
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string redact_storage_url(std::string_view url, const CredentialKeys& keys) {
  const size_t fragment_at = url.find('#');
  const std::string_view head = url.substr(0, fragment_at);
  const size_t query_at = head.find('?');
  std::string out(head.substr(0, query_at == std::string_view::npos ? head.size() : query_at + 1));
  if (query_at != std::string_view::npos) {
    bool first = true;
    for (std::string_view param : split_query(head.substr(query_at + 1))) {
      if (!first) out.push_back('&');
      first = false;
      const size_t eq = param.find('=');
      if (eq != std::string_view::npos && is_credential_key(param.substr(0, eq), keys)) {
        out.append(param.substr(0, eq + 1));
        out.append(kMask);
      } else {
        out.append(param);
      }
    }
  }
  if (fragment_at == std::string_view::npos) return out;
  // A client never sends the fragment, but a URL written with its '#' in the
  // wrong place still carries whatever credentials follow it into the log:
  // the fragment is masked by the same rule, its own '?' starting its pairs.
  out.push_back('#');
  out.append(redact_storage_url(url.substr(fragment_at + 1), keys));
  return out;
}

}  // namespace log_wrappers
