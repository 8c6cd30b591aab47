/*
 * Turns version text into a number that a feature gate can be raised to, and converts a TTL to
 * signed seconds. Raising a gate runs in a fixed order: parse the text, pack the three numbers
 * into one u64, then offer that to the gate. Parsing and packing report failure as nullopt, and
 * the caller logs it as one warning. Pre-release and build parts are checked but not kept, so
 * 5.4.0-alpha packs the same as 5.4.0.
 */
#include "plax_client/version.h"

#include <limits>
#include <string>

#include "plax_client/slog.h"

namespace plax_client {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// One decimal number without leading zeros that fits a u64.
std::optional<uint64_t> parse_number(std::string_view s) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so v never wraps: at v = 1844674407370955161 a final 5 gives
    // exactly the u64 maximum, while a 6 is refused.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Dot-separated non-empty identifiers; `numeric_rule`: an all-digit one has
// no leading zero.
bool valid_identifiers(std::string_view s, bool numeric_rule) {
  if (s.empty()) return false;
  size_t begin = 0;
  for (;;) {
    const size_t dot = s.find('.', begin);
    const std::string_view id = s.substr(begin, dot == std::string_view::npos ? std::string_view::npos : dot - begin);
    if (id.empty()) return false;
    bool all_digits = true;
    for (char c : id) {
      if (!is_ident_char(c)) return false;
      all_digits = all_digits && is_digit(c);
    }
    if (numeric_rule && all_digits && id.size() > 1 && id[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    begin = dot + 1;
  }
}

}  // namespace

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  std::string_view core = text;
  // The build part is cut off first because it may contain hyphens: in 1.2.3+a-b the dash must not
  // start a pre-release.
  const size_t plus = core.find('+');
  if (plus != std::string_view::npos) {
    if (!valid_identifiers(core.substr(plus + 1), false)) return std::nullopt;
    core = core.substr(0, plus);
  }
  const size_t dash = core.find('-');
  if (dash != std::string_view::npos) {
    if (!valid_identifiers(core.substr(dash + 1), true)) return std::nullopt;
    core = core.substr(0, dash);
  }
  const size_t d1 = core.find('.');
  if (d1 == std::string_view::npos) return std::nullopt;
  const size_t d2 = core.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  auto major = parse_number(core.substr(0, d1));
  auto minor = parse_number(core.substr(d1 + 1, d2 - d1 - 1));
  auto patch = parse_number(core.substr(d2 + 1));
  if (!major || !minor || !patch) return std::nullopt;
  return SemanticVersion{*major, *minor, *patch};
}

std::optional<uint64_t> pack_version(const SemanticVersion& v) {
  // These bounds keep the fields from overlapping, so packed values order as major, minor, patch.
  // For example, 5.4.0 becomes 0x0000000500040000.
  if (v.major > 0xFFFF'FFFFull || v.minor > 0xFFFF || v.patch > 0xFFFF) return std::nullopt;
  return (v.major << 32) | (v.minor << 16) | v.patch;
}

bool raise_feature_gate(const FeatureGate& gate, std::string_view cluster_version) {
  using detail::Level;
  auto parsed = parse_semantic_version(cluster_version);
  std::optional<uint64_t> packed = parsed ? pack_version(*parsed) : std::nullopt;
  if (!packed) {
    detail::slog(Level::kWarning, detail::no_fields, "invalid cluster version: {}", cluster_version);
    return false;
  }
  // A refused raise returns false without a log line, unlike an invalid version.
  if (!gate.raise_to(*packed)) return false;
  detail::slog(Level::kInfo, detail::no_fields, "set cluster version to {}", cluster_version);
  return true;
}

int64_t ttl_whole_seconds(Duration ttl) {
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // Clamped before the cast, since a larger count would come out negative.
  return static_cast<int64_t>(ttl.secs > kMax ? kMax : ttl.secs);
}

}  // namespace plax_client
