// Which handler-supplied metadata entries may be sent. The framework ends the
// process on an entry it cannot encode, so entries are checked before they
// reach it.
#pragma once

#include <string_view>

namespace vorn::grpc::worker_service_server {

// True when `key` is a legal gRPC metadata name (non-empty; a-z, 0-9, '-',
// '_', '.') that is not owned by the protocol ("grpc-*", "content-type",
// "te"), and `value` is printable ASCII or tab, any bytes for a "-bin" name.
bool acceptable_metadata(std::string_view key, std::string_view value);

}  // namespace vorn::grpc::worker_service_server
