/*
 * Checks key loading and channel making against files on disk and local servers: load_key's bytes
 * and error texts first, then whether a channel made from a given SecurityConfig can complete a
 * call. The TLS suite makes its certificates once and shares them through a static folder, while
 * each test gets its own three servers, client environment and captured log. A test takes the
 * complete configuration, usually alters one part, and pairs it with the server that isolates the
 * question. What it then checks is whether one GetMembers call succeeds and what reached the log.
 */
#include "security/security.h"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include <grpcpp/security/server_credentials.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "base/log.h"
#include "dwirl/future/block_on.h"
#include "plax_proto/grpc/plax_client.h"
#include "testing/etcd/child_process.h"
#include "testing/fake_plax/fake_plax.h"
#include "testing/temp_dir/temp_dir.h"

namespace security {
namespace {

using vorn::testing::FakePlax;

// A file that cannot be opened gives an empty string here, not an error.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(LoadKey, EmptyPathBytesAndBothFailureTexts) {
  vorn::testing::TempDir dir("load-key");
  EXPECT_EQ(load_key("CA", "").value(), "");
  const std::string file = (dir.path() / "k.pem").string();
  // The temporary stream closes at the end of the statement, so the bytes are on disk before
  // load_key reads them.
  std::ofstream(file) << "PEM\nbytes";
  EXPECT_EQ(load_key("CA", file).value(), "PEM\nbytes");

  const std::string missing = (dir.path() / "none.pem").string();
  auto gone = load_key("private key", missing);
  ASSERT_FALSE(gone.ok());
  // Codes 2 and 21 are Linux's ENOENT and EISDIR. Both texts are compared whole, so a change in
  // wording or quoting fails the test.
  EXPECT_EQ(gone.error().message(), "failed to open " + missing +
                                        " to load private key: Os { code: 2, message: \"No such file "
                                        "or directory\" }");
  // A folder opens but cannot be read.
  auto folder = load_key("certificate", dir.path().string());
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().message(), "failed to load certificate from path " + dir.path().string() +
                                          ": Os { code: 21, message: \"Is a directory\" }");
}

