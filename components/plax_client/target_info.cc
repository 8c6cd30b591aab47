/*
 * Reduces dialled addresses to their part after the scheme and turns a leader and forwarder pair
 * into per-call options, checking the leader only when it has to travel as metadata.
 */
#include "plax_client/target_info.h"

#include <algorithm>

#include "text/debug_str.h"

namespace plax_client {

namespace {

// gRPC accepts printable ASCII (0x20..0x7E) in a text metadata value.
bool legal_metadata_value(std::string_view v) {
  // Bytes above 0x7e fail whether char is signed or not; an empty value passes.
  return std::all_of(v.begin(), v.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

std::string_view strip_repeated(std::string_view s, std::string_view prefix) {
  while (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  return s;
}

}  // namespace

std::string strip_scheme(std::string_view addr) {
  return std::string(strip_repeated(strip_repeated(addr, "http://"), "https://"));
}

TargetInfo::TargetInfo(std::string leader, std::string_view via)
    : leader_(std::move(leader)), via_(strip_scheme(via)) {}

vorn::base::Result<plax_proto::grpc::CallOptions, Error> TargetInfo::call_option() const {
  plax_proto::grpc::CallOptions options;
  // Returning before the check lets a direct target work with any leader text.
  if (direct()) return options;
  if (!legal_metadata_value(leader_)) {
    return PLAX_OTHER_ERROR("the leader address " + vorn::system::text::debug_quote(leader_) +
                            " is not a valid value of metadata plax-forwarded-host");
  }
  options.metadata.emplace_back(std::string(kForwardedHostKey), leader_);
  return options;
}

}  // namespace plax_client
