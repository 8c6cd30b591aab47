// The cluster version a store heartbeat reports, as the feature gate holds
// it, and the time to live of a service safe point as the request carries it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "plax_client/client.h"

namespace plax_client {

struct SemanticVersion {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
};

// "major.minor.patch" with an optional "-pre.release" and "+build" part;
// numbers without leading zeros, identifiers of [0-9A-Za-z-], numeric
// pre-release identifiers without leading zeros. Nothing else parses.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

// (major << 32) | (minor << 16) | patch; none when a part does not fit its
// field (minor or patch above 65,535, major above 2^32 - 1), since a part
// spilling into the next field would give a wrong, higher gate that can
// never be lowered again.
std::optional<uint64_t> pack_version(const SemanticVersion& v);

// Parses `cluster_version` and raises `gate` to it: logs "set cluster
// version to {}" when raised, "invalid cluster version: {}" (warning) when
// the text does not parse or does not pack; true when raised.
bool raise_feature_gate(const FeatureGate& gate, std::string_view cluster_version);

// The time to live in whole signed seconds, saturating at the largest i64:
// a huge span must not turn negative and so skip the safe-point check.
int64_t ttl_whole_seconds(Duration ttl);

}  // namespace plax_client
