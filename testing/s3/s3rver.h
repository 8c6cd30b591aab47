// An S3-compatible server for tests: the npm peer installed into .peers/,
// started on 127.0.0.1 with a free port and a data folder of its own, and
// stopped (killed if need be) when the handle goes. Its output goes to a log
// file beside the data folder, and it dies with the thread that started it,
// so a test process that crashes leaves no server behind holding its runner's
// output pipe.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "testing/etcd/child_process.h"
#include "testing/ports/ports.h"

namespace vorn::testing {

class S3rver {
 public:
  // The credentials the server accepts unless told otherwise.
  static constexpr const char* kAccessKey = "S3RVER";
  static constexpr const char* kSecretKey = "S3RVER";

  // Starts the server with `buckets` created, serving files below
  // `data_dir`, and waits at most `bound` until it accepts connections.
  // `extra_args` go to the server as they are (e.g. "--key", file, "--cert", file for HTTPS).
  // `port` 0 takes a free one; the local stack's demo gives its fixed one.
  // `log_requests`: the server writes a line per request into log_file()
  // ("--> GET /bucket/key 200 ..."), for a test that counts what reached
  // the store; otherwise it runs silent.
  static base::Result<S3rver> start(const std::string& data_dir, const std::vector<std::string>& buckets,
                                    std::chrono::milliseconds bound = std::chrono::seconds(30),
                                    const std::vector<std::string>& extra_args = {}, int port = 0,
                                    bool log_requests = false);

  S3rver(S3rver&& other) noexcept;
  S3rver& operator=(S3rver&&) = delete;
  S3rver(const S3rver&) = delete;
  ~S3rver();

  // "http://127.0.0.1:{port}".
  std::string endpoint() const;

  // Stops the server (killed if it does not end within 5 s); the stored
  // objects stay in the data folder, and its port stays held (PortHold)
  // until restart() or the handle goes. Idempotent.
  void stop();
  // Starts it again on the same port with the same data folder and
  // arguments, after stopping it if it runs, and waits at most `bound`
  // until it accepts connections.
  base::Status restart(std::chrono::milliseconds bound = std::chrono::seconds(30));
  bool running() const { return child_.has_value(); }
  int port() const { return port_; }
  // The server's process id while it runs, else -1.
  pid_t pid() const { return child_ ? child_->pid() : -1; }
  // "<data folder>.s3rver.log": the server's stdout and stderr, kept over
  // restarts.
  const std::string& log_file() const { return log_file_; }

 private:
  S3rver(int port, std::vector<std::string> args, std::string log_file)
      : port_(port), args_(std::move(args)), log_file_(std::move(log_file)) {}
  base::Status launch();
  // Waits at most `bound` until the launched server itself listens on its
  // port; on failure the server is stopped.
  base::Status wait_listening(std::chrono::milliseconds bound);

  std::optional<ChildProcess> child_;
  PortHold hold_;  // while stopped
  int port_ = 0;
  std::vector<std::string> args_;  // the whole command line, port included
  std::string log_file_;
};

// Places an object whole into the data folder of a server started on
// `data_dir`, with no request: written beside its final name, then renamed
// in. s3rver's own PUT is not atomic: a GET that meets one mid-way answers
// an empty object, which a change-log reader takes for a whole one and moves
// past, losing its rows. Real object stores never show a half-written
// object, so a test that writes objects while a reader polls places them.
// It works while the server is stopped, too.
base::Status place_object(const std::string& data_dir, const std::string& bucket, const std::string& key,
                          std::string_view body);

}  // namespace vorn::testing
