// Where the requests of one connection go: to the leader directly, or to it
// through a follower that forwards them.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "plax_client/error.h"
#include "plax_proto/grpc/call_options.h"

namespace plax_client {

inline constexpr std::string_view kForwardedHostKey = "plax-forwarded-host";

// A placement address as gRPC dials it: drops every leading "http://", then
// every leading "https://".
std::string strip_scheme(std::string_view addr);

class TargetInfo {
 public:
  // `leader` is kept unchanged; `via` loses every leading "http://", then
  // every leading "https://". An empty `via` makes a direct target.
  TargetInfo(std::string leader, std::string_view via);

  const std::string& leader() const { return leader_; }
  const std::string& via() const { return via_; }
  bool direct() const { return via_.empty(); }

  // Options without a deadline; a forwarded target's carry exactly one
  // metadata entry, "plax-forwarded-host" = leader. Fails (Other) only for a
  // forwarded target whose leader gRPC would refuse as a metadata value.
  vorn::base::Result<plax_proto::grpc::CallOptions, Error> call_option() const;

 private:
  std::string leader_;
  std::string via_;
};

}  // namespace plax_client
