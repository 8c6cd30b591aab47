#include "security/security.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "base/log.h"

namespace security {

namespace {

constexpr std::string_view kLogTarget = "security";

// The debug form of an I/O failure.
std::string io_error(int err) {
  return fmt::format("Os {{ code: {}, message: \"{}\" }}", err, std::strerror(err));
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Root certificates that load as nothing: with them the TLS handshake can
// never verify a server, so every call fails. gRPC would take an empty root
// list as "use the default public roots", which must not happen when the
// configured material is broken.
constexpr char kNoRoots[] = "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n";

}  // namespace

vorn::base::Result<std::string> load_key(std::string_view tag, const std::string& path) {
  if (path.empty()) return std::string();
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "rb"));
  if (!f) {
    return vorn::base::Error(vorn::base::ErrorKind::kIo,
                             fmt::format("failed to open {} to load {}: {}", path, tag, io_error(errno)));
  }
  std::string bytes;
  char buf[8192];
  for (;;) {
    const size_t n = std::fread(buf, 1, sizeof buf, f.get());
    bytes.append(buf, n);
    if (n == sizeof buf) continue;
    if (std::ferror(f.get())) {
      return vorn::base::Error(vorn::base::ErrorKind::kIo,
                               fmt::format("failed to load {} from path {}: {}", tag, path, io_error(errno)));
    }
    break;
  }
  return bytes;
}

vorn::base::Result<std::shared_ptr<SecurityManager>> SecurityManager::create(SecurityConfig config) {
  return std::shared_ptr<SecurityManager>(
      new SecurityManager(std::make_shared<const SecurityConfig>(std::move(config))));
}

std::shared_ptr<::grpc::Channel> SecurityManager::connect(::grpc::ChannelArguments args,
                                                          const std::string& addr) const {
  const SecurityConfig& c = *config_;
  if (c.ca_file_path.empty()) {
    return ::grpc::CreateCustomChannel(addr, ::grpc::InsecureChannelCredentials(), args);
  }
  bool broken = false;
  if (!c.ssl_target_override.empty()) {
    if (c.ssl_target_override.find('\0') != std::string::npos) {
      vorn::base::log::target(kLogTarget).error("ssl_target_override holds a NUL byte; TLS calls to {} will fail", addr);
      broken = true;
    } else {
      args.SetSslTargetNameOverride(c.ssl_target_override);
    }
  }
  ::grpc::SslCredentialsOptions tls;
  // Read in this order, stopping at the first failure; the files are read
  // again at every connect.
  auto ca = load_key("CA", c.ca_file_path);
  auto cert = ca.ok() ? load_key("certificate", c.cert_file_path) : vorn::base::Result<std::string>(std::string());
  auto key = ca.ok() && cert.ok() ? load_key("private key", c.key_file_path)
                                  : vorn::base::Result<std::string>(std::string());
  for (const auto* r : {&ca, &cert, &key}) {
    if (!r->ok()) {
      // The message names the file and the I/O error, never the content.
      vorn::base::log::target(kLogTarget).error("TLS material not loaded, calls to {} will fail: {}", addr,
                                          r->error().to_string());
      broken = true;
    }
  }
  if (!broken && (ca->empty() || cert->empty() || key->empty())) {
    const std::string empty = ca->empty() ? c.ca_file_path : cert->empty() ? c.cert_file_path : c.key_file_path;
    vorn::base::log::target(kLogTarget).error(
        "ca, cert and private key should be all configured. (empty or unset: \"{}\"); calls to {} will fail",
        empty, addr);
    broken = true;
  }
  if (broken) {
    tls.pem_root_certs = kNoRoots;
  } else {
    tls.pem_root_certs = std::move(ca).value();
    tls.pem_cert_chain = std::move(cert).value();
    tls.pem_private_key = std::move(key).value();
  }
  return ::grpc::CreateCustomChannel(addr, ::grpc::SslCredentials(tls), args);
}

}  // namespace security
