// Redaction of credentials in storage-backend URLs before they reach a log.
//
// Import orders carry the fragment destination as a URL whose query holds the
// storage client's options, e.g.
//   s3://bucket/prefix?access-key=AK&secret-access-key=SK&region=r
// and the order is logged (and echoed in every heartbeat), so the secret
// values must never be shown.
#pragma once

#include <string>
#include <string_view>

namespace vorn::grpc {

// `url` with the value of every credential-like query parameter replaced by
// "***" ("secret-access-key=***"); everything else is kept byte for byte.
// A key is credential-like when, lower-cased, percent-decoded and with '-' and
// '_' removed, it is one of accesskey, secretkey, secretaccesskey,
// sessiontoken, token, password, in the query and in a fragment's own query
// (see log_wrappers::redact_storage_url, which takes the URL apart); a URL
// without '?' is returned unchanged. Any input is accepted (no error, no
// crash).
std::string redact_storage_url(std::string_view url);

}  // namespace vorn::grpc
