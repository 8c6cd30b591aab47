// A real etcd for tests: the Debian etcd-server binary, one member on
// 127.0.0.1 with free (or given) client and peer ports and its data below a
// folder the test owns. It can be stopped and started again on the same ports
// with the same data, so tests can watch a client ride out an etcd restart.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "testing/etcd/child_process.h"
#include "testing/ports/ports.h"

namespace vorn::testing {

class Etcd {
 public:
  struct Options {
    // Required. etcd keeps its data in `dir`/data and writes its log to
    // `dir`/etcd.log; the folder must outlive the handle (a TempDir does).
    std::filesystem::path dir;
    int client_port = 0;  // 0: a free port
    int peer_port = 0;    // 0: a free port
    // How long start() and restart() wait for the member to answer.
    std::chrono::milliseconds bound = std::chrono::seconds(30);
  };

  // Starts the member and waits until it reports itself healthy (it has a
  // leader and serves reads). Fails when one of its ports is in use, and with
  // the tail of its log when it exits early or does not answer in the bound.
  static base::Result<Etcd> start(Options options);

  Etcd(Etcd&&) noexcept = default;
  Etcd& operator=(Etcd&&) noexcept = default;
  Etcd(const Etcd&) = delete;
  Etcd& operator=(const Etcd&) = delete;
  ~Etcd() = default;  // the child process stops itself

  // Stops the member (SIGTERM, then SIGKILL after 5 s); its ports stay held
  // (PortHold) until restart() or the handle goes. No-op when stopped.
  void stop();
  // Starts it again on the same ports with the same data (stopping it
  // first if it runs) and waits as start() does.
  base::Status restart();
  bool running() { return process_.has_value() && process_->running(); }

  int client_port() const { return options_.client_port; }
  int peer_port() const { return options_.peer_port; }
  // "127.0.0.1:{client port}": a gRPC target and an etcdctl endpoint.
  std::string endpoint() const;
  // "http://127.0.0.1:{client port}".
  std::string client_url() const;
  const std::filesystem::path& dir() const { return options_.dir; }

 private:
  explicit Etcd(Options options) : options_(std::move(options)) {}
  base::Status launch();

  Options options_;
  std::optional<ChildProcess> process_;
  PortHold client_hold_, peer_hold_;  // while stopped
};

// Runs the Debian etcdctl (API v3) against `endpoint` ("127.0.0.1:port") with
// `args`, killing it after `bound`. Its output is collected through a file
// below `scratch_dir`.
base::Result<CommandOutput> run_etcdctl(const std::string& endpoint, const std::vector<std::string>& args,
                                        const std::filesystem::path& scratch_dir,
                                        std::chrono::milliseconds bound = std::chrono::seconds(20));

}  // namespace vorn::testing
