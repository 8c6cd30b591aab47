/*
 * Splits a URL into scheme, host, port, path and query, and decodes query text into name and value
 * pairs. Url::parse cuts the input from left to right and hands the pieces to the helpers:
 * parse_host for the host, serialize_path for a path that starts with a slash, encode_into for the
 * query and for other paths. Whether the scheme is special decides much on the way: backslashes as
 * slashes, an obligatory host, IPv4 reading and lower-casing of host names. Nothing is shared
 * between calls, and malformed input comes back as an error value.
 */
#include "vorn_shard/backend/url.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "log_wrappers/url_redact.h"

namespace vorn::shard::backend {

using base::Error;
using base::ErrorKind;
using base::Result;

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

Error bad(std::string_view why) { return Error(ErrorKind::kInvalidInput, std::string(why)); }

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

// Percent-encode sets of the standard, as predicates over one byte.
bool in_c0_set(unsigned char c) { return c < 0x20 || c > 0x7E; }
bool in_query_set(unsigned char c) {
  return in_c0_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool in_special_query_set(unsigned char c) { return in_query_set(c) || c == '\''; }
bool in_path_set(unsigned char c) {
  return in_query_set(c) || c == '?' || c == '`' || c == '{' || c == '}';
}

// "%" is in none of the sets, so escapes already in the text pass through and are not encoded
// twice: "%41" stays, while a space in a path becomes "%20".
template <typename Pred>
void encode_into(std::string& out, std::string_view text, Pred in_set) {
  for (unsigned char c : text) {
    if (in_set(c)) {
      out += fmt::format("%{:02X}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

bool is_forbidden_host_char(unsigned char c) {
  switch (c) {
    case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// One IPv4 part: decimal, 0x-hex or 0-octal. nullopt when not a number.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && lower(part[1]) == 'x') {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  if (part.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : part) {
    const int d = hex_value(c);
    // The radix limits the digits, so "08" is no number: 8 is not an octal digit.
    if (d < 0 || d >= radix) return std::nullopt;
    v = v * radix + static_cast<std::uint64_t>(d);
    if (v > 0xFFFFFFFFull * 256) return v;  // already too large; stop growing
  }
  return v;
}

// True when the last label of a domain is a number, which makes it an IPv4 address.
bool ends_in_number(std::string_view domain) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Runs one step past the end so that the last label is stored too; `parts` therefore holds at
  // least one entry, and back() is valid.
  for (std::size_t i = 0; i <= domain.size(); ++i) {
    if (i == domain.size() || domain[i] == '.') {
      parts.push_back(domain.substr(start, i - start));
      start = i + 1;
    }
  }
  // One trailing dot is ignored, so "1.2.3.4." still counts as an address.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  // Digits alone are enough even when they make no valid number: "a.08" goes to parse_ipv4 and
  // fails there, and is not taken as a name.
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view domain) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= domain.size(); ++i) {
    if (i == domain.size() || domain[i] == '.') {
      parts.push_back(domain.substr(start, i - start));
      start = i + 1;
    }
  }
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  // Must come before the shift for `limit`, which relies on one to four parts: it then ranges from
  // 1 << 8 to 1 << 32.
  if (parts.size() > 4) return bad("an IPv4 address has more than four parts");
  std::vector<std::uint64_t> nums;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return bad("an IPv4 address part is not a number");
    nums.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < nums.size(); ++i) {
    if (nums[i] > 255) return bad("an IPv4 address part is out of range");
  }
  const std::uint64_t limit = 1ull << (8 * (5 - nums.size()));
  if (nums.back() >= limit) return bad("an IPv4 address part is out of range");
  std::uint64_t addr = nums.back();
  for (std::size_t i = 0; i + 1 < nums.size(); ++i) addr += nums[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (addr >> 24) & 255, (addr >> 16) & 255, (addr >> 8) & 255, addr & 255);
}

// A bracketed host, a host of a non-special scheme and a domain are treated apart; only the last
// is percent-decoded and may turn into an IPv4 address.
Result<std::string> parse_host(std::string_view text, bool special) {
  if (!text.empty() && text.front() == '[') {
    if (text.back() != ']' || text.size() < 3) return bad("an IPv6 address is not closed by \"]\"");
    std::string out = "[";
    // Only the characters are checked and lower-cased; groups are neither counted nor shortened.
    for (char c : text.substr(1, text.size() - 2)) {
      if (hex_value(c) < 0 && c != ':' && c != '.') return bad("an IPv6 address holds a bad character");
      out.push_back(lower(c));
    }
    return out + "]";
  }
  // Letter case and escapes stay as they are, which keeps a bucket name such as "Bucket" intact.
  if (!special) {
    for (unsigned char c : text) {
      if (is_forbidden_host_char(c)) return bad("the host holds a forbidden character");
    }
    std::string out;
    encode_into(out, text, in_c0_set);
    return out;
  }
  // Decoding comes before the checks so that an escaped separator is caught: "a%2Fb" becomes "a/b"
  // and is rejected.
  std::string domain = log_wrappers::percent_decode(text);
  for (char& c : domain) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) return bad("non-ASCII host names are not supported");
    if (is_forbidden_host_char(u) || u < 0x20 || u == '%' || u == 0x7F) {
      return bad("the host holds a forbidden character");
    }
    c = lower(c);
  }
  if (domain.empty()) return bad("the host is empty");
  if (ends_in_number(domain)) return parse_ipv4(domain);
  return domain;
}

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool is_double_dot(std::string_view s) {
  if (s.size() == 2) return s == "..";
  std::string l(s);
  std::transform(l.begin(), l.end(), l.begin(), lower);
  return l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Dot segments are resolved while the segments are collected: "/x/./y/../z" collects x, skips ".",
// adds y, drops it at ".." and adds z, giving "/x/z". `raw` must not be empty, since reading
// starts at index 1.
std::string serialize_path(std::string_view raw, bool special) {
  // `raw` starts at the first "/" (or "\" for special schemes) of the path.
  std::vector<std::string> segments;
  std::size_t i = 1;
  for (;;) {
    std::size_t end = i;
    while (end < raw.size() && raw[end] != '/' && !(special && raw[end] == '\\')) ++end;
    const bool last = end >= raw.size();
    std::string_view seg = raw.substr(i, end - i);
    if (is_double_dot(seg)) {
      if (!segments.empty()) segments.pop_back();
      // A dot segment at the end leaves an empty one, which keeps the closing slash: "/a/b/.."
      // gives "/a/".
      if (last) segments.emplace_back();
    } else if (is_single_dot(seg)) {
      if (last) segments.emplace_back();
    } else {
      std::string enc;
      encode_into(enc, seg, in_path_set);
      segments.push_back(std::move(enc));
    }
    if (last) break;
    i = end + 1;
  }
  std::string out;
  for (const auto& s : segments) out += "/" + s;
  return out;
}

}  // namespace