// Certificates made by the openssl command at set-up: a CA, a server
// certificate for "plax.test" (not the address dialled, so only the
// override lets it verify) and a client certificate, both signed by the CA.
class TlsTest : public ::testing::Test {
 protected:
  // Runs once for the suite, because generating RSA keys is slow. The CA has to come first:
  // signing the other two certificates needs both its key and its certificate.
  static void SetUpTestSuite() {
    dir_ = new vorn::testing::TempDir("plax-tls");
    const auto d = dir_->path();
    // ASSERT_TRUE returns from the lambda only, so a failing command is recorded with its output
    // and the later commands still run.
    auto run = [&](std::vector<std::string> argv) {
      auto r = vorn::testing::run_command(argv, d);
      ASSERT_TRUE(r.ok() && r->exit_code == 0) << (r.ok() ? r->output : r.error().to_string());
    };
    // -x509 makes a self-signed certificate instead of a signing request, and -nodes leaves the
    // key unencrypted, so it can be loaded without a passphrase.
    run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=test-ca",
         "-keyout", (d / "ca.key").string(), "-out", (d / "ca.pem").string()});
    std::ofstream(d / "san.cnf") << "subjectAltName=DNS:plax.test\n";
    for (std::string who : {"server", "client"}) {
      run({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + who, "-keyout",
           (d / (who + ".key")).string(), "-out", (d / (who + ".csr")).string()});
      std::vector<std::string> sign = {"openssl", "x509", "-req", "-in", (d / (who + ".csr")).string(),
                                       "-CA", (d / "ca.pem").string(), "-CAkey", (d / "ca.key").string(),
                                       "-CAcreateserial", "-days", "2", "-out", (d / (who + ".pem")).string()};
      // Only the server needs a subject name to be matched; the client certificate is checked for
      // its signature by the CA. The name is given at signing because it is not part of the
      // request.
      if (who == "server") {
        sign.push_back("-extfile");
        sign.push_back((d / "san.cnf").string());
      }
      run(sign);
    }
    // Were gRPC to fall back to its default roots, it would find the test
    // CA there and the broken configurations below would connect.
    setenv("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", (d / "ca.pem").c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // Returns null when the server does not start. ASSERT macros cannot be used in a function that
  // returns a value, so SetUp asserts on the pointer.
  static std::unique_ptr<FakePlax> start_tls(grpc_ssl_client_certificate_request_type client_certs) {
    ::grpc::SslServerCredentialsOptions tls(client_certs);
    // The CA a client certificate is verified against; it matters only in the mode that requests
    // one.
    tls.pem_root_certs = read_file(path("ca.pem"));
    tls.pem_key_cert_pairs.push_back({read_file(path("server.key")), read_file(path("server.pem"))});
    vorn::testing::FakePlaxOptions options;
    options.credentials = ::grpc::SslServerCredentials(tls);
    auto fake = FakePlax::start(options);
    return fake.ok() ? std::move(fake).value() : nullptr;
  }

  void SetUp() override {
    tls_fake_ = start_tls(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    ASSERT_TRUE(tls_fake_);
    // Takes any client, so only the server's verification can fail a call.
    lax_fake_ = start_tls(GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
    ASSERT_TRUE(lax_fake_);
    auto plain = FakePlax::start();
    ASSERT_TRUE(plain.ok());
    plain_fake_ = std::move(plain).value();
    auto env = plax_proto::grpc::Environment::create(1, "plax");
    ASSERT_TRUE(env.ok());
    env_ = std::move(env).value();
    log_ = std::make_shared<std::ostringstream>();
    // Installed last, so that anything logged while the servers start stays out of log_, which two
    // tests expect to be empty.
    vorn::base::log::set_sink(std::make_shared<spdlog::sinks::ostream_sink_mt>(*log_));
  }
  // The sink refers to *log_ without owning it, so it is taken out before the fixture's members
  // are destroyed.
  void TearDown() override { vorn::base::log::set_sink(nullptr); }

  static std::string path(const std::string& name) { return (dir_->path() / name).string(); }
  SecurityConfig full() const {
    return SecurityConfig{path("ca.pem"), path("client.pem"), path("client.key"), "plax.test", {}, {}};
  }
  // Whether a GetMembers call through a channel of `config` succeeds.
  bool answers(const SecurityConfig& config, const FakePlax& fake) {
    auto manager = SecurityManager::create(config);
    auto channel = (*manager)->connect(::grpc::ChannelArguments(), fake.endpoint());
    plaxpb_grpc::PlaxClient client(channel, *env_);
    plax_proto::grpc::CallOptions options;
    // Bounds the wait on a channel that cannot connect; a timeout counts as a failed call like any
    // other error.
    options.timeout = std::chrono::seconds(3);
    return dwirl::future::block_on(client.get_members_async({}, options)).ok();
  }

  static vorn::testing::TempDir* dir_;
  std::unique_ptr<FakePlax> tls_fake_, lax_fake_, plain_fake_;
  std::shared_ptr<plax_proto::grpc::Environment> env_;
  std::shared_ptr<std::ostringstream> log_;
};
vorn::testing::TempDir* TlsTest::dir_ = nullptr;

TEST_F(TlsTest, TheDefaultIsPlainAndLooksAtNothingElse) {
  EXPECT_TRUE(answers(SecurityConfig{}, *plain_fake_));
  // Without a CA, no other field counts: neither a missing certificate
  // file nor an override.
  SecurityConfig rest{"", path("absent.pem"), path("absent.key"), "plax.test", {}, {}};
  EXPECT_TRUE(answers(rest, *plain_fake_));
  // The same settings against a TLS server show that the channel really was plain: it offers no
  // handshake, so the call fails.
  EXPECT_FALSE(answers(rest, *tls_fake_));
  EXPECT_EQ(log_->str(), "");
}

TEST_F(TlsTest, CompleteMaterialConnectsOnlyWithTheOverride) {
  EXPECT_TRUE(answers(full(), *tls_fake_));
  EXPECT_TRUE(answers(full(), *lax_fake_));
  SecurityConfig no_override = full();
  no_override.ssl_target_override.clear();
  EXPECT_FALSE(answers(no_override, *tls_fake_));  // 127.0.0.1 is not in the certificate
  // Still empty after the refused call: the files loaded, and the name mismatch arises later, in
  // gRPC's handshake.
  EXPECT_EQ(log_->str(), "");
}

TEST_F(TlsTest, BrokenMaterialFailsItsCallsAndNamesTheFile) {
  std::ofstream(path("empty.pem")).flush();
  struct Case {
    std::string what;
    SecurityConfig config;
    std::string logged;
  };
  // Starts each case from the complete configuration and changes only what the case is about, so
  // nothing else can explain the failure.
  auto with = [&](auto change) {
    SecurityConfig c = full();
    change(c);
    return c;
  };
  // The third case gets past load_key, which answers an empty path with empty bytes and no error;
  // it is the emptiness of the material that is refused.
  const Case cases[] = {
      {"missing CA", with([&](auto& c) { c.ca_file_path = path("absent-ca.pem"); }),
       "failed to open " + path("absent-ca.pem") + " to load CA"},
      {"empty key", with([&](auto& c) { c.key_file_path = path("empty.pem"); }), path("empty.pem")},
      {"no certificate or key", with([&](auto& c) { c.cert_file_path = c.key_file_path = ""; }),
       "ca, cert and private key should be all configured."},
      {"unreadable certificate", with([&](auto& c) { c.cert_file_path = dir_->path().string(); }),
       "failed to load certificate from path " + dir_->path().string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The stream is shared by all cases; without clearing it, a line from an earlier case could
    // satisfy a later one.
    log_->str("");
    EXPECT_FALSE(answers(c.config, *lax_fake_));
    const std::string logged = log_->str();
    EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;
    // PEM blocks open with a BEGIN line, so its absence shows that no key or certificate text was
    // logged.
    EXPECT_EQ(logged.find("BEGIN"), std::string::npos);  // never the content
  }
}

TEST_F(TlsTest, FilesAreReadAgainAtEveryConnect) {
  const std::string ca = path("rotating-ca.pem");
  // The CA file exists but is empty when the manager is created and at the first connect.
  std::ofstream(ca).flush();
  SecurityConfig c = full();
  c.ca_file_path = ca;
  auto manager = SecurityManager::create(c);
  plax_proto::grpc::CallOptions options;
  options.timeout = std::chrono::seconds(3);
  // Connects anew on each call but keeps the one manager, so a changed result can only come from
  // the file.
  auto call = [&] {
    plaxpb_grpc::PlaxClient client((*manager)->connect(::grpc::ChannelArguments(), tls_fake_->endpoint()),
                                   *env_);
    return dwirl::future::block_on(client.get_members_async({}, options)).ok();
  };
  EXPECT_FALSE(call());
  // Fills the CA file under the same path; the stream is closed before the next connect reads it.
  // Had the manager kept the earlier empty bytes, the second call would fail too.
  std::ofstream(ca) << read_file(path("ca.pem"));
  EXPECT_TRUE(call());
}

}  // namespace
}  // namespace security
