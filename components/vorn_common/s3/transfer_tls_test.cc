// HTTPS against a real S3-compatible server with a certificate made for the
// test: trusted and matching, untrusted, and trusted for another host name.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/runtime/test_runtime.h"
#include "testing/s3/s3rver.h"
#include "vorn_common/s3/transfer.h"
#include "testing/temp_dir/temp_dir.h"

namespace vorn::common::s3 {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Makes a self-signed certificate for localhost with the openssl command line tool, starts one
// HTTPS server with it for the whole suite, and checks when a client accepts that server. client()
// sets the two things that vary, the host in the URL and whether the certificate is given as a
// trusted CA; download() then turns the outcome into a single status. The set-up steps must run in
// order, since the server needs the key and certificate files, and SetUp() fails each test if the
// server did not start.
class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A failure here is kept and reported by every test: a fatal failure in
    // the suite set-up would make the tests count as skipped, hiding a
    // missing peer.
    temp_ = new vorn::testing::TempDir("vorn-s3tls");
    dir_ = new fs::path(temp_->path());
    fs::create_directories(*dir_ / "data");
    // The certificate names only DNS:localhost and no IP address, which the mismatch test relies
    // on. {0} is the temp directory, used for the key, the certificate and the log.
    const std::string cmd = fmt::format(
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost "
        "-addext subjectAltName=DNS:localhost -keyout {0}/key.pem -out {0}/cert.pem > {0}/openssl.log 2>&1",
        dir_->string());
    if (std::system(cmd.c_str()) != 0) {
      start_error_ = new std::string("openssl could not make the test certificate");
      return;
    }
    auto s = vorn::testing::S3rver::start((*dir_ / "data").string(), {"tls-bucket"}, std::chrono::seconds(30),
                                          {"--key", (*dir_ / "key.pem").string(), "--cert",
                                           (*dir_ / "cert.pem").string()});
    if (!s.ok()) {
      start_error_ = new std::string(s.error().to_string());
      return;
    }
    server_ = new vorn::testing::S3rver(std::move(*s));
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    delete dir_;
    dir_ = nullptr;
    delete temp_;
    temp_ = nullptr;
    delete start_error_;
    start_error_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(server_, nullptr) << "s3rver did not start: "
                                << (start_error_ ? *start_error_ : "set-up failed");
  }

  static std::shared_ptr<const S3Client> client(std::string host, bool trust_test_cert) {
    S3ClientOptions o;
    o.endpoint = fmt::format("https://{}:{}", host, server_->port());
    o.region = "us-east-1";
    o.access_key = vorn::testing::S3rver::kAccessKey;
    o.secret_key = vorn::testing::S3rver::kSecretKey;
    // A self-signed certificate is its own issuer, so naming it as the CA file is enough for the
    // chain to verify.
    if (trust_test_cert) o.tls_ca_file = (*dir_ / "cert.pem").string();
    o.timeouts.idle = std::chrono::seconds(10);
    return std::make_shared<const S3Client>(std::move(o));
  }

  // Folds a timeout into an error status, so a test that expects failure must also look at the
  // error text to tell the two apart.
  base::Status download(std::shared_ptr<const S3Client> c, const std::string& key) {
    auto r = rt_.run(download_object(std::move(c), "tls-bucket", key, (*dir_ / "down").string()));
    if (!r) return base::Error("timeout");
    return std::move(*r);
  }

  static vorn::testing::TempDir* temp_;
  static fs::path* dir_;
  static vorn::testing::S3rver* server_;
  static std::string* start_error_;
  vorn::testing::TestRuntime rt_;
};

vorn::testing::TempDir* TlsTest::temp_ = nullptr;
fs::path* TlsTest::dir_ = nullptr;
std::string* TlsTest::start_error_ = nullptr;
vorn::testing::S3rver* TlsTest::server_ = nullptr;

TEST_F(TlsTest, TrustedCertificateForTheHostWorks) {
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the upload reads it.
  std::ofstream(*dir_ / "up") << "over tls";
  // Arguments are taken by value, so they live in the coroutine's frame until the upload ends.
  auto task = [](std::shared_ptr<const S3Client> c, std::string path)
      -> boost::asio::awaitable<std::optional<base::Result<std::uint64_t>>> {
    std::string bucket = "tls-bucket", key = "k";
    auto r = co_await s3_upload_object(std::move(c), std::move(bucket), std::move(key), std::move(path));
    co_return r;
  };
  auto up = rt_.run(task(client("localhost", true), (*dir_ / "up").string()));
  ASSERT_TRUE(up && *up && (*up)->ok()) << (up && *up && !(*up)->ok() ? (*up)->error().to_string() : "timeout");
  auto st = download(client("localhost", true), "k");
  ASSERT_TRUE(st.ok()) << st.error().to_string();
  std::ifstream in(*dir_ / "down");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "over tls");
}

TEST_F(TlsTest, UntrustedOrMismatchedCertificateFails) {
  // Needs no object under this key: the handshake fails before a request is sent.
  auto untrusted = download(client("localhost", false), "k");
  ASSERT_FALSE(untrusted.ok());
  EXPECT_THAT(untrusted.error().to_string(), HasSubstr("certificate verify failed"));
  // Trusted, but made for "localhost" and not for the address used.
  auto mismatch = download(client("127.0.0.1", true), "k");
  ASSERT_FALSE(mismatch.ok());
  EXPECT_THAT(mismatch.error().to_string(), HasSubstr("certificate verify failed"));
}

}  // namespace
}  // namespace vorn::common::s3
