// The placement service's method paths and call kinds, as the fake routes them.
#pragma once

#include <optional>
#include <string_view>

namespace vorn::testing {

enum class PlaxCallKind {
  kUnary,
  kTso,           // duplex stream of timestamp requests and answers
  kIdleDuplex,    // RegionHeartbeat, AcquireTokenBuckets: duplex, never answered
  kClientStream,  // ReportBuckets: many requests, one answer after half-close
};

// The kind of call `path` is, when it is a method of `plaxpb.PLAX` or
// `resource_manager.ResourceManager`; nullopt for any other path (an unknown
// method of those services included: see is_placement_service).
std::optional<PlaxCallKind> plax_call_kind(std::string_view path);

// True when `path` names a method (known or not) of one of the two services
// the fake serves itself rather than relays.
bool is_placement_service(std::string_view path);

}  // namespace vorn::testing