Result<Url> Url::parse(std::string_view raw_input) {
  // Leading and trailing C0 controls and spaces go, and so do tabs and newlines anywhere.
  while (!raw_input.empty() && static_cast<unsigned char>(raw_input.front()) <= 0x20) raw_input.remove_prefix(1);
  while (!raw_input.empty() && static_cast<unsigned char>(raw_input.back()) <= 0x20) raw_input.remove_suffix(1);
  // The views taken below point into this copy, so it must not change once it is built.
  std::string input;
  for (char c : raw_input) {
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);
  }

  Url url;
  std::size_t i = 0;
  if (input.empty() || !is_alpha(input[0])) return bad("relative URL without a base");
  while (i < input.size() && (is_alpha(input[i]) || is_digit(input[i]) || input[i] == '+' ||
                              input[i] == '-' || input[i] == '.')) {
    url.scheme.push_back(lower(input[i]));
    ++i;
  }
  // "no-scheme/x" stops at the slash and fails here; without a colon there is no scheme, and no
  // base URL to resolve against.
  if (i >= input.size() || input[i] != ':') return bad("relative URL without a base");
  ++i;
  const bool special = is_special(url.scheme);
  std::string_view rest = std::string_view(input).substr(i);
  // Fragments play no part here.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };

  bool has_authority = false;
  // Special schemes take any number of slashes, even none, before the host; others need "//", so
  // "s3:bucket/x" has no authority.
  if (special) {
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
    has_authority = true;
  } else if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
    rest.remove_prefix(2);
    has_authority = true;
  }

  std::string_view path_and_query = rest;
  if (has_authority) {
    std::size_t end = 0;
    while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?') ++end;
    std::string_view authority = rest.substr(0, end);
    path_and_query = rest.substr(end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    std::string_view host_text = authority;
    std::string_view port_text;
    bool has_port = false;
    const std::size_t close = authority.rfind(']');
    const std::size_t colon = authority.rfind(':');
    // A colon before the closing bracket belongs to the IPv6 address: "[::1]" has no port,
    // "[::1]:9000" has one.
    if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
      host_text = authority.substr(0, colon);
      port_text = authority.substr(colon + 1);
      has_port = true;
    }
    if (host_text.empty()) {
      if (special) return bad("the URL has an empty host");
      if (has_port) return bad("a port without a host");
    }
    auto host = host_text.empty() ? Result<std::string>(std::string()) : parse_host(host_text, special);
    if (!host.ok()) return std::move(host).error();
    url.host = std::move(*host);
    if (has_port && !port_text.empty()) {
      if (!std::all_of(port_text.begin(), port_text.end(), is_digit)) return bad("the port is not a number");
      std::uint32_t p = 0;
      for (char c : port_text) {
        p = p * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after each digit, so a long run of digits cannot overflow `p`.
        if (p > 65535) return bad("the port is out of range");
      }
      // For a scheme without a default the comparison with nullopt is true, so its port is kept;
      // 443 on https is dropped.
      if (default_port(url.scheme) != p) url.port = static_cast<std::uint16_t>(p);
    }
  }

  std::string_view path_text = path_and_query;
  if (auto q = path_and_query.find('?'); q != std::string_view::npos) {
    path_text = path_and_query.substr(0, q);
    // A lone "?" gives an empty query, not nullopt.
    std::string query;
    encode_into(query, path_and_query.substr(q + 1), special ? in_special_query_set : in_query_set);
    url.query = std::move(query);
  }
  if (!path_text.empty() && is_slash(path_text.front())) {
    url.path = serialize_path(path_text, special);
  } else if (special) {
    url.path = path_text.empty() ? "/" : serialize_path("/" + std::string(path_text), special);
  } else {
    // An opaque path ("s3:bucket/x") or, after an authority, none at all.
    encode_into(url.path, path_text, in_c0_set);
  }
  return url;
}

std::vector<std::pair<std::string, std::string>> form_urlencoded_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  for (std::string_view piece : log_wrappers::split_query(query)) {
    if (piece.empty()) continue;
    std::string_view name = piece;
    std::string_view value;
    if (auto eq = piece.find('='); eq != std::string_view::npos) {
      name = piece.substr(0, eq);
      value = piece.substr(eq + 1);
    }
    auto decode = [](std::string_view s) {
      std::string plus(s);
      // Before percent-decoding, so that a plus written as %2B survives: "x+y%2B" becomes "x y+".
      std::replace(plus.begin(), plus.end(), '+', ' ');
      return log_wrappers::percent_decode(plus);
    };
    out.emplace_back(decode(name), decode(value));
  }
  return out;
}

}  // namespace vorn::shard::backend
