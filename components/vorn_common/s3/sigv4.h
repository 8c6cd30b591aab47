// Request signing for S3: AWS Signature Version 4 with the SHA-256 and
// HMAC-SHA256 primitives it is built from.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::common::s3 {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Lowercase hex of the SHA-256 digest of `data`.
std::string sha256_hex(std::string_view data);

// SHA-256 fed piece by piece.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data);
  // Lowercase hex of the digest of everything fed; the object is spent.
  std::string finish_hex();

 private:
  void* ctx_;  // EVP_MD_CTX
};

// HMAC-SHA256 of `data` under `key`.
std::array<std::uint8_t, 32> hmac_sha256(std::string_view key, std::string_view data);

// Percent-encodes every byte except the unreserved A-Z a-z 0-9 - . _ ~ (and
// '/' when `keep_slash`), upper-case hex, as the canonical request wants it.
std::string uri_encode(std::string_view text, bool keep_slash);

// The canonical query string: each name and value uri-encoded (slash
// included), pairs sorted by encoded name then value, joined by '&'.
std::string canonical_query_string(const HeaderList& decoded_query);

// The SHA-256 of an empty payload, sent with every body-less request.
inline constexpr std::string_view kEmptyPayloadSha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

struct SigningRequest {
  std::string method;              // "GET", "PUT"
  std::string canonical_uri;       // already uri-encoded path, "/" at least
  HeaderList query;                // decoded query pairs
  HeaderList headers;              // every header to sign, host included
  std::string payload_hash;        // hex SHA-256 of the body or a marker
};

struct SigningKeys {
  std::string_view access_key;
  std::string_view secret_key;
  std::string_view region;
  std::string_view service;  // "s3"
};

struct SignedRequest {
  std::string canonical_request;
  std::string string_to_sign;
  std::string signature;      // lowercase hex
  std::string authorization;  // value of the Authorization header
};

// Signs `req` at `amz_date` ("YYYYMMDDTHHMMSSZ"). Header names are
// lower-cased and values trimmed, with inner runs of blanks folded.
SignedRequest sign_v4(const SigningRequest& req, const SigningKeys& keys, std::string_view amz_date);

// The current UTC time as "YYYYMMDDTHHMMSSZ".
std::string amz_date_now();

}  // namespace vorn::common::s3
