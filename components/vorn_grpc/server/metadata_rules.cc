/*
 * Checks one metadata entry, name first and then value, stopping at the first broken rule.
 */
#include "vorn_grpc/server/metadata_rules.h"

namespace vorn::grpc::worker_service_server {

bool acceptable_metadata(std::string_view key, std::string_view value) {
  if (key.empty() || key.starts_with("grpc-") || key == "content-type" || key == "te") {
    return false;
  }
  for (char c : key) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  // Comes after the character loop, so a "-bin" name with an illegal character is still refused.
  if (key.ends_with("-bin")) return true;
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

}  // namespace vorn::grpc::worker_service_server
