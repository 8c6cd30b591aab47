// How every channel to the PLAX service is made: plain, or TLS with
// certificate material read from files at every connect.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include <grpcpp/channel.h>
#include <grpcpp/support/channel_arguments.h>

#include "base/result.h"

namespace security {

// Carried with the settings; nothing in this system reads it.
struct MasterKeyConfig {
  std::string kind;  // "plaintext", "file", "kms"
  std::string path;
};

// Carried with the settings; nothing in this system reads it.
struct EncryptionConfig {
  std::string data_encryption_method;
  uint64_t data_key_rotation_period_secs = 0;
  bool enable_file_dictionary_log = false;
  MasterKeyConfig master_key;
  MasterKeyConfig previous_master_key;
};

// Every field empty by default; an empty `ca_file_path` selects plain
// channels.
struct SecurityConfig {
  std::string ca_file_path;
  std::string cert_file_path;
  std::string key_file_path;
  // Verified in the server's certificate instead of the address's host.
  std::string ssl_target_override;
  std::set<std::string> name_set;
  EncryptionConfig encryption;
};

// The file's bytes as stored (no parsing); empty bytes for an empty path,
// without touching the file system. Fails with "failed to open {path} to
// load {tag}: {io error}" or "failed to load {tag} from path {path}: {io
// error}".
vorn::base::Result<std::string> load_key(std::string_view tag, const std::string& path);

// Shared and read-only once made; connect may run on many threads at once.
class SecurityManager {
 public:
  // Never fails; the result type leaves room for it.
  static vorn::base::Result<std::shared_ptr<SecurityManager>> create(SecurityConfig config);

  SecurityManager(const SecurityManager&) = delete;
  SecurityManager& operator=(const SecurityManager&) = delete;

  // A channel to `addr` (no scheme) with `args`: plain when no CA is
  // configured; otherwise TLS with the CA, certificate and key read now.
  // When that material cannot be read, is empty, or the override is not a
  // valid argument, the returned channel fails every call (it never falls
  // back to gRPC's default roots) and an error line names the file.
  std::shared_ptr<::grpc::Channel> connect(::grpc::ChannelArguments args,
                                           const std::string& addr) const;

  const SecurityConfig& config() const { return *config_; }

 private:
  explicit SecurityManager(std::shared_ptr<const SecurityConfig> c) : config_(std::move(c)) {}
  std::shared_ptr<const SecurityConfig> config_;
};

}  // namespace security
