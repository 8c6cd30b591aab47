/*
 * Splits request targets, looks up headers, builds plain answers and renders a request as one line
 * of text. Header names are compared without regard to ASCII case, and both the lookup and the
 * redaction of credentials rest on that one comparison.
 */
#include "status_server/http_types.h"

#include <fmt/format.h>

#include "text/debug_str.h"

namespace vorn::status_server {

// The view points into `target`, so it is valid only while the request lives and its target is
// unchanged. "/a?x=1?y" gives the path "/a" and the query "x=1?y"; "?x=1" gives the path "/".
std::string_view Request::path() const {
  std::string_view t = target;
  size_t q = t.find('?');
  std::string_view p = q == std::string_view::npos ? t : t.substr(0, q);
  return p.empty() ? std::string_view("/") : p;
}

std::string_view Request::query() const {
  std::string_view t = target;
  size_t q = t.find('?');
  return q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
}

// Folds only A to Z, so the result does not depend on the locale and other bytes must match
// exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// The pointer goes stale when `headers` changes; null means no such header, unlike an empty value.
const std::string* Request::header(std::string_view name) const {
  for (const Header& h : headers) {
    if (iequals(h.name, name)) return &h.value;
  }
  return nullptr;
}

Response make_response(uint16_t status, std::string body) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

namespace {
// Credentials that a browser or a proxy attaches on its own: echoing them in
// an answer or a log line would hand them to whoever reads either.
bool is_credential(std::string_view name) {
  return iequals(name, "authorization") || iequals(name, "proxy-authorization") || iequals(name, "cookie");
}
}  // namespace

std::string render_request(const Request& req) {
  std::string out = fmt::format("Request {{ method: {}, uri: {}, version: {}, headers: {{", req.method,
                                system::text::debug_quote(req.target), req.version);
  bool first = true;
  for (const Header& h : req.headers) {
    out += first ? "" : ", ";
    first = false;
    std::string lower = h.name;
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    out += system::text::debug_quote(lower);
    out += ": ";
    // Only the value is hidden; the name still shows that the header was sent.
    out += is_credential(h.name) ? std::string("<redacted>") : system::text::debug_quote(h.value);
  }
  out += fmt::format("}}, body: {} }}", req.body.empty() ? std::string("Empty") : fmt::format("Full({} bytes)", req.body.size()));
  return out;
}

}  // namespace vorn::status_server
