#include "vorn_grpc/lib/storage_url_redact.h"

#include <array>

#include "log_wrappers/url_redact.h"

namespace vorn::grpc {
namespace {

constexpr std::array<std::string_view, 6> kCredentialNames = {
    "accesskey", "secretkey", "secretaccesskey", "sessiontoken", "token", "password",
};

}  // namespace

std::string redact_storage_url(std::string_view url) {
  // Wider than the backend URL parser's two keys: an import order may carry
  // the options of any storage client, in any of their spellings.
  return log_wrappers::redact_storage_url(url, {kCredentialNames, /*ignore_separators=*/true});
}

}  // namespace vorn::grpc
